#include "capture/record.h"

#include "frame/options.h"

#include <cstdio>

static bool is_wheel(int button)
{
    return button >= 4 && button <= 7;
}

void capture_on_record(XPointer, XRecordInterceptData *record)
{
    if (record->category != XRecordFromServer) {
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
                capture_button(1);
            break;
        case ButtonRelease:
            // A wheel step is one press; its release would double it.
            if (!is_wheel(detail) && click_enabled(BUTTON_BITS[detail]))
                capture_button(0);
            break;
        }
    }
    XRecordFreeData(record);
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

    if (!XRecordEnableContext(display, context, capture_on_record, nullptr)) {
        fprintf(stderr, "XRecordEnableContext error\n");
        return -1;
    }
    return 0;
}
