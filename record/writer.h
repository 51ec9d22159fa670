// Writing a recorded session as a clip set: the importer's own path (its
// loudness matching, FLAC writer, staging directory and about file), into
// the user's clip root.
#pragma once

#include "record/cutter.h"
#include "record/guide.h"

#include <string>
#include <vector>

struct RecordedSet {
    std::string target;      // the set's directory
    std::string name;        // Name= of its about file: the user's name for it
    std::string description; // Description=: when and from what it was recorded
    bool keep_levels = false, force = false;
};

// The name a set takes when none is given.
constexpr char RECORDED_SET_NAME[] = "My keyboard";
// The set's directory in the user's clip root, named after name as the
// importer names a pack's (\"Model M\" gives model-m); with next_free, a
// name that is taken takes -2, -3, ... instead. False with a message when
// the user has no clip root, or "TARGET is there already" (without force).
bool recorded_set_target(const char *name, bool next_free, bool force, RecordedSet *set,
                         std::string *error);
// Description=: the time now, and the microphone.
std::string recorded_description(const std::string &microphone);

// Writes the strikes (cut from the high-passed samples) and the borrowed
// keys' copies into set.target, staged beside it and renamed into place
// once every file is on disk; missing folders above it are made. *lines
// say what was written and how its levels were set. False with one message,
// and nothing left behind.
bool recorded_set_write(const float *samples, int rate, const std::vector<Strike> &strikes,
                        const std::vector<Borrowed> &borrowed, const RecordedSet &set,
                        std::vector<std::string> *lines, std::string *error);
