// The program's input: which back end hears the keys, and what start-up and
// the filters need of it, without Xlib or libinput (capture/record.h and
// capture/kernel.h hold the back ends).
#pragma once

#include "engine/play.h"
#include "frame/options.h"

// The click-mask bit of each X pointer button; 0 never sounds.
constexpr int BUTTON_BITS[256] = {
    0,           CLICK_LEFT,   CLICK_MIDDLE, CLICK_RIGHT, CLICK_WHEEL,
    CLICK_WHEEL, CLICK_HWHEEL, CLICK_HWHEEL, CLICK_SIDE,  CLICK_EXTRA,
};

// X RECORD on the X display, or the kernel's input devices of the seat.
enum : int { INPUT_X11 = 0, INPUT_KERNEL = 1 };

// What the choice of back end looks at: the environment, and whether
// /dev/input holds event devices. Null for a variable that is not set.
struct InputFacts {
    const char *input;           // CLATTERQUILL_INPUT
    const char *wayland_display; // WAYLAND_DISPLAY
    const char *session_type;    // XDG_SESSION_TYPE
    const char *display;         // DISPLAY
    bool event_devices;
};
struct InputChoice {
    int back_end;       // INPUT_X11 or INPUT_KERNEL
    const char *reason; // why, for -v
    bool bad_variable;  // CLATTERQUILL_INPUT held something else
};
InputChoice input_choose(const InputFacts &facts);

// Chooses the back end from the environment. With the kernel's, blocks
// SIGINT and SIGTERM, which its loop takes as the end of the run: call it
// before any thread starts, so that every thread inherits the mask.
void capture_prepare();

// The back end that capture_prepare chose: INPUT_X11 or INPUT_KERNEL.
int capture_back_end();

// What capture_run returns besides 0 and -1: the kernel's devices cannot be
// read or followed, and the run ends with status 1.
constexpr int CAPTURE_NO_INPUT = -2;
// Blocks while the back end runs. 0 when it ended normally, -1 when a step
// failed (its message already printed), CAPTURE_NO_INPUT as above.
int capture_run();
// A front end that records the keyboard rather than playing it: while heard
// is set, each key's press and release goes there, with the time stamp its
// back end gave it (seconds on the X server's or the kernel's clock), and
// nothing plays. Auto-repeats and mouse buttons are left out: a held key
// strikes once. Set and cleared under engine_lock; called without it, on
// the back end's thread.
struct KeyListener {
    void (*heard)(int code, int state, double seconds);
};
extern struct KeyListener KeyListener;
// A key event of a back end: to the listener when there is one, else to
// engine_play. A repeat never reaches the listener.
// device: the engine's number of the device it came from (engine/play.h).
void capture_key(int code, int state, double seconds, bool repeat, int device = DEVICE_UNKNOWN);
// A mouse button's press or release, and a repeat that the back end times
// itself: played unless a listener records the keyboard.
// pointer: where the pointer is across the screen, POINTER_UNKNOWN where
// the back end cannot tell.
void capture_button(int state, double pointer = POINTER_UNKNOWN, int device = DEVICE_UNKNOWN);
void capture_repeat(int code, int device = DEVICE_UNKNOWN);

// Both take engine_lock: a front end changes the mask and the flag at run
// time.
int click_enabled(int bits);
int repeat_allowed();
