// The command line: options into Options, and the commands that end the run.
#pragma once

// Applies the options in order. Returns when start-up should follow;
// otherwise ends the process with status 0 or 1.
void cmdline_parse(int argc, char **argv);
void version_print(const char *program_path);

struct MouseEventName {
    const char *name;
    int bits;
};
constexpr MouseEventName mouse_event_names[] = {
    {"left", 1}, {"middle", 2}, {"right", 4},  {"side", 8},  {"extra", 16},
    {"wheel", 32}, {"hwheel", 64}, {"all", 127}, {"none", 0},
};

extern const char usage_text[];
