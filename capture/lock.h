// Silence while the screen is locked, whatever hears the keys: a password
// typed to unlock must not be heard key by key. Followed from logind's
// LockedHint of the user's session on the system bus, and from the
// desktop's screen saver (org.gnome.ScreenSaver, org.freedesktop.ScreenSaver
// ActiveChanged) on the session bus, for desktops that do not tell logind.
#pragma once

#include <poll.h>

// The system bus and the session bus.
constexpr int LOCK_WATCH_FDS = 2;

// Starts following: session's LockedHint (null: no logind session, the
// screen savers alone), without waiting for any answer. A bus that cannot
// be reached is left out, under -v.
void lock_watch_open(const char *session);
// Fills fds with each bus's descriptor and what to wait for (fd -1 for a
// bus left out): call before each poll, as what a bus waits for changes.
void lock_watch_poll(pollfd fds[LOCK_WATCH_FDS]);
// After poll: takes in what the buses said. True when lock_watch_locked
// changed; the change is said under -v.
bool lock_watch_dispatch();
// Whether the screen is locked, as far as anything has said.
bool lock_watch_locked();
