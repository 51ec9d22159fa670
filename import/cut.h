// The clips of a pack: every file its plan names read and decoded once,
// cut into the stretches that each key plays, and written as a clip
// directory.
#pragma once

#include "import/audio.h"
#include "import/config.h"
#include "import/pack.h"

#include <csignal>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

// The signal that interrupted the import, 0 while none has: set by the
// program's handler, read between files, clips and chunks of audio.
extern volatile sig_atomic_t import_interrupted;
// True, with the message, once a signal has interrupted the import.
bool import_stopped(std::string *error);

struct Clip {
    int code, state, variant, count; // count: the key's variants
    const Decoded *audio;            // in Cut.files
    long first, last;                // the frames [first, last) of it
};

struct Cut {
    std::map<std::string, Decoded> files; // by name in the pack
    std::vector<Clip> clips;              // by code, presses before releases
    std::vector<std::string> warnings;    // the slices left out
};

// How much a cut may read: the decoded audio of all files together, and
// one file as stored.
struct CutBounds {
    size_t decoded_bytes, file_bytes;
};
constexpr CutBounds PACK_BOUNDS = {DECODED_AUDIO_LIMIT, PACK_FILE_SIZE_LIMIT};

// Reads and decodes every file the plan names and cuts the clips; progress,
// when given, hears of each file decoded, as cut_write's of each clip
// written. False with one message naming the file and the field.
bool cut_clips(Pack *pack, const PackPlan &plan, const CutBounds &bounds,
               void (*progress)(size_t done, size_t total), Cut *cut, std::string *error);
// The gain that keeps the clips' levels times volume without clipping.
double cut_gain(const Cut &cut, double volume);
// The largest magnitude of any clip's samples, 0 for silence.
double cut_peak(const Cut &cut);
// The median peak of the pack's letter presses; of all its presses when it
// has none, of all its clips when it has no press; 0 for silence.
double cut_reference_peak(const Cut &cut);
// The one gain for every clip that brings the reference peak (what
// cut_reference_peak gave) to the built-in sets' level; 1 for silence. The
// few clips that would then clip are peak-limited as they are written, so
// that no other key is held back for them.
double cut_matching_gain(double reference);
// The clips that a gain would push past full scale: how many, and the
// factor by which the furthest one would go past it (1 for none).
struct CutLimits {
    int clips;
    double most;
};
CutLimits cut_limits(const Cut &cut, double gain);
// "Levels: brought to the built-in sets' …", with how many clips were
// peak-limited and by how much: the line of a cut matched to the built-in
// sets' letter press at this gain (cut_matching_gain).
std::string cut_matched_levels_line(const Cut &cut, double gain);
// Writes every clip times gain as FLAC into dir, peak-limited where it
// would go past full scale (peak_limit); messages name the file as it will
// be called in target (a path without a trailing slash), where dir is
// renamed to at the end.
bool cut_write(const Cut &cut, const std::string &dir, const std::string &target, double gain,
               void (*progress)(size_t done, size_t total), std::string *error);
