// Virtual input devices made through /dev/uinput (as root, in the input
// VM), for the kernel back end's tests and measures.
#pragma once

#include <array>
#include <initializer_list>
#include <string>

enum UinputKind { UINPUT_KEYBOARD, UINPUT_MOUSE, UINPUT_TOUCHPAD, UINPUT_KEYBOARD_NO_REPEAT };

struct UinputDevice {
    int fd = -1;      // -1 when it could not be made
    std::string node; // its /dev/input/eventN
};

// Makes a keyboard (every key, with the kernel's repeat, or without EV_REP),
// a mouse (the buttons, motion, both wheels and their high-resolution
// steps) or a clickpad (multitouch, 100 x 62 mm) of that name, and waits until udev has handed its node to the group "input".
UinputDevice uinput_make(const std::string &name, UinputKind kind);
void uinput_destroy(UinputDevice &device);
// One event and the report that ends it.
void uinput_send(const UinputDevice &device, int type, int code, int value);
// Several events in one report.
void uinput_send_frame(const UinputDevice &device, std::initializer_list<std::array<int, 3>> events);
// A key: pressed, held for hold_ms, released.
void uinput_tap(const UinputDevice &device, int code, int hold_ms = 20);
// One finger down on the touchpad and up again after hold_ms, unmoved.
void uinput_tap_touchpad(const UinputDevice &touchpad, int hold_ms = 40);
// The kernel's repeat timing of the device (EVIOCSREP on its node).
bool uinput_set_repeat(const UinputDevice &device, int delay_ms, int period_ms);
void sleep_ms(int ms);
