// Where each key sits on a full-size PC keyboard, and the stereo position
// that follows from it.
#pragma once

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

// The letter keys by code: Q to P, A to L, Z to M. Their presses set a
// clip set's level (the built-in sets are rendered, and packs imported, so
// that their median letter press peaks at LETTER_PRESS_PEAK).
constexpr bool is_letter_key(int code)
{
    return (code >= 16 && code <= 25) || (code >= 30 && code <= 38) || (code >= 44 && code <= 50);
}

struct KeyPosition {
    float x, y, z;
};

// -1.0 (left) to 1.0 (right); 0.0 for codes the keyboard does not hold,
// except code 0: it marks the layout's empty slots, so it is placed at the
// top row's last empty slot (0.36).
float key_pan(int code);
// The source position relative to the listener for a code and stereo width.
KeyPosition key_position(int code, int stereo_width);
// The same for a place across the field, -1.0 (left) to 1.0 (right): the
// mouse's.
KeyPosition pan_position(float pan, int stereo_width);
// Whether the keyboard holds a key of this code (code 0 marks empty slots).
bool key_in_layout(int code);
