// Hooks through which a front end built into the program (the tray build)
// joins the command line and the start-up. All null in clatterquill, which
// has no window.
#pragma once

struct FrontEndHooks {
    void (*preferences)();  // --preferences; null: answer that there is no window
    void (*no_tray)();      // --no-tray
    void (*engine_ready)(); // audio is open; the capture loop starts next
    // The kernel's input devices cannot be read (why: one line, without a
    // newline). Set, the input back end goes on waiting for devices instead
    // of ending the run.
    void (*input_unreadable)(const char *why);
};
extern struct FrontEndHooks FrontEndHooks;
