#include "frame/options.h"

#include <cstdarg>
#include <cstdio>

// Constant-initialised: valid defaults before any code runs.
struct Options Options = OPTIONS_DEFAULTS;

void debug_log(const char *format, ...)
{
    if (!Options.verbose)
        return;
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fprintf(stderr, "%s\n", line);
}
