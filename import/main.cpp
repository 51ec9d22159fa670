// clatterquill-import: turns a keyboard sound pack into a clip directory.
#include "frame/catalogue.h"
#include "frame/options.h"
#include "frame/printable.h"
#include "import/config.h"
#include "import/cut.h"
#include "import/install.h"
#include "import/pack.h"
#include "import/run.h"
#include "import/staging.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <unistd.h>

// The usage lines open the help and follow a mistaken command line.
#define USAGE_LINES                                                                                \
    "Usage: %1$s [--force] [--keep-levels] PACK DIR\n"                                             \
    "       %1$s [--force] [--keep-levels] [--system] --install [NAME] PACK\n"

// A printf format rather than plain text: %1$s is the program's name, %2$s the installed clip root
// and %3$d the pitch percentage, which is used twice. Numbered and unnumbered conversions can't be
// mixed in one format, so a value added here needs a number and an argument in main's 'h' case,
// and a literal percent sign has to be doubled.
static const char help_text[] =
    USAGE_LINES
    "\n"
    "Turns a keyboard sound pack (a folder holding config.json and its audio, or\n"
    "a .zip of one) into a clip directory that clatterquill plays: DIR for\n"
    "clatterquill -p DIR, or, with --install, the set NAME for\n"
    "clatterquill --clips=NAME. config.json stands at the pack's top or in the\n"
    "one folder below it that has one (PACK/PACK/config.json). Missing folders\n"
    "above DIR are made.\n"
    "\n"
    "Options:\n"
    "  -i, --install[=NAME] write the set NAME into your own clip sets,\n"
    "                       $XDG_DATA_HOME/clatterquill/clips (by default\n"
    "                       ~/.local/share/clatterquill/clips);\n"
    "                       NAME defaults to one made from the pack's name\n"
    "                       (\"CherryMX Black\" gives cherrymx-black). A NAME\n"
    "                       holds no blank, no \"/\" and no leading \".\"\n"
    "      --system         with --install, write into the installed sets of\n"
    "                       every user, %2$s\n"
    "                       (takes root: sudo)\n"
    "  -f, --force          replace the directory if it exists\n"
    "      --keep-levels    keep the pack's own levels (times its recommended\n"
    "                       volume) rather than match the built-in sets'\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show version and exit\n"
    "\n"
    "Packs: Mechvibes packs (\"defines\" by key code, \"single\" sprite or \"multi\"\n"
    "files, \"-up\" releases, version 2's \"sound\"/\"soundup\" defaults and {0-4}\n"
    "ranges) and MechvibesDX packs (\"definitions\" by key name with \"timing\" pairs:\n"
    "the first pair is the press, the second the release, others are left out).\n"
    "A define of null gives its key no sound; version 2's defaults go to every\n"
    "key without a define of its own. File names not found as written are\n"
    "looked for in any case, as on Windows, where many packs are made.\n"
    "\n"
    "What is written: one 16-bit mono FLAC file per clip at the rate of its\n"
    "source (stereo is averaged), 1e-1.flac for a press and 1e-0.flac for a\n"
    "release of code 1e, 1e-1-0.flac, 1e-1-1.flac, ... for variants. A key plays\n"
    "at most 8 variants: of a longer range the first 8 files are used, with a\n"
    "warning. Every mouse button plays one sound: MouseLeft's, or the first\n"
    "button the pack gives in the order MouseLeft, MouseRight, MouseMiddle,\n"
    "Mouse4 ... Mouse8, MouseWheelUp, MouseWheelDown. A key given under its\n"
    "standard code and the code of packs made on Windows takes the standard one\n"
    "(unless that one is null).\n"
    "Keys that clatterquill's keyboard layout does not place (Pause, F13, ...)\n"
    "are written all the same, sound from the centre and are listed.\n"
    "\n"
    "Slices: a time in milliseconds names the nearest sample (halves round up);\n"
    "a slice ends before the sample its end names, and is cut short at the end\n"
    "of the audio. A slice that is empty or lies beyond the audio is left out\n"
    "with a warning that names the key.\n"
    "\n"
    "The set keeps the pack's own name in its about.ini, which clatterquill's\n"
    "window shows, and a MechvibesDX pack's random_pitch as PitchVariation=%3$d:\n"
    "each play's pitch then varies by up to %3$d%% either way.\n"
    "\n"
    "Levels: packs are recorded at levels 15 dB apart, so every clip of a pack\n"
    "gets one gain that brings its median letter press (of all its presses when\n"
    "it has no letters) to the peak of the built-in sets' (-6 dBFS); the keys\n"
    "keep the balance their recording gave them, and the gain is said. The\n"
    "option --keep-levels keeps the pack's own, times its recommended_volume.\n"
    "Either way, when that would push the loudest sample past full scale, the\n"
    "whole pack is lowered together until it fits: nothing clips.\n"
    "\n"
    "A pack is checked before anything is written: a broken config.json, a\n"
    "missing or undecodable file, a name that leaves the pack or runs over 1024\n"
    "bytes or 32 folders, a config.json over 1 MiB, a file over 256 MiB, a rate\n"
    "over 655350 Hz, more than 1 GiB of decoded audio (held as mono 32-bit\n"
    "samples: 268 million, 101 minutes at 44.1 kHz) or a clip over 10 s is\n"
    "refused with a message, and DIR is left as it was. So it is when the\n"
    "import is interrupted: a signal (INT, TERM, HUP) removes what was written,\n"
    "and the importer then ends by that signal. Every clip is on disk before\n"
    "the set takes DIR's name, so that after a power cut DIR holds the old set\n"
    "or the whole new one. The set is written into .DIR.import-XXXXXX beside\n"
    "DIR, locked while the import runs; one left by an import that was killed\n"
    "or cut off by a power failure is removed by the next import into DIR,\n"
    "which says so. The importer holds no more than that 1 GiB of audio and one\n"
    "file as stored; messages quote the first 200 bytes of a longer name or\n"
    "field.\n";

