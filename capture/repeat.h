// Auto-repeat as a compositor times it: the kernel's own repeat events are
// dropped, and the last key pressed repeats while it is held.
#pragma once

#include <cstdint>

struct RepeatTiming {
    bool enabled;
    int delay_ms;    // from the press to the first repeat
    int interval_ms; // between repeats
};

// The key that repeats, if any. Times are microseconds of CLOCK_MONOTONIC,
// the clock of the kernel's event timestamps here.
struct KeyRepeat {
    int code;           // -1 when no key repeats
    const void *device; // the device it was pressed on
    int64_t due_us;     // when its next repeat is due
    int interval_ms;
};
constexpr KeyRepeat NO_REPEAT = {-1, nullptr, 0, 0};

// A device's timing as the kernel keeps it (EVIOCGREP): the kernel repeats
// its keys only when it has EV_REP and both a delay and a period above 0.
RepeatTiming repeat_kernel_timing(bool has_ev_rep, int delay_ms, int period_ms);
// Modifiers and lock keys never repeat.
bool key_repeats(int code);
// A key went down (pressed 1) or up (0). Any press ends the repeat under
// way; a press of a key that repeats starts its own, due after the delay;
// the release of the repeating key ends it.
void repeat_key_event(KeyRepeat *repeat, const RepeatTiming &timing, int code, int pressed,
                      const void *device, int64_t time_us);
// The code due at now, with the next repeat set an interval later (never
// earlier than now: a late loop hears one repeat, not a burst); -1 when
// nothing is due.
int repeat_take_due(KeyRepeat *repeat, int64_t now_us);
// The device went away: its key stops repeating.
void repeat_device_gone(KeyRepeat *repeat, const void *device);
