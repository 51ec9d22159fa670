// Where an import goes and what it leaves beside the clips: the set names
// that --install takes or makes, the parent directories of a target, and
// the file that keeps the pack's own name in the set.
#pragma once

#include <string>
#include <vector>

// Why the importer does not give a clip set the name, or "" when it does:
// one that is empty, holds a "/", begins with "." (hidden, and never
// listed), or holds a blank (which every command naming the set would have
// to quote) or a control character (which would break the line of
// clatterquill --list-clips).
std::string set_name_problem(const std::string &name);
// A set name made from the pack's own name (or its file's): lower-case
// ASCII letters and digits, runs of anything else one "-", at most
// SAFE_NAME_LIMIT bytes; "pack" when nothing is left.
constexpr size_t SAFE_NAME_LIMIT = 64;
std::string safe_set_name(const std::string &text);
// The pack's file or folder name without its directories, slashes and
// ".zip": what names a pack whose config.json gives no name.
std::string pack_base_name(const std::string &path);

// Makes the missing directories above target, outermost first, each added
// to *made; false with a message (errno set) when one cannot be made.
bool parents_make(const std::string &target, std::vector<std::string> *made,
                  std::string *error);
// Removes what parents_make made, innermost first, where still empty.
void parents_remove(const std::vector<std::string> &made);

// Writes the set's about file into dir, synced, with the pack's name and
// its pitch variation in percent (0: none); false with a message on failure.
bool about_write(const std::string &dir, const std::string &name, int pitch_variation,
                 std::string *error);
// The text of an about file with that name, description and pitch
// variation ("" and 0 for none).
std::string about_text(const std::string &name, const std::string &description,
                       int pitch_variation = 0);

// Removes the user's own set of that name (never an installed one): it
// leaves the listing at once, by a rename to a hidden name, and is then
// removed. A set linked into the root loses the link, and what it leads to
// stays. False with a message when it is no set of the user's or cannot
// be removed; a set that was only half removed is hidden all the same.
bool user_set_remove(const std::string &name, std::string *error);
