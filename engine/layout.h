// Where each key sits on a full-size PC keyboard, and the stereo position
// that follows from it.
#pragma once

struct KeyPosition {
    float x, y, z;
};

// -1.0 (left) to 1.0 (right); 0.0 for codes the keyboard does not hold.
float key_pan(int code);
// The source position relative to the listener for a code and stereo width.
KeyPosition key_position(int code, int stereo_width);
// Whether the keyboard holds a key of this code (code 0 marks empty slots).
bool key_in_layout(int code);
