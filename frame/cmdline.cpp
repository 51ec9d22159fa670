#include "frame/cmdline.h"

#include "frame/catalogue.h"
#include "frame/front_end.h"
#include "frame/options.h"
#include "frame/printable.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

// Used as a printf format with the program path as its one argument, so a literal percent sign
// added here must be doubled.
const char usage_text[] =
    "clatterquill version " CLATTERQUILL_VERSION "\n"
    "Usage: %s [options]\n"
    "\n"
    "Options:\n"
    "\n"
    "      --clips=NAME          play the clip set NAME; --list-clips says\n"
    "                            which are installed\n"
    "  -d, --device=DEVICE       use OpenAL audio device DEVICE\n"
    "  -f, --fallback-sound      use a fallback sound for unknown keys\n"
    "  -g, --gain=GAIN           set playback gain [0..100]\n"
    "      --hrtf[=WHEN]         filter for headphones, so that keys sound\n"
    "                            placed around you rather than panned: on,\n"
    "                            off, or auto to leave it to OpenAL\n"
    "  -m, --mute-keycode=CODE   use CODE as mute key (default 0x46 for scroll lock)\n"
    "  -M, --mute                start the program muted\n"
    "  -c, --no-click[=LIST]     don't play a sound on mouse click; LIST\n"
    "                            narrows it to some of left, middle, right,\n"
    "                            side, extra, wheel, hwheel, all, none\n"
    "  -h, --help                show help\n"
    "      --list-clips          list the clip sets that are installed\n"
    "  -l, --list-devices        list available OpenAL audio devices\n"
    "      --preferences         open the preferences window of the\n"
    "                            running clatterquill\n"
    "  -p, --audio-path=PATH     load clips from the directory PATH\n"
    "  -r, --no-repeat           stay silent while a held key auto repeats\n"
    "      --repeat-delay=MS     wait MS before the first repeat, overriding\n"
    "                            what the compositor or the kernel says\n"
    "      --repeat-rate=HZ      make HZ repeats per second, likewise\n"
    "  -s, --stereo-width=WIDTH  set stereo width [0..100]\n"
    "      --no-tray             do not put an icon in the system tray\n"
    "  -v, --verbose             increase verbosity / debugging\n"
    "  -V, --version             show version and exit\n";

// Codes for options without a short letter. They start at 256, above any character value, so they
// cannot clash with the letters in the switch of cmdline_parse.
enum : int {
    OPT_REPEAT_DELAY = 256,
    OPT_REPEAT_RATE = 257,
    OPT_NO_TRAY = 258,
    OPT_HRTF = 259,
    OPT_CLIPS = 260,
    OPT_LIST_CLIPS = 261,
    OPT_PREFERENCES = 262,
};

// One colon means a required argument, two an optional one. An optional argument must be attached:
// -cleft passes "left", while in "-c left" the option gets none and "left" is a separate word.
static const char short_options[] = "d:fg:hlm:Mp:rs:c::vV";

