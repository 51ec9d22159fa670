// A logind session's Active and LockedHint, followed on the system bus: its
// properties are asked for once, then taken from the PropertiesChanged
// signals of the session's object. The desktop's lock screen sets
// LockedHint while the session stays the active one, so that whatever hears
// keys can stay silent while a password is typed to unlock it.
//
// Nothing here blocks: every call to the bus is asynchronous, and the
// caller dispatches the bus (sd_bus_process) from its own loop. One bus may
// follow any number of sessions, each in a record of its own.
#pragma once

#include <systemd/sd-bus.h>

struct LogindSession;
// Called when the session's state changed: logind answered (or refused)
// the first time, or Active or LockedHint changed.
typedef void (*LogindChanged)(LogindSession *session, void *data);

struct LogindSession {
    char path[160];       // the session's object; "" in a record that follows none
    bool known;           // logind has told the two properties
    bool active, locked;  // as logind last told them; false until known
    int error;            // 0, or why logind did not answer (a negative errno)
    sd_bus_slot *changes; // the match on PropertiesChanged
    sd_bus_slot *asking;  // the question under way, if any
    LogindChanged changed;
    void *data;
};
constexpr LogindSession LOGIND_SESSION_NONE = {};

// Starts following session id on bus (the system bus, or a stand-in for
// it), into *session, which must stay where it is until logind_unfollow.
// changed (may be null) is called from sd_bus_process. 0, or a negative
// errno when the match or the question could not be queued.
int logind_follow(LogindSession *session, sd_bus *bus, const char *id, LogindChanged changed,
                  void *data);
// Stops following; the record is LOGIND_SESSION_NONE again.
void logind_unfollow(LogindSession *session);
