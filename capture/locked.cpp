/*
 * Keeps a counted table of followed sessions with the last LockedHint read for each, beside the
 * one bus connection they share. locked_open has to come before locked_follow: a session followed
 * without a bus gets no match and stays unknown. After that, locked_changed runs the bus,
 * on_properties reads the hint again into the session's record, and session_locked answers from
 * that record without asking the bus. Looking up a path and reading a hint both wait for logind's
 * answer.
 */
#include "capture/locked.h"

#include <cstdio>
#include <cstring>
#include <poll.h>
#include <systemd/sd-bus.h>

constexpr int FOLLOWED_MAX = 64;

struct Followed {
    char session[64]; // "" for a free record
    int users;
    int locked; // as session_locked says
    // The match holds this record's address as its callback data, so the record must stay in place
    // while it is followed.
    sd_bus_slot *match;
    char path[256];
};

static struct {
    sd_bus *bus;
    // Cleared as locked_changed begins, so a hint first read by locked_follow is not reported
    // there.
    bool changed;
    Followed followed[FOLLOWED_MAX];
} Locked;

static Followed *followed(const char *session)
{
    for (Followed &f : Locked.followed)
        if (f.session[0] && strcmp(f.session, session) == 0)
            return &f;
    return nullptr;
}

bool locked_open()
{
    if (Locked.bus)
        return true;
    if (sd_bus_open_system(&Locked.bus) < 0) {
        Locked.bus = nullptr;
        return false;
    }
    return true;
}

int locked_fd()
{
    return Locked.bus ? sd_bus_get_fd(Locked.bus) : -1;
}

int locked_events()
{
    int events = Locked.bus ? sd_bus_get_events(Locked.bus) : 0;
    return events > 0 ? events : POLLIN;
}

// Asked again whatever the signal held: a changed or an invalidated hint
// both end here, and one reading is the one truth.
static void read_hint(Followed &f)
{
    // An int and not a bool: sd-bus writes a 'b' value as an int.
    int locked = 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // A failed reading becomes -1, not 0, so going from unlocked to unknown counts as a change
    // too.
    int was = f.locked;
    if (sd_bus_get_property_trivial(Locked.bus, "org.freedesktop.login1", f.path,
                                    "org.freedesktop.login1.Session", "LockedHint", &error, 'b',
                                    &locked) < 0)
        f.locked = -1;
    else
        f.locked = locked ? 1 : 0;
    sd_bus_error_free(&error);
    if (f.locked != was)
        Locked.changed = true;
}

static int on_properties(sd_bus_message *, void *data, sd_bus_error *)
{
    read_hint(*(Followed *)data);
    return 0;
}

// logind names the session's object itself; an id need not be a path's
// element as it stands.
static bool find_path(const char *session, char *path, size_t size)
{
    sd_bus_message *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const char *found = nullptr;
    bool ok = sd_bus_call_method(Locked.bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", "GetSession", &error, &reply,
                                 "s", session) >= 0 &&
              sd_bus_message_read(reply, "o", &found) >= 0 && strlen(found) < size;
    // The path found lies inside the reply, so it is copied before the reply is released.
    if (ok)
        snprintf(path, size, "%s", found);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return ok;
}

void locked_follow(const char *session)
{
    if (Followed *f = followed(session)) {
        f->users++;
        return;
    }
    // The first free record is taken. With all 64 in use, or an id of 64 characters or more, the
    // session is not followed and session_locked says -1.
    Followed *f = nullptr;
    for (Followed &free_record : Locked.followed)
        if (!free_record.session[0] && !f)
            f = &free_record;
    if (!f || strlen(session) >= sizeof f->session)
        return;
    *f = {};
    snprintf(f->session, sizeof f->session, "%s", session);
    f->users = 1;
    f->locked = -1;
    if (!Locked.bus || !find_path(session, f->path, sizeof f->path))
        return;
    // The match first, then the reading: a change between the two is not
    // lost.
    sd_bus_match_signal(Locked.bus, &f->match, "org.freedesktop.login1", f->path,
                        "org.freedesktop.DBus.Properties", "PropertiesChanged", on_properties, f);
    read_hint(*f);
}

void locked_unfollow(const char *session)
{
    // Two follows make users 2: the first unfollow leaves 1 and keeps the match, the second
    // reaches 0 and frees the record.
    Followed *f = followed(session);
    if (!f || --f->users > 0)
        return;
    sd_bus_slot_unref(f->match);
    *f = {};
}

int session_locked(const char *session)
{
    const Followed *f = followed(session);
    return f ? f->locked : -1;
}

bool locked_changed()
{
    Locked.changed = false;
    if (!Locked.bus)
        return false;
    int processed;
    // One call handles at most one message, so this goes on until nothing is left (0) or the
    // connection fails (negative).
    while ((processed = sd_bus_process(Locked.bus, nullptr)) > 0) {
    }
    if (processed < 0) {
        // The bus is gone: no session can be known unlocked any more.
        for (Followed &f : Locked.followed) {
            // Slots go before the bus, as a slot holds a reference to its bus.
            f.match = sd_bus_slot_unref(f.match);
            if (f.session[0] && f.locked != -1) {
                f.locked = -1;
                Locked.changed = true;
            }
        }
        Locked.bus = sd_bus_unref(Locked.bus);
    }
    return Locked.changed;
}
