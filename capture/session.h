// The user's own logind session: the kernel back end plays only while it is
// the active one, so that nothing typed in another user's session, or at
// the greeter, is ever heard.
#pragma once

#include <sys/types.h>

struct SessionWatch {
    char *id;       // the session, null outside any (a plain root shell, a test)
    void *monitor;  // sd_login_monitor, null outside any session
    int fd;         // to poll; -1 outside any session
};

// The session of the process pid (0: this one) of the user uid: its own
// (for a process of another user in it, only this process's), else the
// named one (XDG_SESSION_ID) when it is the user's, else the user's
// graphical one (a program started by the user's service manager belongs to
// no session itself). Null when none; free() it.
char *session_of(pid_t pid, uid_t uid, const char *named);
// This process's session, as session_of finds it; null outside any.
char *session_find();
// Finds the session, and watches logind's records of it.
SessionWatch session_watch_open();
// Whether the session is active; true outside any session.
bool session_active(const SessionWatch &watch);
// After fd was readable: takes the change in, so that fd blocks again.
void session_changed(SessionWatch &watch);
