/*
 * Runs Xvfb as a child process and feeds it key and button events over one Xlib connection.
 * Starting goes from the fork to the display number read from a pipe, the connection, the XTEST
 * check and the window; a failure after the fork goes through xserver_stop, which also takes a
 * half-started server. Taps and holds come down to xserver_key or xserver_button, which count into
 * the XServer's unsynced field until a sync resets it. Without a display these two inject nothing,
 * so xserver_start has to succeed first.
 */
#include "support/xserver.h"

#include "support/program.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// Often enough that Xvfb never holds back a burst of recorded events.
constexpr int SYNC_EVERY = 24;

[[noreturn]] static void exec_xvfb(int displayfd)
{
    // The setting outlasts the exec, and the signal comes when the thread that forked ends, so
    // that thread has to live as long as the server.
    prctl(PR_SET_PDEATHSIG, SIGTERM); // never outlive a crashed test
    int none = open("/dev/null", O_RDWR);
    dup2(none, 0);
    dup2(none, 1);
    dup2(none, 2);
    std::string fd = std::to_string(displayfd);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset",
           "-screen", "0", "320x240x24", (char *)nullptr);
    // Reached only when the exec fails; _exit leaves the parent's exit handlers and its buffered
    // output alone.
    _exit(127);
}

// Xvfb writes its display number and a newline once it accepts clients.
static bool read_display_number(int fd, double timeout, std::string *number)
{
    double deadline = monotonic_seconds() + timeout;
    while (monotonic_seconds() < deadline) {
        struct pollfd ready = {fd, POLLIN, 0};
        // Rounded up: with 0.4 ms left the cast gives 0, and poll would spin instead of waiting 1
        // ms.
        int wait_ms = (int)((deadline - monotonic_seconds()) * 1000) + 1;
        int n = poll(&ready, 1, wait_ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        char c;
        ssize_t got = read(fd, &c, 1);
        if (got <= 0)
            return false; // the server died
        if (c == '\n')
            return !number->empty();
        *number += c;
    }
    return false;
}

// A failed connection is tried again after 100 ms, so giving up takes at least five seconds.
static Display *connect_display(const std::string &name)
{
    for (int attempt = 0; attempt < 50; attempt++) {
        if (Display *display = XOpenDisplay(name.c_str()))
            return display;
        usleep(100000);
    }
    return nullptr;
}

static void map_focused_window(XServer &server)
{
    Display *display = server.display;
    Window root = DefaultRootWindow(display);
    server.window = XCreateSimpleWindow(display, root, 0, 0, 64, 64, 0, 0, 0);
    XSelectInput(display, server.window,
                 KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask);
    XMapRaised(display, server.window);
    XSync(display, False); // viewable before it may take the focus
    XSetInputFocus(display, server.window, RevertToParent, CurrentTime);
    XSync(display, False);
}

bool xserver_start(XServer &server, double timeout)
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        fprintf(stderr, "xserver_start: pipe2: %s\n", strerror(errno));
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int displayfd = dup(pipe_fds[1]); // the duplicate survives exec
        exec_xvfb(displayfd);
    }
    // With the parent's write end open, the read would never see end of file when Xvfb dies or
    // fails to exec, and the start would wait out its whole timeout.
    close(pipe_fds[1]);
    server.pid = pid;
    std::string number;
    // After a failed fork pid is -1: nothing is read, and xserver_stop finds no process to kill.
    bool up = pid > 0 && read_display_number(pipe_fds[0], timeout, &number);
    close(pipe_fds[0]);
    if (!up) {
        fprintf(stderr, "xserver_start: Xvfb did not report a display within %g s\n", timeout);
        xserver_stop(server);
        return false;
    }
    server.display_name = ":" + number;
    server.display = connect_display(server.display_name);
    if (!server.display) {
        fprintf(stderr, "xserver_start: cannot connect to Xvfb on %s\n",
                server.display_name.c_str());
        xserver_stop(server);
        return false;
    }
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(server.display, &event_base, &error_base, &major, &minor)) {
        fprintf(stderr, "xserver_start: Xvfb offers no XTEST\n");
        xserver_stop(server);
        return false;
    }
    map_focused_window(server);
    return true;
}

