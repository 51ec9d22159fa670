#include "inputd/locks.h"

#include "capture/logind.h"

#include <cstdio>
#include <cstring>
#include <poll.h>

constexpr int FOLLOWED_MAX = 64;

struct Followed {
    char session[64]; // "" for a free record
    int clients;
    LogindSession logind; // stays in place while it is followed
};

static struct {
    sd_bus *bus;
    bool changed;
    Followed followed[FOLLOWED_MAX];
} Locks;

static Followed *followed(const char *session)
{
    for (Followed &f : Locks.followed)
        if (f.session[0] && strcmp(f.session, session) == 0)
            return &f;
    return nullptr;
}

bool locks_open()
{
    if (sd_bus_open_system(&Locks.bus) < 0)
        Locks.bus = nullptr;
    return Locks.bus != nullptr;
}

int locks_fd()
{
    return Locks.bus ? sd_bus_get_fd(Locks.bus) : -1;
}

short locks_events()
{
    int events = Locks.bus ? sd_bus_get_events(Locks.bus) : 0;
    return events > 0 ? (short)events : (short)POLLIN;
}

static void on_changed(LogindSession *, void *)
{
    Locks.changed = true;
}

void locks_follow(const char *session)
{
    if (Followed *f = followed(session)) {
        f->clients++;
        return;
    }
    for (Followed &f : Locks.followed) {
        if (f.session[0])
            continue;
        if (strlen(session) >= sizeof f.session)
            return;
        snprintf(f.session, sizeof f.session, "%s", session);
        f.clients = 1;
        // Not followed, its state stays unknown: silent.
        if (Locks.bus)
            logind_follow(&f.logind, Locks.bus, session, on_changed, nullptr);
        return;
    }
}

void locks_unfollow(const char *session)
{
    Followed *f = followed(session);
    if (!f || --f->clients > 0)
        return;
    logind_unfollow(&f->logind);
    *f = {};
}

int session_locked(const char *session)
{
    const Followed *f = followed(session);
    if (!Locks.bus || !f || f->logind.error || !f->logind.path[0])
        return -1;
    if (!f->logind.known)
        return LOCK_ASKING;
    return f->logind.locked ? 1 : 0;
}

bool locks_changed()
{
    Locks.changed = false;
    if (!Locks.bus)
        return false;
    int processed;
    while ((processed = sd_bus_process(Locks.bus, nullptr)) > 0) {
    }
    if (processed < 0) {
        // The bus is gone: no session can be known unlocked any more.
        fprintf(stderr, "clatterquill-inputd: the system bus went away: every session counts as "
                        "locked\n");
        for (Followed &f : Locks.followed)
            logind_unfollow(&f.logind);
        Locks.bus = sd_bus_flush_close_unref(Locks.bus);
        Locks.changed = true;
    }
    return Locks.changed;
}
