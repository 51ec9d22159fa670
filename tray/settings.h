// The choices made in the preferences window, saved in the user's
// configuration directory and applied at the next start, and the autostart
// entry that starts the tray build at login.
#pragma once

#include "frame/options.h"

// Before cmdline_parse: marks the saved fields in Options, so that the
// values given on the command line can be told from the rest afterwards.
void settings_mark_unset();
// After the parse: reads the settings file and fills every field that the
// command line left alone from it, or with its default. A missing or damaged
// file is one line on standard error and the defaults; quiet leaves the
// file alone and takes the defaults without a word.
void settings_load_and_apply(bool quiet);

// Each change is written soon after it is made, atomically; the front end's
// thread only.
void settings_save_bool(const char *key, bool value);
void settings_save_int(const char *key, int value);
void settings_save_string(const char *key, const char *value);
// Saved choices that the engine does not hold, read by the front end's
// thread once settings_load_and_apply has run: false or an empty list when
// not saved. The list is for g_strfreev.
bool settings_get_bool(const char *key);
char **settings_get_list(const char *key);
void settings_save_list(const char *key, const char *const *list);
// Writes a change not yet written; before the program ends.
void settings_flush();

constexpr const char KEY_MUTE[] = "mute";
constexpr const char KEY_GAIN[] = "gain";
constexpr const char KEY_CLIP_SET[] = "clip-set";
constexpr const char KEY_FALLBACK[] = "fallback-sound";
constexpr const char KEY_HEADPHONES[] = "headphone-filter";
constexpr const char KEY_DEVICE[] = "device"; // empty: the system default
constexpr const char KEY_STEREO_WIDTH[] = "stereo-width";
constexpr const char KEY_MUTE_KEY[] = "mute-key"; // a key code, as -m takes it
// The mute key the window can choose: an X key code (8 to 255) less 8.
constexpr int MUTE_KEY_MIN = 1, MUTE_KEY_MAX = 247;
constexpr const char KEY_NO_REPEAT[] = "no-repeat";
constexpr const char KEY_BUTTON_CLICKS[] = "mouse-clicks";
constexpr const char KEY_WHEEL_CLICKS[] = "wheel-clicks";

// Silence while something has focus: a full-screen window, an app of the
// list (by window class), a password field.
constexpr const char KEY_QUIET_FULL_SCREEN[] = "quiet-full-screen";
constexpr const char KEY_QUIET_IN_APPS[] = "quiet-in-apps";
constexpr const char KEY_QUIET_APPS[] = "quiet-apps";
constexpr const char KEY_QUIET_PASSWORD[] = "quiet-password";

// What the window's two mouse switches stand for.
constexpr int CLICK_WHEELS = CLICK_WHEEL | CLICK_HWHEEL;
constexpr int CLICK_BUTTONS = CLICK_ALL & ~CLICK_WHEELS;

// After the parse: what the command line gave of the saved choices, as
// "KEY=VALUE" words; a null-ended list for g_strfreev. And whether -p named
// a directory that is no installed set, which the running program cannot
// take.
char **settings_given();
bool settings_path_given();

// The device chosen by the command line or the saved settings; null for the
// system default. Known once settings_load_and_apply has run.
const char *settings_device_choice();

// What the window says of the saved settings (a saved set that is gone), or
// null. Known once settings_load_and_apply has run.
const char *settings_note();

// A value from outside (the file, a device name) as a message may quote it:
// control characters written as \n, \t or \xNN, cut after 120 bytes with
// "…". A new string for g_free.
char *settings_shown(const char *text);

bool autostart_enabled();
// Writes or removes the entry; false, with a message, when that failed.
bool autostart_set(bool on);
