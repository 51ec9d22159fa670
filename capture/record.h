// Recording the key and mouse-button events of the whole X display.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/record.h>

// The click-mask bit of each X pointer button; 0 never sounds.
constexpr int BUTTON_BITS[256] = {0, 1, 2, 4, 32, 32, 64, 64, 8, 16};

// Blocks while the recording runs. 0 when it ended normally, -1 when a
// step failed (its message already printed).
int capture_run();
void capture_on_record(XPointer closure, XRecordInterceptData *record);
int click_enabled(int bits);
int repeat_allowed();