void xserver_stop(XServer &server)
{
    // Closed while the server still runs: by default Xlib ends the whole process when it finds its
    // connection broken.
    if (server.display) {
        XCloseDisplay(server.display);
        server.display = nullptr;
        server.window = 0;
    }
    if (server.pid <= 0)
        return;
    kill(server.pid, SIGTERM);
    double deadline = monotonic_seconds() + 5;
    int status;
    // 0 means still running. After five seconds SIGKILL follows, and the blocking waitpid then
    // reaps the child so that no zombie stays.
    while (waitpid(server.pid, &status, WNOHANG) == 0) {
        if (monotonic_seconds() > deadline) {
            kill(server.pid, SIGKILL);
            waitpid(server.pid, &status, 0);
            break;
        }
        usleep(5000);
    }
    server.pid = -1;
}

std::string xserver_display_env(const XServer &server)
{
    return "DISPLAY=" + server.display_name;
}

void xserver_sync(XServer &server)
{
    if (!server.display)
        return;
    XSync(server.display, False);
    while (XPending(server.display)) {
        XEvent event;
        XNextEvent(server.display, &event);
    }
    server.unsynced = 0;
}

// The flush sends each event at once; every 24th also waits for the server's answer, so twelve
// taps in a row make one sync.
static void count_injected(XServer &server)
{
    XFlush(server.display);
    if (++server.unsynced >= SYNC_EVERY)
        xserver_sync(server);
}

void xserver_key(XServer &server, int keycode, bool press)
{
    if (!server.display)
        return;
    // The last argument is a delay in milliseconds; CurrentTime is 0, which here means none.
    XTestFakeKeyEvent(server.display, (unsigned)keycode, press, CurrentTime);
    count_injected(server);
}

void xserver_button(XServer &server, int button, bool press)
{
    if (!server.display)
        return;
    XTestFakeButtonEvent(server.display, (unsigned)button, press, CurrentTime);
    count_injected(server);
}

void xserver_tap_key(XServer &server, int keycode)
{
    xserver_key(server, keycode, true);
    xserver_key(server, keycode, false);
}

void xserver_tap_button(XServer &server, int button)
{
    xserver_button(server, button, true);
    xserver_button(server, button, false);
}

// Synced every tenth of a second: a bare Xvfb passes recorded events on,
// the auto-repeats of a held key among them, only when it flushes output.
static void hold_synced(XServer &server, double seconds)
{
    double end = monotonic_seconds() + seconds;
    for (;;) {
        // Synced before the time check, so the last sync falls at the end of the hold: 0.25 s
        // syncs at about 0, 0.1, 0.2 and 0.25.
        xserver_sync(server);
        double left = end - monotonic_seconds();
        if (left <= 0)
            return;
        usleep((useconds_t)(std::min(left, 0.1) * 1e6));
    }
}

static void hold(XServer &server, void (*inject)(XServer &, int, bool), int code, double seconds,
                 double pause)
{
    inject(server, code, true);
    hold_synced(server, seconds);
    inject(server, code, false);
    // Synced before the pause, so that the pause counts from a release the server has processed.
    xserver_sync(server);
    usleep((useconds_t)(pause * 1e6));
}

void xserver_hold_key(XServer &server, int keycode, double seconds, double pause)
{
    hold(server, xserver_key, keycode, seconds, pause);
}

void xserver_hold_button(XServer &server, int button, double seconds, double pause)
{
    hold(server, xserver_button, button, seconds, pause);
}

bool xserver_wait_recording(XServer &server, const std::string &stderr_path,
                            const std::string &text, int keycode, double timeout)
{
    double deadline = monotonic_seconds() + timeout;
    // The time is checked last, so even a timeout of 0 gives one tap and one look at the file.
    do {
        xserver_tap_key(server, keycode);
        xserver_sync(server);
        if (wait_for_text(stderr_path, text, 0.1))
            return true;
    } while (monotonic_seconds() < deadline);
    return false;
}
