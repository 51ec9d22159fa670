// The front end's thread: the single instance over the session bus, the tray
// icon and its menu, the device watch. GTK is used from this thread alone,
// and the engine only through engine/control.h.
#pragma once

// Hooks for the command line and start-up (frame/front_end.h).
void front_end_want_window();
void front_end_no_tray();
void front_end_engine_ready();

enum FrontEndStart {
    FRONT_END_PRIMARY,    // this process runs the engine; the front end waits for it
    FRONT_END_REMOTE,     // another instance runs in this session and was told
    FRONT_END_NO_DISPLAY, // no front end: run as clatterquill does
};
// Starts the thread and waits until it knows which of the three holds.
FrontEndStart front_end_start();

// Mute from the menu or the window: the engine, the icon, both controls.
void front_end_set_mute(int muted);
// Saves what is pending and ends the program through the engine.
[[noreturn]] void front_end_quit();
