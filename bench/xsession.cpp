/*
 * Runs a private Xvfb as a child process and injects key and button events into it. Starting forks
 * the server, reads the display number it picked from a pipe, connects, checks for XTest and shows
 * a focused window. A failure on the way goes through xsession_stop, which copes with a half-built
 * session.
 */
#include "xsession.h"

#include "bench_support.h"

#include <X11/extensions/XTest.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

// Collects text until a newline, since the number may come in pieces: "9" and then "9\n" must give
// 99, not 9. Returns -1 on timeout, end of file or a read error.
static int read_display_number(int fd, double timeout)
{
    char text[32];
    size_t length = 0;
    double deadline = bench_now() + timeout;
    while (length < sizeof text - 1 && bench_now() < deadline) {
        struct pollfd ready = {fd, POLLIN, 0};
        // Waits in slices of 100 ms so that the deadline is checked even when nothing arrives.
        if (poll(&ready, 1, 100) <= 0)
            continue;
        ssize_t got = read(fd, text + length, sizeof text - 1 - length);
        if (got <= 0)
            return -1;
        length += (size_t)got;
        text[length] = '\0';
        if (text[length - 1] == '\n')
            return atoi(text);
    }
    return -1;
}

static bool show_window(XSession &session)
{
    Display *display = session.display;
    int screen = DefaultScreen(display);
    session.window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 64, 64, 0,
                                         BlackPixel(display, screen), WhitePixel(display, screen));
    XSelectInput(display, session.window, KeyPressMask | KeyReleaseMask | ExposureMask);
    XMapRaised(display, session.window);
    XSync(display, False);
    // Only a viewable window can take the focus, otherwise the server answers with BadMatch, so
    // the mapping comes first.
    XSetInputFocus(display, session.window, RevertToParent, CurrentTime);
    XSync(display, False);
    xsession_drain(session);
    return true;
}

bool xsession_start(XSession &session, double timeout)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return false;
    session.pid = fork();
    if (session.pid == 0) {
        close(pipe_fds[0]);
        char fd_text[16];
        snprintf(fd_text, sizeof fd_text, "%d", pipe_fds[1]);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", fd_text, "-nolisten", "tcp", "-screen", "0",
               "320x240x24", (char *)nullptr);
        // Reached only if Xvfb could not be executed. The pipe then closes and the parent reads
        // end of file.
        _exit(127);
    }
    // With the parent's write end open, a dead child would never show as end of file, and the read
    // would last until the timeout.
    close(pipe_fds[1]);
    int number = read_display_number(pipe_fds[0], timeout);
    close(pipe_fds[0]);
    if (number < 0) {
        xsession_stop(session);
        return false;
    }
    session.display_name = ":" + std::to_string(number);
    session.display = XOpenDisplay(session.display_name.c_str());
    int event_base, error_base, major, minor;
    if (!session.display ||
        !XTestQueryExtension(session.display, &event_base, &error_base, &major, &minor)) {
        xsession_stop(session);
        return false;
    }
    return show_window(session);
}

void xsession_stop(XSession &session)
{
    if (session.display) {
        XCloseDisplay(session.display);
        session.display = nullptr;
    }
    if (session.pid > 0) {
        kill(session.pid, SIGTERM);
        int status;
        // Gives the server up to 200 x 10 ms, 2 seconds, to exit. If it was reaped here, the next
        // waitpid returns -1 rather than 0 and SIGKILL is skipped.
        for (int i = 0; i < 200 && waitpid(session.pid, &status, WNOHANG) == 0; i++)
            usleep(10000);
        if (waitpid(session.pid, &status, WNOHANG) == 0) {
            kill(session.pid, SIGKILL);
            waitpid(session.pid, &status, 0);
        }
        session.pid = -1;
    }
}

double xsession_key(XSession &session, int keycode, bool press)
{
    double at = bench_now();
    XTestFakeKeyEvent(session.display, (unsigned)keycode, press, CurrentTime);
    XSync(session.display, False);
    return at;
}

double xsession_button(XSession &session, int button, bool press)
{
    double at = bench_now();
    XTestFakeButtonEvent(session.display, (unsigned)button, press, CurrentTime);
    XSync(session.display, False);
    return at;
}

void xsession_drain(XSession &session)
{
    XEvent event;
    while (XPending(session.display))
        XNextEvent(session.display, &event);
}
