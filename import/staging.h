// The clip directory is written into a staging directory beside it and
// renamed into place only when every file is written, so that a failed
// import leaves the target as it was.
#pragma once

#include <string>

// The target without the slashes that may end it: "clips/" is "clips".
std::string target_path(const std::string &target);
// Checks that target can be made (or, with force, replaced) before any work
// is done: its parent exists and may be written, and it is not there yet.
// When the parent is at fault, errno tells why.
bool staging_check(const std::string &target, bool force, std::string *error);
// Makes a fresh hidden directory beside target.
bool staging_create(const std::string &target, std::string *staging, std::string *error);
// Renames the staging directory to target, its names and the rename put on
// disk (its files were synced as they were written); with force an existing
// directory is swapped out in one step and then removed.
bool staging_commit(const std::string &staging, const std::string &target, bool force,
                    std::string *error);
// Removes the staging directory and what it holds.
void staging_remove(const std::string &staging);
