// The programs that this build makes, and the options that a usage text
// lists: for the tests of what is installed beside the programs (man pages,
// completion, menu entry).
#pragma once

#include <string>
#include <vector>

struct BuiltProgram {
    const char *name;   // as installed in bin/
    const char *binary; // in the build tree
    bool plays;         // through OpenAL, with the alsoft.conf beside it
};
// clatterquill, and clatterquill-tray, clatterquill-import and
// clatterquill-record where this build makes them.
std::vector<BuiltProgram> built_programs();
// Null when this build does not make it.
const BuiltProgram *built_program(const char *name);

struct UsageOption {
    std::string name;    // "-d" or "--device"
    bool takes_argument; // "=ARG" or " ARG" follows it; not "[=ARG]"
};
// The options of a GNU-style usage text: on every line that begins with
// blanks and a "-", the comma-separated names of the option column, which
// ends where two blanks lead to the description.
std::vector<UsageOption> usage_options(const std::string &text);