// With a null flag, getopt_long returns the last field, so a long option given its short letter
// lands in the same case. The all-zero entry ends the table.
static const struct option long_options[] = {
    {"clips", required_argument, nullptr, OPT_CLIPS},
    {"device", required_argument, nullptr, 'd'},
    {"fallback-sound", no_argument, nullptr, 'f'},
    {"gain", required_argument, nullptr, 'g'},
    {"help", no_argument, nullptr, 'h'},
    {"list-clips", no_argument, nullptr, OPT_LIST_CLIPS},
    {"list-devices", no_argument, nullptr, 'l'},
    {"preferences", no_argument, nullptr, OPT_PREFERENCES},
    {"mute-keycode", required_argument, nullptr, 'm'},
    {"mute", no_argument, nullptr, 'M'},
    {"audio-path", required_argument, nullptr, 'p'},
    {"no-repeat", no_argument, nullptr, 'r'},
    {"repeat-delay", required_argument, nullptr, OPT_REPEAT_DELAY},
    {"repeat-rate", required_argument, nullptr, OPT_REPEAT_RATE},
    {"stereo-width", required_argument, nullptr, 's'},
    {"hrtf", optional_argument, nullptr, OPT_HRTF},
    {"no-tray", no_argument, nullptr, OPT_NO_TRAY},
    {"no-click", optional_argument, nullptr, 'c'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

void version_print(const char *program_path)
{
    // Keeps only what follows the last slash: "/usr/bin/clatterquill" prints as "clatterquill",
    // and a path without a slash prints whole.
    const char *slash = strrchr(program_path, '/');
    printf("%s (%s) %s\n", slash ? slash + 1 : program_path, "clatterquill", VERSION);
    printf("Copyright (C) 2026 the clatterquill authors.\n"
           "License MIT: <https://opensource.org/licenses/MIT>.\n"
           "This is free software: you are free to change and redistribute it.\n"
           "There is NO WARRANTY, to the extent permitted by law.\n"
           "\n"
           "Written by the clatterquill authors.\n");
}

[[noreturn]] static void fail_usage(const char *program_path)
{
    fprintf(stderr, usage_text, program_path);
    exit(1);
}

// A bare --hrtf turns it on; yes and no are taken for on and off.
static void set_hrtf(const char *word)
{
    // The null test must come first, as strcmp cannot take the missing word of a bare --hrtf.
    // Words other than yes and no go to hrtf_mode_named, whose negative result counts as unknown.
    int mode = !word || strcmp(word, "yes") == 0 ? HRTF_ON
               : strcmp(word, "no") == 0         ? HRTF_OFF
                                                 : hrtf_mode_named(word);
    if (mode < 0) {
        fprintf(stderr, "Unknown --hrtf setting \"%s\"; expected on, off or auto\n", word);
        exit(1);
    }
    Options.hrtf_mode = mode;
}

// Gives the click_mask bits that the name stands for, or -1 for a name not in mouse_event_names.
static int mouse_event_bits(const char *name)
{
    for (const MouseEventName &event : mouse_event_names)
        if (strcmp(name, event.name) == 0)
            return event.bits;
    return -1;
}

// Takes the named events out of click_mask, or every click when there is no list. Bits are only
// ever cleared, so repeated options add up: -cleft -cright silences both.
static void clear_clicks(const char *list)
{
    if (!list) {
        Options.click_mask &= ~CLICK_ALL;
        return;
    }
    // strsep overwrites the commas with NULs, so it works on a copy and leaves the argument as it
    // was.
    char *copy = strdup(list);
    if (!copy) {
        fprintf(stderr, "Out of memory\n");
        exit(1);
    }
    int bits = 0;
    // strsep moves rest along and ends by setting it to null; copy keeps the start of the block
    // for the free.
    char *rest = copy;
    while (char *piece = strsep(&rest, ",")) {
        // "left,,right" yields an empty piece in the middle, and a trailing comma one at the end;
        // both are passed over.
        if (!*piece)
            continue;
        int found = mouse_event_bits(piece);
        if (found < 0) {
            fprintf(stderr, "Unknown mouse event \"%s\"\n", piece);
            fprintf(stderr, "Expected a comma separated list of:");
            for (const MouseEventName &event : mouse_event_names)
                fprintf(stderr, " %s", event.name);
            fprintf(stderr, "\n");
            exit(1);
        }
        bits |= found;
    }
    free(copy);
    Options.click_mask &= ~bits;
}

// Ends a command that wrote to standard output. Text that could not be
// written (a full disk, a closed pipe) is a failure, not a success.
[[noreturn]] static void exit_after_output()
{
    // Standard output is buffered, so a failed write may show only at the flush; ferror catches
    // one that happened earlier.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "clatterquill: write error: %s\n", strerror(errno));
        exit(1);
    }
    exit(0);
}

// Writes the heading, each name of the list (which may be null) after a
// blank, and a newline; frees the list. A name is quoted where quoted says,
// and written as shown says.
static void print_list(FILE *out, const char *heading, char **names,
                       bool (*quoted)(const char *name), void (*shown)(FILE *, const char *))
{
    fputs(heading, out);
    for (char **name = names; name && *name; name++) {
        bool quote = quoted(*name);
        fputs(quote ? " \"" : " ", out);
        shown(out, *name);
        if (quote)
            fputc('"', out);
    }
    fputc('\n', out);
    string_list_free(names);
}

// The length of the UTF-8 character at text, or 0 where none begins (a
// stray or cut byte, an overlong form, a surrogate, beyond U+10FFFF), and
// where it is a C1 control (U+0080 to U+009F), which terminals act on.
static int utf8_printable_length(const unsigned char *text)
{
    unsigned char c = text[0];
    int length = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3
                              : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    for (int i = 1; i < length; i++)
        if ((text[i] & 0xc0) != 0x80)
            return 0;
    unsigned char next = text[1];
    if ((c == 0xc2 && next <= 0x9f) || (c == 0xe0 && next < 0xa0) || (c == 0xed && next > 0x9f) ||
        (c == 0xf0 && next < 0x90) || (c == 0xf4 && next > 0x8f))
        return 0;
    return length;
}

// Whether the byte at text is written as an escape in a quoted set name.
static bool needs_escape(const unsigned char *text)
{
    return *text < 0x20 || *text == 0x7f || *text == '"' || *text == '\\' ||
           utf8_printable_length(text) == 0;
}

// A set name as the listing writes it inside quotes: \" \\ \n \t, and
// \xHH for every other byte that is no printable character, so that each
// name reads back whole and as it is, whatever bytes it holds.
static void escaped_name(FILE *out, const char *name)
{
    for (const unsigned char *c = (const unsigned char *)name; *c;) {
        if (!needs_escape(c)) {
            int length = utf8_printable_length(c);
            fwrite(c, 1, (size_t)length, out);
            c += length;
            continue;
        }
        if (*c == '"' || *c == '\\')
            fprintf(out, "\\%c", *c);
        else if (*c == '\n' || *c == '\t')
            fputs(*c == '\n' ? "\\n" : "\\t", out);
        else
            fprintf(out, "\\x%02x", *c);
        c++;
    }
}

// A device's name comes from its driver: printed with its control
// characters escaped, never as themselves.
static void printable(FILE *out, const char *name) { fputs(pack_printable(name).c_str(), out); }

// Device names often hold blanks and are always quoted, as they are; a set
// name only when it holds a blank or a byte written as an escape, so that
// it reads as the one name it is.
static bool always(const char *) { return true; }
static bool quoted_set(const char *name)
{
    for (const unsigned char *c = (const unsigned char *)name; *c; c += utf8_printable_length(c))
        if (*c == ' ' || needs_escape(c))
            return true;
    return false;
}

// Says when the user's own sets cannot be seen, which a listing or a
// choice of set would otherwise pass over without a word.
static void say_unreadable_user_root()
{
    if (char *line = user_clips_unreadable()) {
        fprintf(stderr, "clatterquill: %s\n", line);
        free(line);
    }
}

static void choose_clip_set(const char *name)
{
    if (char *dir = clip_set_path(name)) {
        if (!in_user_clips_root(dir))
            say_unreadable_user_root();
        Options.clip_dir = dir; // kept for the whole run
        return;
    }
    fprintf(stderr, "Not a clip set name: \"%s\"\n", name);
    print_list(stderr, "Installed sets are:", clip_sets_list(), quoted_set, escaped_name);
    exit(1);
}

// The options met by the parse, by getopt's value.
constexpr int OPTION_VALUES = 512;
static bool options_given[OPTION_VALUES];

bool cmdline_gave(const char *long_name)
{
    for (const struct option &known : long_options)
        if (known.name && strcmp(known.name, long_name) == 0)
            return options_given[known.val];
    return false;
}

void cmdline_parse(int argc, char **argv)
{
    for (bool &given : options_given)
        given = false;
    int option;
    while ((option = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        if (option >= 0 && option < OPTION_VALUES)
            options_given[option] = true;
        switch (option) {
        case 'd': Options.device = optarg; break;
        case 'f': Options.fallback_sound = 1; break;
        case 'g': Options.gain = atoi(optarg); break;
        case 'h':
            printf(usage_text, argv[0]);
            exit_after_output();
        case OPT_LIST_CLIPS:
            say_unreadable_user_root();
            print_list(stdout, "Installed clip sets:", clip_sets_list(), quoted_set, escaped_name);
            exit_after_output();
        case 'l':
            print_list(stdout, "Available audio devices:", audio_devices_list(), always, printable);
            exit_after_output();
        case OPT_PREFERENCES:
            if (FrontEndHooks.preferences) {
                FrontEndHooks.preferences();
                break;
            }
            fprintf(stderr, "%s was built without the tray and its window\n", argv[0]);
            exit(1);
        case 'm': Options.mute_keycode = (int)strtol(optarg, nullptr, 0); break;
        case 'M': Options.mute = !Options.mute; break;
        case 'p': Options.clip_dir = optarg; break;
        case 'r': Options.no_repeat = true; break;
        case OPT_REPEAT_DELAY: Options.repeat_delay = atoi(optarg); break;
        case OPT_REPEAT_RATE: Options.repeat_rate = atoi(optarg); break;
        case 's': Options.stereo_width = atoi(optarg); break;
        case OPT_HRTF: set_hrtf(optarg); break;
        case OPT_NO_TRAY:
            if (FrontEndHooks.no_tray)
                FrontEndHooks.no_tray();
            break;
        case OPT_CLIPS: choose_clip_set(optarg); break;
        case 'c': clear_clicks(optarg); break;
        case 'v': Options.verbose++; break;
        case 'V':
            version_print(argv[0]);
            exit_after_output();
        default:
            fail_usage(argv[0]);
        }
    }
}
