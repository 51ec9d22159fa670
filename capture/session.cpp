/*
 * Asks systemd's login library which session a process belongs to and whether it is active. The
 * watch holds that session's id and a monitor to poll; session_active asks again on each call, so
 * no cached state can go stale.
 */
#include "capture/session.h"

#include <cstdlib>
#include <cstring>
#include <systemd/sd-login.h>
#include <unistd.h>

char *session_of(pid_t pid, uid_t uid, const char *named)
{
    char *id = nullptr;
    uid_t owner;
    if (sd_pid_get_session(pid, &id) >= 0) {
        if (pid == 0 || (sd_session_get_uid(id, &owner) >= 0 && owner == uid))
            return id;
        // Another user's session ends the search: neither the name nor the graphical session is
        // tried.
        free(id);
        return nullptr;
    }
    if (named && *named && sd_session_get_uid(named, &owner) >= 0 && owner == uid)
        return strdup(named);
    if (sd_uid_get_display(uid, &id) >= 0)
        return id;
    return nullptr;
}

char *session_find()
{
    return session_of(0, getuid(), getenv("XDG_SESSION_ID"));
}

SessionWatch session_watch_open()
{
    SessionWatch watch = {session_find(), nullptr, -1};
    if (!watch.id)
        return watch;
    sd_login_monitor *monitor = nullptr;
    // If this fails, the id stays and fd remains -1, so session_active still works but nothing
    // wakes a poller.
    if (sd_login_monitor_new("session", &monitor) >= 0) {
        watch.monitor = monitor;
        watch.fd = sd_login_monitor_get_fd(monitor);
    }
    return watch;
}

bool session_active(const SessionWatch &watch)
{
    if (!watch.id)
        return true;
    // A session that has ended, or that logind no longer answers for, is not
    // the user's active one.
    return sd_session_is_active(watch.id) > 0;
}

void session_changed(SessionWatch &watch)
{
    if (watch.monitor)
        sd_login_monitor_flush((sd_login_monitor *)watch.monitor);
}
