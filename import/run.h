// One import from start to end: the pack read, checked and cut, the set
// written beside its target and renamed into place. The importer's main and
// the tray's window both run it; it writes nothing to the terminal itself.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct ImportRequest {
    std::string pack;
    std::string target; // empty: the root and a name made from the pack's own
    std::string root;   // where a set named after the pack goes
    bool force, keep_levels;
    bool next_free_name; // a set named after the pack takes name-2, -3, ... when name is taken
};

// What the import tells as it goes; any may be null. They are called on
// the thread that runs the import.
struct ImportHooks {
    void (*warning)(const std::string &text);
    void (*leftover)(const std::string &path); // removed, left by an import that did not finish
    void (*decoding)(size_t done, size_t total);
    void (*writing)(size_t done, size_t total);
};

struct ImportResult {
    std::string target;             // where the set is, or would have gone
    std::string pack_name;          // the pack's own, may be empty
    std::vector<std::string> lines; // what was imported and how its levels were set
    bool target_denied;             // the target's folder may not be written
    bool mouse_only;                // refused: a mouse-only pack for a set (plan_mouse_only)
};

// Runs the import; false with one line in *error (and nothing written:
// folders made for the target are removed again).
bool import_run(const ImportRequest &request, const ImportHooks &hooks, ImportResult *result,
                std::string *error);
