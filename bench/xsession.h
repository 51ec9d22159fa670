// A private Xvfb for the harnesses, with a mapped, focused window that takes
// the key events (a bare Xvfb holds recorded events until it flushes output
// to some client), and events injected through XTest.
#pragma once

#include <X11/Xlib.h>
#include <string>
#include <sys/types.h>

struct XSession {
    pid_t pid = -1;
    std::string display_name; // ":N"
    Display *display = nullptr;
    Window window = 0;
};

bool xsession_start(XSession &session, double timeout);
void xsession_stop(XSession &session);
// Injects the event and syncs; returns the CLOCK_MONOTONIC time taken just
// before the request was made.
double xsession_key(XSession &session, int keycode, bool press);
double xsession_button(XSession &session, int button, bool press);
// Drops the events the window has received.
void xsession_drain(XSession &session);
