#include "inputd/request.h"

int request_take(const uint8_t *bytes, size_t length, WireHello *hello)
{
    WireMessage message;
    int taken = wire_take(bytes, length, &message);
    if (taken < 0 || (taken > 0 && message.type != WIRE_HELLO))
        return -1;
    if (taken > 0)
        *hello = message.hello;
    return taken;
}
