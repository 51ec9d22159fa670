// What the desktop says about the keyboard and the touchpad, for the
// kernel back end: the compositor's key repeat, and GNOME's settings.
#pragma once

#include "capture/repeat.h"

// Where a timing came from, for -v; null when no source answered.
struct DesktopTiming {
    RepeatTiming timing;
    const char *source;
};
// wl_keyboard.repeat_info of the compositor that WAYLAND_DISPLAY names,
// waiting at most about a second for it.
DesktopTiming wayland_repeat_timing();
// org.gnome.desktop.peripherals.keyboard: repeat, delay, repeat-interval;
// no source where the schema is not installed.
DesktopTiming gnome_repeat_timing();
// org.gnome.desktop.peripherals.touchpad tap-to-click: 1 on, 0 off, -1
// where the schema is not installed.
int gnome_tap_to_click();
