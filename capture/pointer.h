// Mouse buttons and wheel notches of the kernel's devices, told as the X
// pointer buttons that BUTTON_BITS and the click mask know.
#pragma once

// The X button of a Linux button code (BTN_LEFT and on), as the X server
// numbers them: left 1, middle 2, right 3, side 8, extra 9, forward 10,
// back 11, task 12; 0 for any other code.
int pointer_x_button(unsigned code);

// Notches of one wheel axis, counted from its high-resolution steps (120 a
// notch): a wheel that reports a notch in eight steps sounds once, not
// eight times.
struct WheelAxis {
    int sum; // steps since the last notch, in the direction of the latest
};
// Adds one event's steps (negative up or left); returns the notches that
// are now whole, signed, and keeps the rest.
int wheel_notches(WheelAxis *axis, double steps);
// The X button of one notch: 4 up, 5 down, 6 left, 7 right.
int wheel_x_button(bool horizontal, int direction);
