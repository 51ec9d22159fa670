// The keys we make clips for, as Linux input event codes.
#pragma once

#include "engine/layout.h" // is_letter_key

constexpr int kMouseCode = 0xff;   // a mouse button, not a key
constexpr int kMaxCodes = 160;

// Returns the number of codes written to `codes`, ascending, no repeats.
int all_codes(int *codes);

bool is_big_key(int code);
bool is_edge_key(int code);
bool is_printable(int code);   // keys that would print a glyph on a typewriter
bool is_shift(int code);
bool is_enter(int code);
