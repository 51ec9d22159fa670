// The built program on the input VM's kernel, playing tone clips that the
// wave writer renders: what the kernel back end's guest tests share.
#pragma once

#include "support/program.h"
#include "support/session.h"

#include <csignal>
#include <string>
#include <vector>

// A quarter apart at least, so that each burst's pitch names its clip.
constexpr ClipTone CLIP_TONES[] = {
    {"1e-1", 1000}, {"1e-0", 2000}, // A
    {"30-1", 1250}, {"30-0", 2500}, // B
    {"36-1", 1600}, {"36-0", 3200}, // Right Shift
    {"2a-1", 500},  {"2a-0", 4000}, // Left Shift
    {"ff-1", 700},  {"ff-0", 5000}, // mouse buttons and wheel notches
};
constexpr double CLIP_SECONDS = 0.02;
const std::string KEYBOARD = "cq-test keyboard";

struct KernelRun {
    std::string dir, clips, wav;
    ProgramRun run{-1, "", ""};
    ProgramResult result{-1, "", ""};
};

// A fresh directory with the tone clips, open to the user the program may
// run as.
KernelRun kernel_prepare();
// OpenAL Soft's configuration for the run, rendering into k.wav; readable
// by the user the program may run as.
std::string kernel_config(const KernelRun &k);
// Starts the built program (through prefix, e.g. setpriv) with -v and the
// tone clips; true once it reads the device named ready (or, for "", once
// its loop runs).
bool kernel_start(KernelRun &k, const std::vector<std::string> &options,
                  const std::vector<std::string> &env = {"CLATTERQUILL_INPUT=kernel"},
                  const std::vector<std::string> &prefix = {},
                  const std::string &ready = "Reading \"" + KEYBOARD + "\"");
// Ends the run with a signal after the last clip has rendered. Under
// emulation the wave writer falls behind real time (its file runs about a
// sixth slow), so it gets a second to catch up.
void kernel_stop(KernelRun &k, int signal = SIGTERM);
std::vector<std::string> heard(const KernelRun &k);
