/*
 * Tells which programs this build made, from the macros that the build defines, and extracts
 * option names from usage text.
 */
#include "support/programs.h"

#include <cstring>
#include <sstream>

std::vector<BuiltProgram> built_programs()
{
    std::vector<BuiltProgram> programs = {{"clatterquill", CLATTERQUILL_BINARY, true}};
#ifdef CLATTERQUILL_TRAY_BINARY
    programs.push_back({"clatterquill-tray", CLATTERQUILL_TRAY_BINARY, true});
#endif
#ifdef CLATTERQUILL_IMPORT_BINARY
    programs.push_back({"clatterquill-import", CLATTERQUILL_IMPORT_BINARY, false});
#endif
#ifdef CLATTERQUILL_RECORD_BINARY
    programs.push_back({"clatterquill-record", CLATTERQUILL_RECORD_BINARY, false});
#endif
    return programs;
}

const BuiltProgram *built_program(const char *name)
{
    // Built once and kept until exit, so the returned pointers stay valid.
    static const std::vector<BuiltProgram> programs = built_programs();
    for (const BuiltProgram &program : programs)
        if (strcmp(program.name, name) == 0)
            return &program;
    return nullptr;
}

std::vector<UsageOption> usage_options(const std::string &text)
{
    std::vector<UsageOption> options;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t start = line.find_first_not_of(' ');
        if (start == 0 || start == std::string::npos || line[start] != '-')
            continue;
        // Without two blanks after it, the column runs to the end of the line. From "  -d,
        // --device=NAME  Play on NAME" it is "-d, --device=NAME", which gives "-d" without an
        // argument and "--device" with one.
        std::string column = line.substr(start, line.find("  ", start) - start);
        size_t at = 0;
        while (at < column.size()) {
            size_t end = column.find(", ", at);
            std::string item = column.substr(at, end == std::string::npos ? end : end - at);
            // The first of the three characters decides: "--color[=WHEN]" stops at '[', so its
            // argument is optional and takes_argument is false.
            size_t name_end = item.find_first_of("=[ ");
            options.push_back({item.substr(0, name_end),
                               name_end != std::string::npos && item[name_end] != '['});
            at = end == std::string::npos ? column.size() : end + 2;
        }
    }
    return options;
}
