// The clip directory is written into a staging directory beside it and
// renamed into place only when every file is written, so that a failed
// import leaves the target as it was.
#pragma once

#include "import/owners.h"

#include <string>
#include <vector>

// A staging directory, locked while its import runs: what a killed import
// left behind is told by its lock, which went with the process.
struct Staging {
    std::string path;
    FdOwner lock;
};

// The target without the slashes that may end it: "clips/" is "clips".
std::string target_path(const std::string &target);
// Checks that target can be made (or, with force, replaced) before any work
// is done: its parent exists and may be written, its name is one the file
// system takes, and it is not there yet. When the parent is at fault, errno
// tells why.
bool staging_check(const std::string &target, bool force, std::string *error);
// Removes the staging directories of target that no running import holds,
// left by one that was killed or cut off by a power failure; *removed
// lists their paths. An empty one goes unlisted: it may be another
// import's, made a moment ago and not locked yet.
void staging_sweep(const std::string &target, std::vector<std::string> *removed);
// Makes a fresh hidden directory beside target, .NAME.import-XXXXXX (NAME
// cut to keep it within the file system's limit), and locks it.
bool staging_create(const std::string &target, Staging *staging, std::string *error);
// Renames the staging directory to target, its names and the rename put on
// disk (its files were synced as they were written); with force an existing
// directory is swapped out in one step and then removed, locked until it
// is gone so that no sweep takes it for a leftover.
bool staging_commit(const std::string &staging, const std::string &target, bool force,
                    std::string *error);
// Removes the staging directory and what it holds.
void staging_remove(const std::string &staging);
