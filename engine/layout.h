// Where each key sits on a full-size PC keyboard, and the stereo position
// that follows from it.
#pragma once

struct KeyPosition {
    float x, y, z;
};

// -1.0 (left) to 1.0 (right); 0.0 for codes the keyboard does not hold,
// except code 0: it marks the layout's empty slots, so it is placed at the
// top row's last empty slot (0.36).
float key_pan(int code);
// The source position relative to the listener for a code and stereo width.
KeyPosition key_position(int code, int stereo_width);
