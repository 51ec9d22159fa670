// The command line: options into Options, and the commands that end the run.
#pragma once

#include "frame/options.h"

// Applies the options in order. Returns when start-up should follow;
// otherwise ends the process with status 0 or 1.
void cmdline_parse(int argc, char **argv);
// After the parse: whether the option of that long name was given, so that
// a front end's saved settings can yield to it.
bool cmdline_gave(const char *long_name);
void version_print(const char *program_path);

struct MouseEventName {
    const char *name;
    int bits;
};
constexpr MouseEventName mouse_event_names[] = {
    {"left", CLICK_LEFT},   {"middle", CLICK_MIDDLE}, {"right", CLICK_RIGHT},
    {"side", CLICK_SIDE},   {"extra", CLICK_EXTRA},   {"wheel", CLICK_WHEEL},
    {"hwheel", CLICK_HWHEEL}, {"all", CLICK_ALL},     {"none", 0},
};

extern const char usage_text[];
