// The X Record callback that turns each recorded event into a play.
#pragma once

#include "capture/capture.h"

#include <X11/Xlib.h>
#include <X11/extensions/record.h>

void capture_on_record(XPointer closure, XRecordInterceptData *record);
// Records the display that the environment names until the recording ends:
// capture_run with X RECORD.
int record_run();
