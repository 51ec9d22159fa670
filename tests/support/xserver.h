// A private X server for tests and the benchmarks' harnesses: Xvfb on a
// display of its own choosing, a small focused window, and key and button
// events injected through XTest. Free of GoogleTest: failures come back as
// results, with a message on standard error, and the callers assert.
#pragma once

#include <string>
#include <sys/types.h>

// Xlib itself stays out of this header: its macros (None, Bool, Status)
// break GoogleTest when included before it.
typedef struct _XDisplay Display;

struct XServer {
    pid_t pid = -1;
    std::string display_name;   // ":N", for DISPLAY
    Display *display = nullptr; // the test's own connection
    unsigned long window = 0;   // mapped, focused, selects key events
    int unsynced = 0;           // injected events since the last XSync
};

// Starts Xvfb with -displayfd, so parallel tests never race for a display
// number, connects to it and maps the focused window. False (with a message
// on standard error) when the server does not come up within timeout
// seconds.
bool xserver_start(XServer &server, double timeout = 15);
// Closes the test's connection and kills the server; waits for it to end.
// Safe on a server that never started or is already stopped.
void xserver_stop(XServer &server);
// "DISPLAY=:N", for program_start.
std::string xserver_display_env(const XServer &server);

// Injects one event through XTest; every few dozen events the connection is
// synced, since a bare Xvfb holds recorded events until it flushes output.
void xserver_key(XServer &server, int keycode, bool press);
void xserver_button(XServer &server, int button, bool press);
// A press and its release.
void xserver_tap_key(XServer &server, int keycode);
void xserver_tap_button(XServer &server, int button);
// XSync, and drops the events the window received.
void xserver_sync(XServer &server);
// Press, hold for the given seconds (synced all the while, so that
// auto-repeats reach the recording), release, then wait pause seconds.
void xserver_hold_key(XServer &server, int keycode, double seconds, double pause);
void xserver_hold_button(XServer &server, int button, double seconds, double pause);

// Taps keycode every tenth of a second until the file (a program's
// standard error) holds text, that is until the program records; pick a key
// whose tap the test does not mind. False after timeout seconds.
bool xserver_wait_recording(XServer &server, const std::string &stderr_path,
                            const std::string &text, int keycode, double timeout = 15);
