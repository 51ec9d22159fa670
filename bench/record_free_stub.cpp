// The benchmarks hand capture_on_record records built by hand. libXtst's
// XRecordFreeData treats its argument as the head of a private queue entry
// of its own allocation, so freeing a hand-built record would corrupt the
// heap. This definition in the executable takes the place of the library's
// for the whole program and only counts the calls; the library's own free
// (a walk over its reply buffers and a push onto its cache) is not measured.
#include "record_free_stub.h"

#include <X11/Xlib.h>
#include <X11/extensions/record.h>

unsigned long record_free_calls;

void XRecordFreeData(XRecordInterceptData *)
{
    record_free_calls++;
}

XRecordInterceptData key_press_record(unsigned char *event, int keycode)
{
    for (int i = 0; i < 32; i++)
        event[i] = 0;
    event[0] = KeyPress;
    event[1] = (unsigned char)keycode;
    XRecordInterceptData record = {};
    record.id_base = 0;
    record.server_time = 0;
    record.client_seq = 0;
    record.category = XRecordFromServer;
    record.client_swapped = False;
    record.data = event;
    record.data_len = 8; // in 4-byte units: one 32-byte event
    return record;
}
