// What the session asks the user to type, and what it still needs: a
// pangram a few times, then the big keys, each key pressed at least
// PRESSES_WANTED times. Keys that end up without a clip borrow one from
// their group.
#pragma once

#include "engine/clip_names.h"

#include <string>
#include <vector>

constexpr int PRESSES_WANTED = 3;
constexpr char PANGRAM[] = "The quick brown fox jumps over the lazy dog";

// Linux input codes of the big keys.
enum : int { KEY_CODE_TAB = 15, KEY_CODE_ENTER = 28, KEY_CODE_LEFT_SHIFT = 42,
             KEY_CODE_BACKSPACE = 14, KEY_CODE_SPACE = 57 };

struct GuideStep {
    const char *say;
    int codes[32]; // 0 ends them
};
// Each step's keys are asked for until each has its presses; then the next.
constexpr GuideStep GUIDE_STEPS[] = {
    {"Type this line three times, each time with Enter:",
     {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30, 31, 32, 33, 34, 35, 36, 37, 38, 44, 45, 46, 47,
      48, 49, 50, KEY_CODE_SPACE, KEY_CODE_ENTER, 0}},
    {"Now the big keys, each three times: Space, Enter, Backspace, Shift and Tab.",
     {KEY_CODE_SPACE, KEY_CODE_ENTER, KEY_CODE_BACKSPACE, KEY_CODE_LEFT_SHIFT, KEY_CODE_TAB, 0}},
};
constexpr int GUIDE_STEP_COUNT = sizeof GUIDE_STEPS / sizeof GUIDE_STEPS[0];

// Presses heard so far, by code.
struct GuideCounts {
    int presses[CODE_LIMIT];
};
void guide_hear(GuideCounts *counts, int code, int state);
// The first step with a key still short of presses; GUIDE_STEP_COUNT once
// every key has them.
int guide_step(const GuideCounts &counts);
struct Needed {
    int code, presses; // presses still wanted
};
// The keys of every step still short, in the steps' order, once each.
std::vector<Needed> guide_needed(const GuideCounts &counts);
// "D 2, G 1, Backspace 3": a key's name and the presses it still needs.
std::string needed_text(const std::vector<Needed> &needed);
// "A", "Space", "Left Shift", ... or "key 0x63" for a code the guide does
// not name.
std::string guide_key_name(int code);

struct Borrowed {
    int code, from;
};
// The guide's keys that have no press clip (clips[code] == 0, clips indexed
// by code), each with the key it borrows from: the one of its group (the
// letters, or the big keys) with the most clips, else of the other group.
// None when no key has a clip.
std::vector<Borrowed> guide_borrow(const std::vector<int> &clips);
