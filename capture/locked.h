// Whether logind's sessions are locked: their LockedHint, which a lock
// screen sets while the session stays the active one, followed through the
// system bus (sd-bus). The input service asks it for each client's session.
#pragma once

// Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the usual one);
// false when it cannot.
bool locked_open();
// To poll for locked_events(); -1 when not connected.
int locked_fd();
int locked_events();
// Starts following the session (again, counted), and reads its hint now.
void locked_follow(const char *session);
void locked_unfollow(const char *session);
// 1 locked, 0 not, -1 unknown: not followed, or logind did not answer.
int session_locked(const char *session);
// After locked_fd() was ready: takes in what the bus sent; true when a
// session's hint changed.
bool locked_changed();
