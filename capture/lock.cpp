#include "capture/lock.h"

#include "capture/logind.h"
#include "frame/options.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <systemd/sd-bus.h>

// The screen savers' names on the session bus, and their objects.
struct ScreenSaver {
    const char *name, *path;
};
constexpr ScreenSaver SCREEN_SAVERS[] = {
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"},
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
};
constexpr int SAVERS = sizeof SCREEN_SAVERS / sizeof SCREEN_SAVERS[0];

static struct {
    sd_bus *system, *user; // null when left out or lost
    LogindSession logind;
    // What each source said last: kept when its bus is lost, so that a bus
    // that goes away while the screen is locked does not unlock it.
    bool logind_locked;
    bool saver_active[SAVERS];
    // The sum of them, as last said: read by the thread that hears the
    // keys where the buses are followed on a thread of their own.
    std::atomic<bool> locked;
} Lock;

static const char *lock_source()
{
    if (Lock.logind_locked)
        return "logind";
    for (int i = 0; i < SAVERS; i++)
        if (Lock.saver_active[i])
            return SCREEN_SAVERS[i].name;
    return nullptr;
}

// --- logind ------------------------------------------------------------------

static void on_logind_changed(LogindSession *session, void *)
{
    if (session->error < 0)
        debug_log("logind does not answer for the session: %s", strerror(-session->error));
    Lock.logind_locked = session->known && session->locked;
}

// --- The screen savers ---------------------------------------------------------

static int saver_index(sd_bus_message *message)
{
    const char *interface = sd_bus_message_get_interface(message);
    for (int i = 0; i < SAVERS; i++)
        if (interface && strcmp(interface, SCREEN_SAVERS[i].name) == 0)
            return i;
    return -1;
}

static int on_active_changed(sd_bus_message *signal, void *, sd_bus_error *)
{
    int i = saver_index(signal), active;
    if (i >= 0 && sd_bus_message_read(signal, "b", &active) > 0)
        Lock.saver_active[i] = active;
    return 0;
}

static int on_get_active(sd_bus_message *reply, void *data, sd_bus_error *)
{
    int i = (int)(intptr_t)data, active;
    // An error most often says that no such screen saver runs.
    if (!sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_read(reply, "b", &active) > 0)
        Lock.saver_active[i] = active;
    return 0;
}

// A screen saver that left the bus says no more: it is no longer active.
static int on_owner_changed(sd_bus_message *signal, void *, sd_bus_error *)
{
    const char *name, *old_owner, *new_owner;
    if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) < 0 || *new_owner)
        return 0;
    for (int i = 0; i < SAVERS; i++)
        if (strcmp(name, SCREEN_SAVERS[i].name) == 0)
            Lock.saver_active[i] = false;
    return 0;
}

static int follow_saver(sd_bus *bus, int i)
{
    const ScreenSaver &saver = SCREEN_SAVERS[i];
    char owner_match[256];
    snprintf(owner_match, sizeof owner_match,
             "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
             "member='NameOwnerChanged',arg0='%s'",
             saver.name);
    int r = sd_bus_match_signal_async(bus, nullptr, saver.name, nullptr, saver.name,
                                      "ActiveChanged", on_active_changed, nullptr, nullptr);
    if (r >= 0)
        r = sd_bus_add_match_async(bus, nullptr, owner_match, on_owner_changed, nullptr, nullptr);
    // Asked without starting a screen saver that is not running.
    sd_bus_message *ask = nullptr;
    if (r >= 0)
        r = sd_bus_message_new_method_call(bus, &ask, saver.name, saver.path, saver.name,
                                           "GetActive");
    if (r >= 0)
        r = sd_bus_message_set_auto_start(ask, 0);
    if (r >= 0)
        r = sd_bus_call_async(bus, nullptr, ask, on_get_active, (void *)(intptr_t)i, 0);
    sd_bus_message_unref(ask);
    return r;
}

// --- The buses -----------------------------------------------------------------

static sd_bus *open_bus(int (*open)(sd_bus **), const char *what)
{
    sd_bus *bus = nullptr;
    int r = open(&bus);
    if (r < 0) {
        debug_log("No %s bus (%s): the screen lock is not followed there", what, strerror(-r));
        return nullptr;
    }
    return bus;
}

void lock_watch_open(const char *session)
{
    if (session)
        Lock.system = open_bus(sd_bus_open_system, "system");
    if (Lock.system) {
        int r = logind_follow(&Lock.logind, Lock.system, session, on_logind_changed, nullptr);
        if (r < 0) {
            debug_log("Cannot follow session %s on the system bus: %s", session, strerror(-r));
            Lock.system = sd_bus_flush_close_unref(Lock.system);
        }
    }
    Lock.user = open_bus(sd_bus_open_user, "session");
    for (int i = 0; Lock.user && i < SAVERS; i++) {
        int r = follow_saver(Lock.user, i);
        if (r < 0) {
            debug_log("Cannot follow the screen savers on the session bus: %s", strerror(-r));
            Lock.user = sd_bus_flush_close_unref(Lock.user);
        }
    }
}

static void fill(pollfd &entry, sd_bus *bus)
{
    entry = {-1, 0, 0};
    if (!bus)
        return;
    int events = sd_bus_get_events(bus);
    entry.fd = sd_bus_get_fd(bus);
    entry.events = (short)(events > 0 ? events : POLLIN);
}

void lock_watch_poll(pollfd fds[LOCK_WATCH_FDS])
{
    fill(fds[0], Lock.system);
    fill(fds[1], Lock.user);
}

// Takes every message the bus holds; a bus that was lost is closed.
static void dispatch(sd_bus **bus, const char *what)
{
    if (!*bus)
        return;
    int r;
    while ((r = sd_bus_process(*bus, nullptr)) > 0)
        continue;
    if (r < 0) {
        debug_log("The %s bus went away (%s): the screen lock stays as it last was", what,
                  strerror(-r));
        if (*bus == Lock.system)
            logind_unfollow(&Lock.logind);
        *bus = sd_bus_flush_close_unref(*bus);
    }
}

bool lock_watch_dispatch()
{
    dispatch(&Lock.system, "system");
    dispatch(&Lock.user, "session");
    const char *source = lock_source();
    bool locked = source != nullptr;
    if (locked == Lock.locked)
        return false;
    Lock.locked = locked;
    if (locked)
        debug_log("The screen is locked, as %s says: silent until it is unlocked", source);
    else
        debug_log("The screen is unlocked: listening");
    return true;
}

bool lock_watch_locked()
{
    return Lock.locked;
}
