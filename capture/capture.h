// Recording the key and mouse-button events of the whole X display: what
// start-up and the filters need, without Xlib (capture/record.h has the
// record callback).
#pragma once

#include "frame/options.h"

// The click-mask bit of each X pointer button; 0 never sounds.
constexpr int BUTTON_BITS[256] = {
    0,           CLICK_LEFT,   CLICK_MIDDLE, CLICK_RIGHT, CLICK_WHEEL,
    CLICK_WHEEL, CLICK_HWHEEL, CLICK_HWHEEL, CLICK_SIDE,  CLICK_EXTRA,
};

// Blocks while the recording runs. 0 when it ended normally, -1 when a
// step failed (its message already printed).
int capture_run();
int click_enabled(int bits);
int repeat_allowed();
