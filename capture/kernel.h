// Hearing the kernel's input devices of the user's seat, through libinput
// and udev: Wayland sessions and the console, where X RECORD hears nothing.
#pragma once

#include <csignal>

// capture_run with the kernel's devices: blocks until SIGINT or SIGTERM;
// 0 then; CAPTURE_NO_INPUT, its message printed, when no keyboard may be
// read or the devices cannot be followed at all.
int kernel_run();
// Blocks SIGINT and SIGTERM in the calling thread (and the threads it
// starts later), so that they reach kernel_run's loop; the signals.
sigset_t kernel_block_ending_signals();
