// What a client of clatterquill-inputd asks: its greeting, read from bytes
// that anyone on the machine may send.
#pragma once

#include "capture/wire.h"

// The room a greeting takes: more bytes before it is whole are none.
constexpr size_t REQUEST_BYTES = sizeof(WireHeader) + sizeof(WireHello);

// From the bytes received so far: the greeting's length once it is whole
// (hello filled in), 0 while more may come, -1 when the bytes are no
// greeting of ours.
int request_take(const uint8_t *bytes, size_t length, WireHello *hello);
