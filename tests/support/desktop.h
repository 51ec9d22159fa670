// A private desktop session for the tray build: a session bus of its own
// (which starts the accessibility bus on demand), an XEmbed tray host on a
// private X server, private HOME and XDG directories, and the driver that
// works the window through the accessibility tree. Free of GoogleTest, for
// the benchmarks' harnesses too.
#pragma once

#include "support/program.h"
#include "support/xserver.h"

#include <string>
#include <vector>

struct Desktop {
    std::string dir;         // HOME, and the XDG directories below it
    std::string bus_address; // DBUS_SESSION_BUS_ADDRESS
    ProgramRun bus{-1, "", ""}, tray_host{-1, "", ""}, notifications{-1, "", ""},
        sni_host{-1, "", ""}, focus_window{-1, "", ""}, sound_server{-1, "", ""};
};

// Starts the session bus in a process group of its own, so that what it
// starts on demand ends with it. False, with a message on standard error,
// when it does not come up.
bool desktop_start(Desktop &desktop, const std::string &dir, double timeout = 10);
// Environment changes for program_start: the bus, HOME, the XDG directories,
// GSettings in memory.
std::vector<std::string> desktop_env(const Desktop &desktop);
// The configuration directory that desktop_env names.
std::string desktop_config_dir(const Desktop &desktop);
// Starts trayer on the server and waits until its panel shows.
bool desktop_start_tray_host(Desktop &desktop, const XServer &server, double timeout = 10);
// Starts tests/notification_server.py, which writes each notification
// shown, "SUMMARY | BODY", as a line of the file; false when it did not
// take the bus name within timeout seconds.
bool desktop_start_notifications(Desktop &desktop, const std::string &log_path,
                                 double timeout = 10);
// Starts tests/sni_host.py as the StatusNotifier watcher and host, which
// writes "ready", then "registered ITEM" and "unregistered ITEM" as lines
// of the file; false when it did not take the watcher's name within timeout
// seconds.
bool desktop_start_sni_host(Desktop &desktop, const std::string &log_path, double timeout = 10);
// Runs tests/sni_host.py with the words, which read and work the item
// registered with that watcher (see that script); status 0 when every
// command was done.
ProgramResult desktop_sni(const Desktop &desktop, const std::vector<std::string> &words,
                          double timeout = 30);
// Starts tests/focus_window.py on the server: a window of class "Cqfocus"
// with a plain and a password entry. Its X window id into *window ("0x..."),
// or false when it did not show within timeout seconds.
bool desktop_start_focus_window(Desktop &desktop, const XServer &server,
                                const std::string &log_path, std::string *window,
                                double timeout = 10);
// Starts a private PulseAudio server, its socket in the desktop's runtime
// directory, with one null sink "desktop" (a monitor "desktop.monitor" to
// record what plays); false when it did not answer within timeout seconds.
bool desktop_start_sound_server(Desktop &desktop, double timeout = 10);
// Records what the null sink plays into a WAV file, 16-bit stereo, from now
// until desktop_stop_recording.
ProgramRun desktop_record_sound_server(const Desktop &desktop, const std::string &wav);
void desktop_stop_recording(ProgramRun &recording);
// Ends the tray host, the notification server, the StatusNotifier host, the
// focus window, the sound server, the bus and everything the bus started.
void desktop_stop(Desktop &desktop);

// Runs tests/tray_drive.py with the words (see that script); status 0 when
// every command was done.
ProgramResult desktop_drive(const Desktop &desktop, const XServer &server,
                            const std::vector<std::string> &words, double timeout = 40);
// The same, started in the background.
ProgramRun desktop_drive_start(const Desktop &desktop, const XServer &server,
                               const std::vector<std::string> &words);

// Where the tray icon sits on the screen once the host has embedded it
// (from xwininfo -tree): false when no icon is embedded within timeout.
bool desktop_find_tray_icon(const XServer &server, int *x, int *y, double timeout = 10);
