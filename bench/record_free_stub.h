// A hand-built record of one KeyPress, and the stand-in for XRecordFreeData
// that lets capture_on_record release it (see record_free_stub.cpp).
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/record.h>

extern unsigned long record_free_calls;

// event must have room for the 32 bytes of an X protocol event.
XRecordInterceptData key_press_record(unsigned char *event, int keycode);
