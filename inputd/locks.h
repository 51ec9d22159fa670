// Whether the sessions of clatterquill-inputd's clients are locked: their
// LockedHint, followed on the system bus through capture/logind.h, one
// record for each session that has clients.
#pragma once

// Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the usual one);
// false when it cannot.
bool locks_open();
// What to poll for locks_changed(): the bus's descriptor (-1 without one)
// and its events.
int locks_fd();
short locks_events();
// Follows the session's LockedHint from now on, counting its clients.
void locks_follow(const char *session);
void locks_unfollow(const char *session);
// 1 locked, 0 not, LOCK_ASKING while logind's first answer is awaited, -1
// unknown: logind did not know the session, or the bus is gone.
constexpr int LOCK_ASKING = 2;
int session_locked(const char *session);
// After locks_fd() was ready: takes in what the bus sent; true when any
// session's state may have changed.
bool locks_changed();
