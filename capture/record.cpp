#include "capture/record.h"

#include "capture/lock.h"
#include "capture/session.h"
#include "frame/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>

// The root window's width, for where a button was pressed across it.
static struct {
    int screen_width;
} Record;

// A button event's root x (the pointer's place on the screen) over the
// screen's width: 0 at the left edge, 1 at the right.
static double pointer_across(const unsigned char *event)
{
    int16_t root_x;
    memcpy(&root_x, event + 20, sizeof root_x); // rootX of the core event, in our byte order
    if (Record.screen_width <= 1)
        return POINTER_UNKNOWN;
    return (double)std::clamp((int)root_x, 0, Record.screen_width - 1) / (Record.screen_width - 1);
}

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
        // The server's time stamp, in milliseconds.
        case KeyPress:
            capture_key(detail - 8, 1, (double)record->server_time / 1000, auto_repeat);
            break;
        case KeyRelease:
            capture_key(detail - 8, 0, (double)record->server_time / 1000, auto_repeat);
            break;
        case ButtonPress:
            if (click_enabled(BUTTON_BITS[detail]))
                capture_button(1, pointer_across(event));
            break;
        case ButtonRelease:
            // A wheel step is one press; its release would double it.
            if (!is_wheel(detail) && click_enabled(BUTTON_BITS[detail]))
                capture_button(0, pointer_across(event));
            break;
        }
    }
    XRecordFreeData(record);
}

// The buses that say whether the screen is locked, followed on a thread of
// their own, so that the recording keeps to XRecordEnableContext, which
// blocks until the recording ends.
static void *follow_lock(void *)
{
    char *session = session_find();
    if (session)
        debug_log("Session %s: silent while it is locked", session);
    lock_watch_open(session);
    free(session);
    pollfd watched[LOCK_WATCH_FDS];
    lock_watch_dispatch(); // sends what opening the buses queued
    for (;;) {
        lock_watch_poll(watched);
        if (poll(watched, LOCK_WATCH_FDS, -1) < 0 && errno != EINTR) {
            fprintf(stderr, "Following the screen lock: %s\n", strerror(errno));
            return nullptr;
        }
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
    Record.screen_width = DisplayWidth(display, DefaultScreen(display));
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

    pthread_t lock_thread;
    if (int failed = pthread_create(&lock_thread, nullptr, follow_lock, nullptr))
        fprintf(stderr, "The screen lock cannot be followed: %s\n", strerror(failed));
    else
        pthread_detach(lock_thread); // it ends with the process
    if (!XRecordEnableContext(display, context, capture_on_record, nullptr)) {
        fprintf(stderr, "XRecordEnableContext error\n");
        return -1;
    }
    return 0;
}
