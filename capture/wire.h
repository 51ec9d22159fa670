// The messages between clatterquill-inputd and the program, on a local
// stream socket: a header, then a body of the size its type fixes. Both ends
// run on one machine, so numbers travel in its own byte order. The service
// sends events and nothing else: never a file descriptor, which would let a
// client grab or reprogram the device.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

// Where the service listens; CLATTERQUILL_INPUTD_SOCKET names another.
constexpr char INPUTD_SOCKET[] = "/run/clatterquill/input.socket";
constexpr uint32_t WIRE_VERSION = 1;

enum WireType : uint16_t {
    WIRE_HELLO = 1,      // client: its version and the session it names
    WIRE_ACCEPTED,       // service: the session and seat it serves the client
    WIRE_REFUSED,        // service: why not, one line; the connection ends
    WIRE_SILENT,         // service: the session is inactive or locked
    WIRE_SERVED,         // service: it is active and unlocked; devices follow
    WIRE_DEVICE_ADDED,
    WIRE_DEVICE_REMOVED,
    WIRE_KEY,
    WIRE_BUTTON,
    WIRE_WHEEL,
    WIRE_TYPES
};

struct WireHeader {
    uint16_t type;
    uint16_t size; // of the body that follows
};

// What a device can do, as libinput tells it.
enum : uint32_t { WIRE_KEYBOARD = 1, WIRE_POINTER = 2, WIRE_TOUCHPAD = 4 };
// Why the session is silent.
enum : uint32_t { WIRE_INACTIVE = 1, WIRE_LOCKED = 2 };

// Texts are NUL-terminated within their arrays.
struct WireHello {
    uint32_t version;
    char session[64]; // XDG_SESSION_ID, or ""
};
struct WireAccepted {
    char session[64];
    char seat[64];
};
struct WireRefused {
    char reason[256];
};
struct WireSilent {
    uint32_t why;
};
struct WireDeviceAdded {
    uint32_t device;
    uint32_t caps;
    // The kernel's repeat timing (EVIOCGREP): -1, -1 when the device has none.
    int32_t delay_ms, interval_ms;
    char name[128];
    char node[64];
};
struct WireDeviceRemoved {
    uint32_t device;
};
// Times are the kernel's, microseconds of CLOCK_MONOTONIC.
// `reserved` (0) fills what would be padding: the service sends these
// bytes as they are, and a padding's bytes could be any of its own.
struct WireKey {
    uint32_t device, code, pressed, reserved;
    uint64_t time_us;
};
struct WireButton {
    uint32_t device, button, pressed, reserved; // button: a Linux code (BTN_LEFT...)
    uint64_t time_us;
};
struct WireWheel {
    uint32_t device, horizontal;
    double steps; // high-resolution steps, 120 a notch
    uint64_t time_us;
};

struct WireMessage {
    uint16_t type;
    union {
        WireHello hello;
        WireAccepted accepted;
        WireRefused refused;
        WireSilent silent;
        WireDeviceAdded added;
        WireDeviceRemoved removed;
        WireKey key;
        WireButton button;
        WireWheel wheel;
    };
};

// The largest message on the wire, header included.
constexpr size_t WIRE_MAX =
    sizeof(WireHeader) + std::max({sizeof(WireHello), sizeof(WireAccepted), sizeof(WireRefused),
                                   sizeof(WireSilent), sizeof(WireDeviceAdded),
                                   sizeof(WireDeviceRemoved), sizeof(WireKey), sizeof(WireButton),
                                   sizeof(WireWheel)});

// Writes the message of that type into out (WIRE_MAX bytes at least);
// its length.
size_t wire_put(const WireMessage &message, uint8_t *out);
// Reads one message from the start of the bytes: its length when whole and
// sound, 0 when more bytes are needed, -1 when the bytes are no message of
// ours (a wrong type or size, a text without its end, unknown bits).
int wire_take(const uint8_t *bytes, size_t length, WireMessage *message);
// Copies text into a wire array, cut to fit and NUL-terminated.
void wire_text(char *to, size_t size, const char *text);
