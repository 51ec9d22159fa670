#include "engine/layout.h"

#include "engine/clip_names.h"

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

KeyPosition pan_position(float pan, int stereo_width)
{
    if (stereo_width <= 0)
        return {0.0f, 0.0f, 0.0f};
    return {pan, 0.0f, (float)((stereo_width - 100) / 100.0)};
}

KeyPosition key_position(int code, int stereo_width)
{
    return pan_position(key_pan(code), stereo_width);
}

bool key_in_layout(int code)
{
    return (unsigned)code < CODE_LIMIT && pan_table.held[code];
}