// Does nothing but store the number, since little else is allowed inside a signal handler. The
// import notices it when it next looks at the flag; of two signals that arrive before then, the
// later one is kept and is the one main raises.
static void on_signal(int signal_number)
{
    import_interrupted = signal_number;
}

// What import_pack needs: the import's own request, and whether --system was given, which is kept
// apart because it serves only to word the advice after a refused target. The import itself is
// told of --system through its root and target.
struct Request {
    ImportRequest import;
    bool system;
};

// A progress line on a terminal is ended before any other line.
static bool progress_open;

// Prints nothing when no line is open, so every printer of messages can call it first without
// asking.
static void progress_end()
{
    if (progress_open)
        fputc('\n', stderr);
    progress_open = false;
}

// Texts may quote names from the pack or the command line, so this and the other message printers
// pass them through pack_printable before they reach the terminal.
static void warning(const std::string &text)
{
    progress_end();
    fprintf(stderr, "clatterquill-import: warning: %s\n", pack_printable(text).c_str());
}

static void leftover(const std::string &path)
{
    progress_end();
    fprintf(stderr, "clatterquill-import: removed %s, left by an import that did not finish\n",
            pack_printable(path).c_str());
}

// Returns the exit status 1, so that a caller can report and leave in one statement.
static int failure(const std::string &text)
{
    progress_end();
    fprintf(stderr, "clatterquill-import: %s\n", pack_printable(text).c_str());
    return 1;
}

static void progress(const char *doing, size_t done, size_t total, const char *what)
{
    // Short jobs, of fewer than 20 steps, stay silent, and so does a stderr sent to a file or
    // pipe, where the carriage returns would pile up as text.
    if (total < 20 || !isatty(STDERR_FILENO))
        return;
    // The carriage return writes each count over the last one. No blanks are needed to wipe the
    // old line, because a rising count never makes it shorter: "9/20" is followed by "10/20".
    fprintf(stderr, "\r%s %zu/%zu %s", doing, done, total, what);
    progress_open = true;
    // The last step closes the line, so "Writing" starts on a fresh one after "Decoding". A job
    // that stops midway leaves it open, and failure() ends it.
    if (done == total)
        progress_end();
}

static void decoding(size_t done, size_t total)
{
    progress("Decoding", done, total, "files");
}

static void writing(size_t done, size_t total)
{
    progress("Writing", done, total, "clips");
}

// Runs the import and turns its outcome into output and an exit status: the result's lines go to
// stdout, while warnings, progress and errors go to stderr, so that stdout can be piped on its
// own.
static int import_pack(const Request &request)
{
    ImportResult result;
    std::string error;
    // The callbacks are matched by position. warning and leftover have the same signature, as do
    // decoding and writing, so swapping either pair would still compile and print the wrong words.
    if (!import_run(request.import, {warning, leftover, decoding, writing}, &result, &error)) {
        if (request.system && result.target_denied)
            error += " (the installed sets of every user need root: sudo clatterquill-import"
                     " --system --install NAME PACK; without --system the set goes into your own)";
        if (result.mouse_only)
            error += "; written into a directory of its own (clatterquill-import PACK DIR), its "
                     "ff clips can be copied into a keyboard set";
        return failure(error);
    }
    for (const std::string &line : result.lines)
        printf("%s\n", line.c_str());
    return 0;
}

static const char usage_lines[] = USAGE_LINES;

// Values for options without a short letter. They start above 255 so that getopt_long's return
// can't be mistaken for a character such as 'i' or 'f'.
enum : int { OPT_SYSTEM = 256, OPT_KEEP_LEVELS = 257 };

