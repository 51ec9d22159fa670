// Hearing the kernel's input devices of the user's seat, through libinput
// and udev: Wayland sessions and the console, where X RECORD hears nothing.
#pragma once

// capture_run with the kernel's devices: blocks until SIGINT or SIGTERM;
// 0 then; CAPTURE_NO_INPUT, its message printed, when no keyboard may be
// read or the devices cannot be followed at all.
int kernel_run();
