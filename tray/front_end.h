// The front end's thread: the single instance over the session bus, the tray
// icon and its menu, the device watch. GTK is used from this thread alone,
// and the engine only through engine/control.h.
#pragma once

// Hooks for the command line and start-up (frame/front_end.h).
void front_end_want_window();
void front_end_no_tray();
void front_end_engine_ready();
bool front_end_start_without_audio();

enum FrontEndStart {
    FRONT_END_PRIMARY,    // this process runs the engine; the front end waits for it
    FRONT_END_REMOTE,     // another instance runs in this session and was told
    FRONT_END_NO_DISPLAY, // no front end: run as clatterquill does
};
// Starts the thread and waits until it knows which of the three holds.
FrontEndStart front_end_start();
// After FRONT_END_REMOTE: the exit status the running instance answered.
int front_end_remote_status();

// A desktop notification where a notification server runs; nothing
// otherwise. Any thread, once front_end_start has answered FRONT_END_PRIMARY.
void front_end_notify(const char *summary, const char *body);
// Hooks of the kernel's input loop, called on its thread: the keyboards
// cannot be read (said in the window and a notification); SIGINT or SIGTERM
// (the run ends as Quit ends it).
void front_end_input_unreadable(const char *why);
void front_end_input_path(const char *text);
void front_end_end_requested();
// Saves what is pending and ends the program through the engine: Quit in
// the menu and the window (app.quit), and the end signals.
[[noreturn]] void front_end_quit();