// The set NAME of --install, given or (empty) to be made from the pack's
// name, in the user's clip root or with --system the installed one.
static bool install_target(Request *request, const char *name, std::string *error)
{
    // The caller owns the string from user_clips_root, which is freed below once root holds a
    // copy. With --system it stays null, and freeing null does nothing.
    char *user_root = request->system ? nullptr : user_clips_root();
    if (!request->system && !user_root) {
        *error = "--install: no home for your clip sets (neither XDG_DATA_HOME nor HOME is an"
                 " absolute path); --system installs for every user";
        return false;
    }
    request->import.root = request->system ? CLIPS_ROOT : user_root;
    free(user_root);
    // Without a name the target stays empty and only the root is set; the name can be made only
    // once the pack has been read.
    if (!name)
        return true;
    std::string problem = set_name_problem(name);
    if (!problem.empty()) {
        *error = std::string("--install: \"") + name + "\" is not a set name: " + problem;
        // Recognises the case by the word "blank" in set_name_problem's text, so rewording that
        // message would silently drop the hint. "CherryMX Black" is answered with
        // "cherrymx-black": letters are lowered and the blank becomes one "-".
        if (problem.find("blank") != std::string::npos)
            *error += " (try \"" + safe_set_name(name) + "\")";
        return false;
    }
    request->import.target = request->import.root + "/" + name;
    return true;
}

int main(int argc, char **argv)
{
    static const struct option options[] = {
        {"install", optional_argument, nullptr, 'i'},
        {"system", no_argument, nullptr, OPT_SYSTEM},
        {"force", no_argument, nullptr, 'f'},
        {"keep-levels", no_argument, nullptr, OPT_KEEP_LEVELS},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    const char *install_name = nullptr;
    bool install = false, force = false, system = false, keep_levels = false;
    int option;
    while ((option = getopt_long(argc, argv, "i::fhV", options, nullptr)) != -1) {
        switch (option) {
        case 'i':
            install = true;
            // An option given as --install= yields an empty string, not null, so it is refused
            // later as an empty name instead of standing for the default.
            install_name = optarg; // attached (--install=NAME, -iNAME), else an operand
            break;
        case OPT_SYSTEM:
            system = true;
            break;
        case OPT_KEEP_LEVELS:
            keep_levels = true;
            break;
        case 'f':
            force = true;
            break;
        case 'h':
            printf(help_text, argv[0], CLIPS_ROOT, RANDOM_PITCH_PERCENT);
            return 0;
        case 'V':
            printf("clatterquill-import (clatterquill) %s\n", VERSION);
            return 0;
        // getopt_long has already printed what was wrong with the option, so only the pointer to
        // the help is added.
        default:
            fprintf(stderr, "Try '%s --help'.\n", argv[0]);
            return 1;
        }
    }
    int operands = argc - optind;
    // With --install one operand is PACK and two are NAME PACK, the latter only when no name was
    // attached: "--install=a b pack.zip" is refused. Without it the two operands are PACK DIR.
    bool fits = install ? operands == 1 || (operands == 2 && !install_name) : operands == 2;
    if (!fits || (system && !install)) {
        if (system && !install)
            fprintf(stderr, "%s: --system goes with --install\n", argv[0]);
        fprintf(stderr, usage_lines, argv[0]);
        return 1;
    }
    // The last operand is PACK in both --install forms. In the PACK DIR form it is DIR, and the
    // branch below overwrites it. The check above guarantees at least one operand.
    Request request = {{argv[argc - 1], "", "", force, keep_levels, false}, system};
    std::string error;
    if (install) {
        if (operands == 2)
            install_name = argv[optind];
        if (!install_target(&request, install_name, &error))
            return failure(error);
        // Only a note: the import goes on into root's own sets.
        if (geteuid() == 0 && !system)
            fprintf(stderr, "clatterquill-import: note: as root, the set goes into root's own clip"
                            " sets; --system installs it for every user\n");
    } else {
        request.import.pack = argv[optind];
        request.import.target = target_path(argv[optind + 1]);
        // A directory written straight into a clip root is a set: its name
        // must be one that the listing and the completion keep whole.
        const std::string &target = request.import.target;
        const char *name = clip_set_name_in(target.c_str());
        // A null name, or one with a further "/", means DIR is not directly a set of a clip root,
        // and its name is then left unchecked.
        std::string problem = name && !strchr(name, '/') ? set_name_problem(name) : "";
        if (!problem.empty())
            return failure(target + ": \"" + name + "\" is not a set name: " + problem);
    }
    // A signal ends the import at the next file, clip or chunk of audio,
    // which removes what it wrote; then the process ends by that signal, as
    // it would have at once.
    struct sigaction action = {};
    action.sa_handler = on_signal;
    // Calls that a signal interrupts are resumed where the system allows it, so the import stops
    // at its own checks and not through a stray EINTR error from a read or write.
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal_number, &action, nullptr);
    int status = import_pack(request);
    // A signal that comes too late to stop the import leaves status 0, and the finished set is
    // reported as a normal success.
    if (status != 0 && import_interrupted) {
        // The default action has to be restored first: with on_signal still in place, raise would
        // merely set the flag again and return. Ending by the signal lets a calling shell see the
        // interruption, as status 130 for SIGINT (128 + 2), and not an ordinary failure.
        signal(import_interrupted, SIG_DFL);
        raise(import_interrupted);
    }
    return status;
}
