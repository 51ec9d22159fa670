// Hearing the kernel's input devices of the user's seat, through libinput
// and udev: Wayland sessions and the console, where X RECORD hears nothing.
// The events come from clatterquill-inputd where it serves the user, else
// from /dev/input itself.
#pragma once

#include "capture/repeat.h"

#include <csignal>
#include <cstdint>

// capture_run with the kernel's devices: blocks until SIGINT or SIGTERM;
// 0 then; CAPTURE_NO_INPUT, its message printed, when no keyboard may be
// read or the devices cannot be followed at all.
int kernel_run();
// Blocks SIGINT and SIGTERM in the calling thread (and the threads it
// starts later), so that they reach kernel_run's loop; the signals.
sigset_t kernel_block_ending_signals();

// Where the events come from now; any thread may ask.
enum KernelPath : int { KERNEL_PATH_NONE, KERNEL_PATH_SERVICE, KERNEL_PATH_DEVICES };
KernelPath kernel_path();
// The same in a few words, for a window: "" while it is none.
const char *kernel_path_text(KernelPath path);

// --- What a source of events tells the back end ----------------------------
// libinput's own events here, or the input service's messages
// (capture/service.cpp): both take the same paths from here on.

// The kernel's own repeat timing of a device, read when it is opened.
struct DeviceRepeat {
    char node[64]; // "" for a free record
    RepeatTiming timing;
};

const char *kernel_device_kind(bool keyboard, bool pointer, bool touchpad);
void kernel_device_added(const char *name, const char *node, const char *kind, bool keyboard);
// device: the same identity that its keys name.
void kernel_device_removed(const void *device, const char *name, bool keyboard);
// record: the device's repeat timing, null when it is not known. Times are the
// kernel's, microseconds of CLOCK_MONOTONIC.
void kernel_key(const void *device, const DeviceRepeat *record, int code, bool pressed,
                uint64_t time_us);
// code: a Linux button code (BTN_LEFT...).
void kernel_button(unsigned code, bool pressed, uint64_t time_us);
// steps: high-resolution steps, 120 a notch.
void kernel_wheel(bool horizontal, double steps, uint64_t time_us);
