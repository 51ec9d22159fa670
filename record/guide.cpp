#include "record/guide.h"

#include "engine/layout.h"

#include <cstdio>

void guide_hear(GuideCounts *counts, int code, int state)
{
    if (state == 1 && code >= 0 && code < CODE_LIMIT)
        counts->presses[code]++;
}

static bool step_done(const GuideStep &step, const GuideCounts &counts)
{
    for (const int *code = step.codes; *code; code++)
        if (counts.presses[*code] < PRESSES_WANTED)
            return false;
    return true;
}

int guide_step(const GuideCounts &counts)
{
    int step = 0;
    while (step < GUIDE_STEP_COUNT && step_done(GUIDE_STEPS[step], counts))
        step++;
    return step;
}

std::vector<Needed> guide_needed(const GuideCounts &counts)
{
    std::vector<Needed> needed;
    bool listed[CODE_LIMIT] = {};
    for (const GuideStep &step : GUIDE_STEPS)
        for (const int *code = step.codes; *code; code++) {
            if (!listed[*code] && counts.presses[*code] < PRESSES_WANTED)
                needed.push_back({*code, PRESSES_WANTED - counts.presses[*code]});
            listed[*code] = true;
        }
    return needed;
}

std::string needed_text(const std::vector<Needed> &needed)
{
    std::string text;
    for (const Needed &key : needed)
        text += (text.empty() ? "" : ", ") + guide_key_name(key.code) + " " + std::to_string(key.presses);
    return text;
}

// The letters by code, from Q (16) on; '.' for a code between rows.
constexpr char LETTERS[] = "QWERTYUIOP....ASDFGHJKL.....ZXCVBNM";

std::string guide_key_name(int code)
{
    switch (code) {
    case KEY_CODE_SPACE: return "Space";
    case KEY_CODE_ENTER: return "Enter";
    case KEY_CODE_BACKSPACE: return "Backspace";
    case KEY_CODE_LEFT_SHIFT: return "Left Shift";
    case 54: return "Right Shift";
    case KEY_CODE_TAB: return "Tab";
    }
    if (is_letter_key(code))
        return std::string(1, LETTERS[code - 16]);
    char name[16];
    snprintf(name, sizeof name, "key 0x%02x", code);
    return name;
}

static bool is_big_key(int code)
{
    for (const int *big = GUIDE_STEPS[1].codes; *big; big++)
        if (*big == code)
            return true;
    return false;
}

// The key of a group (the big keys, or all others) with the most clips, -1
// when none has one.
static int richest(const std::vector<int> &clips, bool big)
{
    int best = -1;
    for (int code = 0; code < (int)clips.size(); code++)
        if (clips[(size_t)code] > 0 && is_big_key(code) == big &&
            (best < 0 || clips[(size_t)code] > clips[(size_t)best]))
            best = code;
    return best;
}

std::vector<Borrowed> guide_borrow(const std::vector<int> &clips)
{
    std::vector<Borrowed> borrowed;
    int letter = richest(clips, false), big = richest(clips, true);
    if (letter < 0 && big < 0)
        return borrowed;
    bool listed[CODE_LIMIT] = {};
    for (const GuideStep &step : GUIDE_STEPS)
        for (const int *code = step.codes; *code; code++) {
            if (listed[*code] || clips[(size_t)*code] > 0)
                continue;
            listed[*code] = true;
            int from = is_big_key(*code) ? (big >= 0 ? big : letter) : (letter >= 0 ? letter : big);
            borrowed.push_back({*code, from});
        }
    return borrowed;
}
