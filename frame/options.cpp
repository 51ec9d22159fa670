/*
 * Defines the shared settings record, a lookup from HRTF words to modes, and a stderr writer that
 * the record's verbose field switches on.
 */
#include "frame/options.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Constant-initialised: valid defaults before any code runs.
struct Options Options = OPTIONS_DEFAULTS;

int hrtf_mode_named(const char *word)
{
    // The index is the mode, so "off" gives 2, HRTF_OFF; case must match.
    for (int mode = 0; mode < (int)(sizeof HRTF_WORDS / sizeof *HRTF_WORDS); mode++)
        if (strcmp(word, HRTF_WORDS[mode]) == 0)
            return mode;
    return -1;
}

void debug_log(const char *format, ...)
{
    if (!Options.verbose)
        return;
    // Longer messages are cut to 255 characters; the newline is added afterwards, so it survives.
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fprintf(stderr, "%s\n", line);
}
