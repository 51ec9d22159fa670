// The window's library of clip sets: every set by the name it gives itself,
// the user's own apart from the installed ones; a pack imported into the
// user's own sets on a worker thread; a set of the user's removed. The
// front end's thread only, apart from the worker itself.
#pragma once

#include <string>
#include <vector>

// A set's own name is cut to this many characters where it is shown.
constexpr int LIBRARY_NAME_CHARS = 48;

struct LibrarySet {
    std::string name;        // its directory's, by which it is chosen and saved
    std::string shown;       // the set's own name, told apart from a namesake's
    std::string description; // its line about itself, or empty
    bool own;                // one of the user's sets (which may shadow an installed one)
};
// The user's sets first, then the installed ones; each group by its shown
// names, whatever their case. Read once (every set's about file) and kept
// until an import or a removal here, or a change in either clip root, lists
// them anew.
const std::vector<LibrarySet> &library_sets();
// For a set written here by other means than an import (a recording):
// the next library_sets() lists them anew, before the root's monitor says.
void library_sets_written();
// What the set of that name is called where it is listed: its own name,
// else the directory's, told apart from a namesake's. A new string for
// g_free.
char *library_shown_name(const char *name);
// The set's one line about itself, or null. A new string for g_free.
char *library_description(const char *name);
// Whether the set of that name is the user's own.
bool library_is_own(const char *name);

// What the window is told as an import goes, on the front end's thread:
// fraction from 0 to 1 and a line such as "Decoding 3 of 40 sounds".
// Once done: the new set's name, or null and one line of error.
struct LibraryWatch {
    void (*progress)(double fraction, const char *text);
    void (*done)(const char *set, const char *error);
};
void library_watch(const LibraryWatch &watch);
// Starts the import of the pack (a folder or a .zip) into the user's own
// sets, under a name made from the pack's own; false with a message while
// another runs or when the user has no home for sets.
bool library_import_start(const char *pack, std::string *error);
bool library_importing();

// Removes the user's own set; false with a message. The set to play then
// in *next: the installed one of that name, else the default set.
bool library_remove(const char *name, std::string *next, std::string *error);
