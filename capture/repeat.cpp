/*
 * Times the repeat of one held key in a KeyRepeat that the caller owns: repeat_key_event starts or
 * ends it, and repeat_take_due, called with the current time, hands out the code and moves the due
 * time on.
 */
#include "capture/repeat.h"

#include <linux/input-event-codes.h>

static bool is_modifier_or_lock(int code)
{
    constexpr int SILENT[] = {
        KEY_LEFTCTRL,  KEY_RIGHTCTRL, KEY_LEFTSHIFT, KEY_RIGHTSHIFT, KEY_LEFTALT, KEY_RIGHTALT,
        KEY_LEFTMETA,  KEY_RIGHTMETA, KEY_CAPSLOCK,  KEY_NUMLOCK,    KEY_SCROLLLOCK, KEY_FN,
    };
    for (int silent : SILENT)
        if (code == silent)
            return true;
    return false;
}

RepeatTiming repeat_kernel_timing(bool has_ev_rep, int delay_ms, int period_ms)
{
    if (!has_ev_rep || delay_ms <= 0 || period_ms <= 0)
        return {false, 0, 0};
    return {true, delay_ms, period_ms};
}

bool key_repeats(int code)
{
    return !is_modifier_or_lock(code);
}

void repeat_key_event(KeyRepeat *repeat, const RepeatTiming &timing, int code, int pressed,
                      const void *device, int64_t time_us)
{
    // Releasing another key, or the same code on another device, leaves the repeat running.
    if (!pressed) {
        if (code == repeat->code && device == repeat->device)
            *repeat = NO_REPEAT;
        return;
    }
    *repeat = NO_REPEAT;
    if (!timing.enabled || !key_repeats(code))
        return;
    // An interval of 0 (a rate above 1000 a second) still leaves the loop
    // time to breathe.
    int interval = timing.interval_ms > 0 ? timing.interval_ms : 1;
    // Pressed at 1000000 with a delay of 250 ms, a key is first due at 1250000.
    int delay = timing.delay_ms > 0 ? timing.delay_ms : 0;
    *repeat = {code, device, time_us + (int64_t)delay * 1000, interval};
}

int repeat_take_due(KeyRepeat *repeat, int64_t now_us)
{
    // The code is tested first, as NO_REPEAT has a due time of 0 that would always have passed.
    if (repeat->code < 0 || now_us < repeat->due_us)
        return -1;
    // With 33 ms and due at 1250000, a call at 1251000 sets 1283000, keeping the rhythm; a call at
    // 1300000 finds that past and sets 1333000.
    repeat->due_us += (int64_t)repeat->interval_ms * 1000;
    if (repeat->due_us <= now_us)
        repeat->due_us = now_us + (int64_t)repeat->interval_ms * 1000;
    return repeat->code;
}

void repeat_device_gone(KeyRepeat *repeat, const void *device)
{
    if (repeat->device == device)
        *repeat = NO_REPEAT;
}
