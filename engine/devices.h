// The input devices that the kernel back end tells apart, by name: which
// are switched off, and which keyboards play a clip set of their own.
// Under engine_lock, but for what says otherwise.
#pragma once

#include "engine/clips.h"

// A play whose device is not known (X RECORD does not say).
constexpr int DEVICE_UNKNOWN = -1;

// What a play of a device takes: whether it sounds, and the set and store
// its keys come from (the set in use and clip_table, unless the device has
// a set of its own).
struct DeviceSound {
    bool off;
    const char *dir;
    ClipEntry *store;
};
// The caller holds engine_lock.
DeviceSound device_sound(int device, int code);

// The kernel back end, on its thread, without engine_lock: a device came,
// by its name as libinput gives it; its number for the plays, or
// DEVICE_UNKNOWN when too many are there. And it went away.
int engine_input_device_added(const char *name, bool keyboard, bool pointer);
void engine_input_device_removed(int device);
