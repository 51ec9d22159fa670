// clatterquill-tray: the program with an icon in the system tray and a
// preferences window, on a thread of its own beside the capture.
#include "capture/capture.h"
#include "frame/cmdline.h"
#include "frame/front_end.h"
#include "frame/openal_settings.h"
#include "frame/startup.h"
#include "tray/front_end.h"
#include "tray/settings.h"
#include "tray/sound_server.h"

#include <X11/Xlib.h>
#include <cstdlib>

int main(int argc, char **argv)
{
    // The capture and the window each have a display connection of their
    // own, on their own thread; Xlib's process-wide state needs its locks.
    XInitThreads();
    sound_server_note_start(argv); // before OpenAL is first used
    // The window and the icon draw without OpenGL; left to itself GTK loads
    // Mesa, which costs 50 MB of resident memory and nothing else. A value
    // the user set stays.
    setenv("GDK_GL", "disable", 0);
    FrontEndHooks = {front_end_want_window, front_end_no_tray, front_end_engine_ready,
                     front_end_start_without_audio, front_end_input_unreadable,
                     front_end_end_requested, front_end_input_path};
    openal_settings_choose(); // before the listings or start-up ask OpenAL
    cmdline_parse(argc, argv);
    sound_server_quiet_retries();
    capture_prepare(); // before any thread starts
    switch (front_end_start()) {
    case FRONT_END_REMOTE:
        return front_end_remote_status(); // the instance of this session took the request
    case FRONT_END_PRIMARY:
        settings_load_and_apply(false);
        break;
    case FRONT_END_NO_DISPLAY:
        // As clatterquill: it ends where the input cannot be read, and a
        // signal ends its loop, with no window to tell or to save.
        FrontEndHooks.input_unreadable = nullptr;
        FrontEndHooks.end_requested = nullptr;
        settings_load_and_apply(true); // then it finds no display, or reads the kernel's devices
        break;
    }
    return frame_run();
}
