// A pack's config.json, read into the list of clips to cut: which file,
// which stretch of it, for which code and state.
#pragma once

#include <string>
#include <vector>

struct ClipSource {
    std::string file;       // relative to the pack's top
    std::string file_field; // the field of config.json that names the file
    std::string field;      // the field that gives this clip, for messages
    bool whole;        // the whole file; else [start_ms, end_ms)
    double start_ms, end_ms;
};

struct KeyPlan {
    int code, state;
    std::vector<ClipSource> variants; // at most MAX_VARIANTS, what the player keeps
};

// The variation a set gets from a pack with "random_pitch": true (a
// boolean, the pack gives no range). Up to 4 % either way keeps within
// two-thirds of a semitone, so no press sounds out of tune, and changes a
// clip's length by at most 4 %; yet two presses of one key differ audibly.
constexpr int RANDOM_PITCH_PERCENT = 4;

struct PackPlan {
    int format;       // 1, 2 (with release sounds and ranges) or 3 (definitions and timings)
    std::string name; // the pack's own name, may be empty
    double volume;    // the author's recommended gain, 1 when not given
    int pitch_variation; // percent each play's pitch varies by, 0 for none
    std::vector<KeyPlan> keys; // by code, presses before releases
    std::vector<std::string> warnings;
};

// Reads the text of config.json; file names it in messages. False with one
// line naming the file and the field when the config cannot be used.
bool config_read(const std::string &text, const std::string &file, PackPlan *plan,
                 std::string *error);

// Whether the pack sounds the mouse buttons and no key, as MechvibesDX
// packs of mouse clicks do: a clip set of it alone would leave every key
// silent, so none is made of it (MOUSE_ONLY_REASON says why); written into a
// directory of its own, its clicks can be put into a keyboard set.
bool plan_mouse_only(const PackPlan &plan);
constexpr char MOUSE_ONLY_REASON[] =
    "a mouse-only pack (it gives the mouse buttons' sound and no key's): a clip set of it "
    "would leave every key silent";
