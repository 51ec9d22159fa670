// Silence, without a word, while something has focus that should not be
// heard: a full-screen window (a game, a video), a window of an app on the
// user's list, a password field (whose key sounds a call's microphone would
// carry). Told by the X root window's property changes and the
// accessibility bus's focus events, never by a poll. Front-end thread only.
#pragma once

#include "tray/settings_table.h"

enum QuietReason { QUIET_FULL_SCREEN, QUIET_IN_APPS, QUIET_PASSWORD, QUIET_REASON_COUNT };
// Each reason's switch in the saved settings.
constexpr const char *QUIET_REASON_KEYS[QUIET_REASON_COUNT] = {
    KEY_QUIET_FULL_SCREEN, KEY_QUIET_IN_APPS, KEY_QUIET_PASSWORD};

// Reads the saved choices and starts watching for those that are on.
void quiet_start();
// Why the reason cannot be watched in this session, or null when it can.
const char *quiet_unavailable(QuietReason reason);
bool quiet_enabled(QuietReason reason);
// Turns it on or off, and saves the choice.
void quiet_enable(QuietReason reason, bool on);

// The window classes of the list, lower case, and the list replaced.
const char *const *quiet_apps();
void quiet_set_apps(const char *const *classes);
// The classes of the windows on screen now, for picking; for g_strfreev.
char **quiet_running_apps();
