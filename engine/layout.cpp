#include "engine/layout.h"

#include "engine/clips.h"

struct KeyRow {
    double centre; // the column that sounds straight ahead
    int last;      // right-most column, fully right; also the slot count
    int codes[20]; // columns 1 to last; 0 marks a slot without a key
};

// Enter stands twice (beside the numeric keypad's top row and in the home
// row); the first row that holds a code places it.
constexpr KeyRow key_layout[8] = {
    {7.5, 20, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 110, 102, 104, 28, 69, 98, 55, 74}},
    {7.5, 20, {1, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 87, 88, 111, 107, 109, 71, 72, 73, 78}},
    {7.5, 17, {41, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 75, 76, 77}},
    {6.5, 18, {15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 43, 79, 80, 81, 96}},
    {6.5, 15, {58, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 28, 82, 83}},
    {6.5, 13, {42, 86, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54}},
    {4.5, 8, {29, 125, 91, 56, 57, 100, 97, 103}},
    {7.5, 16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 105, 108, 106}},
};

// The first row that holds the code places it, at the highest column that
// holds it in that row.
static constexpr float search_pan(int code)
{
    for (const KeyRow &row : key_layout) {
        for (int column = row.last; column >= 1; column--) {
            if (row.codes[column - 1] == code)
                return (float)((column - row.centre) / (row.last - row.centre));
        }
    }
    return 0.0f;
}

static constexpr bool search_held(int code)
{
    for (const KeyRow &row : key_layout)
        for (int column = 1; column <= row.last; column++)
            if (code != 0 && row.codes[column - 1] == code)
                return true;
    return false;
}

// Searched once, at compile time, so that a play costs one look-up.
struct PanTable {
    float pan[CODE_LIMIT];
    bool held[CODE_LIMIT];
};

static constexpr PanTable build_pan_table()
{
    PanTable table = {};
    for (int code = 0; code < CODE_LIMIT; code++) {
        table.pan[code] = search_pan(code);
        table.held[code] = search_held(code);
    }
    return table;
}

static constexpr PanTable pan_table = build_pan_table();

float key_pan(int code)
{
    return (unsigned)code < CODE_LIMIT ? pan_table.pan[code] : 0.0f; // no key has such a code
}

KeyPosition key_position(int code, int stereo_width)
{
    if (stereo_width <= 0)
        return {0.0f, 0.0f, 0.0f};
    return {key_pan(code), 0.0f, (float)((stereo_width - 100) / 100.0)};
}

bool key_in_layout(int code)
{
    return (unsigned)code < CODE_LIMIT && pan_table.held[code];
}
