/*
 * Packs messages into bytes and parses them back. body_size fixes the length for both directions:
 * wire_put writes it into the header, and wire_take demands the same number before it copies a
 * body and lets sound check the values. wire_take keeps no state, so the caller holds incomplete
 * bytes and offers them again from the message's start.
 */
#include "capture/wire.h"

#include <cmath>
#include <cstring>

// The body's size of each type; 0 for none.
static size_t body_size(uint16_t type)
{
    switch (type) {
    case WIRE_HELLO: return sizeof(WireHello);
    case WIRE_ACCEPTED: return sizeof(WireAccepted);
    case WIRE_REFUSED: return sizeof(WireRefused);
    case WIRE_SILENT: return sizeof(WireSilent);
    case WIRE_SERVED: return 0;
    case WIRE_DEVICE_ADDED: return sizeof(WireDeviceAdded);
    case WIRE_DEVICE_REMOVED: return sizeof(WireDeviceRemoved);
    case WIRE_KEY: return sizeof(WireKey);
    case WIRE_BUTTON: return sizeof(WireButton);
    case WIRE_WHEEL: return sizeof(WireWheel);
    default: return 0;
    }
}

size_t wire_put(const WireMessage &message, uint8_t *out)
{
    // A WireKey body is 24 bytes, so with the 4-byte header the message takes 28; WIRE_SERVED is
    // the bare header.
    WireHeader header = {message.type, (uint16_t)body_size(message.type)};
    memcpy(out, &header, sizeof header);
    // Every member of the union starts at its beginning.
    memcpy(out + sizeof header, &message.hello, header.size);
    return sizeof header + header.size;
}

static bool ended(const char *text, size_t size)
{
    return memchr(text, 0, size) != nullptr;
}

// What the reader of each side must never take on trust.
static bool sound(const WireMessage &m)
{
    switch (m.type) {
    case WIRE_HELLO: return ended(m.hello.session, sizeof m.hello.session);
    case WIRE_ACCEPTED:
        return ended(m.accepted.session, sizeof m.accepted.session) &&
               ended(m.accepted.seat, sizeof m.accepted.seat);
    case WIRE_REFUSED: return ended(m.refused.reason, sizeof m.refused.reason);
    case WIRE_SILENT: return m.silent.why == WIRE_INACTIVE || m.silent.why == WIRE_LOCKED;
    case WIRE_DEVICE_ADDED:
        // The three flags make a mask of 7: caps 5 passes, caps 8 is refused.
        return (m.added.caps & ~(WIRE_KEYBOARD | WIRE_POINTER | WIRE_TOUCHPAD)) == 0 &&
               ended(m.added.name, sizeof m.added.name) && ended(m.added.node, sizeof m.added.node);
    case WIRE_KEY: return m.key.pressed <= 1;
    case WIRE_BUTTON: return m.button.pressed <= 1;
    case WIRE_WHEEL: return m.wheel.horizontal <= 1 && std::isfinite(m.wheel.steps);
    default: return true;
    }
}

int wire_take(const uint8_t *bytes, size_t length, WireMessage *message)
{
    WireHeader header;
    if (length < sizeof header)
        return 0;
    memcpy(&header, bytes, sizeof header);
    // Checked before the body has arrived, so a wrong size fails at once instead of waiting for
    // bytes. The range test is needed as well, since body_size gives 0 for unknown types and an
    // empty body would match.
    if (header.type == 0 || header.type >= WIRE_TYPES || header.size != body_size(header.type))
        return -1;
    if (length < sizeof header + header.size)
        return 0;
    memset(message, 0, sizeof *message);
    message->type = header.type;
    memcpy(&message->hello, bytes + sizeof header, header.size);
    // By now the message is overwritten, even when the result is -1.
    return sound(*message) ? (int)(sizeof header + header.size) : -1;
}

void wire_text(char *to, size_t size, const char *text)
{
    // size must be at least 1, or size - 1 wraps round. An array of 64 takes up to 63 bytes of
    // text.
    size_t length = strnlen(text, size - 1);
    memcpy(to, text, length);
    to[length] = 0;
}
