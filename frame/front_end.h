// Hooks through which a front end built into the program (the tray build)
// joins the command line and the start-up. All null in clatterquill, which
// has no window.
#pragma once

struct FrontEndHooks {
    void (*preferences)();  // --preferences; null: answer that there is no window
    void (*no_tray)();      // --no-tray
    void (*engine_ready)(); // audio is open; the capture loop starts next
    // Audio did not open at start-up: true to go on without sound (the
    // front end opens a device once one works); null or false ends with 1.
    bool (*start_without_audio)();
    // The kernel's input devices cannot be read (why: one line, without a
    // newline). Set, the input back end goes on waiting for devices instead
    // of ending the run.
    void (*input_unreadable)(const char *why);
    // SIGINT or SIGTERM reached the kernel's input loop (which blocks them
    // in every thread). Set, the front end ends the run as its Quit does;
    // null, the loop ends and start-up's teardown follows.
    void (*end_requested)();
    // The kernel's input now comes another way, or stopped coming (a line:
    // kernel_path_text, or what happened); called on the input's thread.
    void (*input_path)(const char *text);
};
extern struct FrontEndHooks FrontEndHooks;
