#include "capture/record.h"

#include "capture/lock.h"
#include "capture/session.h"
#include "engine/clips.h"
#include "engine/play.h"
#include "frame/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>

static bool is_wheel(int button)
{
    return button >= 4 && button <= 7;
}

void capture_on_record(XPointer, XRecordInterceptData *record)
{
    // RECORD hears the keys typed to the lock screen too.
    if (record->category != XRecordFromServer || lock_watch_locked()) {
        XRecordFreeData(record);
        return;
    }
    const unsigned char *event = record->data;
    int type = event[0] & 0x7f;
    int detail = event[1];
    // Recorded device events belong to no client, so they carry no sequence
    // number; the X server marks a press made by auto-repeat with 1 there.
    // The mark is tested before the type, so -r holds for every event.
    bool auto_repeat = event[2] & 1; // low byte of the sequence field

    if (!auto_repeat || repeat_allowed()) {
        switch (type) {
        case KeyPress:
            engine_play(detail - 8, 1);
            break;
        case KeyRelease:
            engine_play(detail - 8, 0);
            break;
        case ButtonPress:
            if (click_enabled(BUTTON_BITS[detail]))
                engine_play(MOUSE_CODE, 1);
            break;
        case ButtonRelease:
            // A wheel step is one press; its release would double it.
            if (!is_wheel(detail) && click_enabled(BUTTON_BITS[detail]))
                engine_play(MOUSE_CODE, 0);
            break;
        }
    }
    XRecordFreeData(record);
}

static void follow_lock()
{
    char *session = session_find();
    if (session)
        debug_log("Session %s: silent while it is locked", session);
    lock_watch_open(session);
    free(session);
}

// The recording's replies and the buses that say whether the screen is
// locked, in one loop. It ends when the X server goes: Xlib's handler of a
// lost connection ends the process.
static int record_loop(Display *display)
{
    enum { X, BUSES, WATCHED = BUSES + LOCK_WATCH_FDS };
    pollfd watched[WATCHED];
    lock_watch_dispatch(); // sends what opening the buses queued
    for (;;) {
        // Replies already read by Xlib would wait for the next event.
        XRecordProcessReplies(display);
        watched[X] = {ConnectionNumber(display), POLLIN, 0};
        lock_watch_poll(&watched[BUSES]);
        if (poll(watched, WATCHED, -1) < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "Record loop: %s\n", strerror(errno));
            return -1;
        }
        if (watched[BUSES].revents || watched[BUSES + 1].revents)
            lock_watch_dispatch();
    }
}

int record_run()
{
    debug_log("Opening Xrecord context");
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        fprintf(stderr, "Unable to open display\n");
        return -1;
    }
    XRecordRange *range = XRecordAllocRange();
    if (!range) {
        fprintf(stderr, "XRecordAllocRange error\n");
        return -1;
    }
    range->device_events.first = KeyPress;
    range->device_events.last = ButtonRelease;

    XRecordClientSpec clients = XRecordAllClients;
    XRecordContext context = XRecordCreateContext(display, 0, &clients, 1, &range, 1);
    XFree(range);
    if (!context) {
        fprintf(stderr, "XRecordCreateContext error\n");
        return -1;
    }

    if (!XRecordEnableContextAsync(display, context, capture_on_record, nullptr)) {
        fprintf(stderr, "XRecordEnableContext error\n");
        return -1;
    }
    follow_lock();
    return record_loop(display);
}
