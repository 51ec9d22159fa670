#include "inputd/inputd.h"

#include "inputd/locks.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>

static struct {
    int listen_fd, signal_fd;
    sd_login_monitor *sessions;
} Main;

static bool start()
{
    if (sd_listen_fds(1) != 1) {
        fprintf(stderr, "clatterquill-inputd: started without its socket: it runs socket-activated "
                        "(clatterquill-input.socket)\n");
        return false;
    }
    Main.listen_fd = SD_LISTEN_FDS_START;
    fcntl(Main.listen_fd, F_SETFL, fcntl(Main.listen_fd, F_GETFL) | O_NONBLOCK);
    clients_start();
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    Main.signal_fd = signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sd_login_monitor_new("session", &Main.sessions) < 0) {
        fprintf(stderr, "clatterquill-inputd: cannot follow logind's sessions\n");
        return false;
    }
    // Without the bus no session is known unlocked: clients are accepted
    // and told they are silent.
    if (!locks_open())
        fprintf(stderr, "clatterquill-inputd: cannot reach logind on the system bus: every "
                        "session counts as locked\n");
    return true;
}

// What the loop waits on, only what is there: every turn of a key passes
// through poll, and a short list costs it less.
enum Watch : uint8_t { LISTEN, SIGNALS, SESSIONS, BUS, SEAT, CLIENT, PROCESS };
constexpr int WATCHED_MAX = 4 + SEATS_MAX + 2 * CLIENTS_MAX;

static struct {
    int count;
    pollfd fds[WATCHED_MAX];
    Watch what[WATCHED_MAX];
    int index[WATCHED_MAX]; // of the seat or the client
} Loop;

static void watch(int fd, short events, Watch what, int index = 0)
{
    if (fd < 0)
        return;
    Loop.fds[Loop.count] = {fd, events, 0};
    Loop.what[Loop.count] = what;
    Loop.index[Loop.count++] = index;
}

static void watch_all()
{
    Loop.count = 0;
    watch(Main.listen_fd, POLLIN, LISTEN);
    watch(Main.signal_fd, POLLIN, SIGNALS);
    watch(sd_login_monitor_get_fd(Main.sessions), POLLIN, SESSIONS);
    watch(locks_fd(), locks_events(), BUS);
    for (int i = 0; i < SEATS_MAX; i++)
        if (const Seat *seat = seat_at(i))
            watch(libinput_get_fd(seat->input), POLLIN, SEAT, i);
    for (int i = 0; i < CLIENTS_MAX; i++) {
        watch(client_fd(i), client_events(i), CLIENT, i);
        watch(client_pidfd(i), POLLIN, PROCESS, i);
    }
}

// The revents of the first watched entry of that kind (and index).
static short ready(Watch what, int index = 0)
{
    for (int i = 0; i < Loop.count; i++)
        if (Loop.what[i] == what && Loop.index[i] == index)
            return Loop.fds[i].revents;
    return 0;
}

int main()
{
    if (!start())
        return 1;
    for (;;) {
        seats_release();
        watch_all();
        if (poll(Loop.fds, Loop.count, -1) < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "clatterquill-inputd: %s\n", strerror(errno));
            return 1;
        }
        if (ready(SIGNALS))
            return 0;
        // The devices first: what was typed before a lock or a switch that
        // arrives in the same turn is told under the state it was typed in.
        for (int i = 0; i < Loop.count; i++)
            if (Loop.what[i] == SEAT && Loop.fds[i].revents)
                if (Seat *seat = seat_at(Loop.index[i]))
                    seat_drain(*seat);
        bool changed = false;
        if (ready(SESSIONS)) {
            sd_login_monitor_flush(Main.sessions);
            changed = true;
        }
        if (ready(BUS) && locks_changed())
            changed = true;
        if (changed)
            clients_follow();
        for (int i = 0; i < Loop.count; i++)
            if (Loop.what[i] == CLIENT && (Loop.fds[i].revents || ready(PROCESS, Loop.index[i])))
                client_turn(Loop.index[i], Loop.fds[i].fd, Loop.fds[i].revents,
                            ready(PROCESS, Loop.index[i]) != 0);
        if (ready(LISTEN))
            client_accept(Main.listen_fd);
    }
}
