// clatterquill-import: turns a keyboard sound pack into a clip directory.
#include "frame/catalogue.h"
#include "frame/options.h"
#include "import/config.h"
#include "import/cut.h"
#include "import/pack.h"
#include "import/staging.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <unistd.h>

static const char help_text[] =
    "Usage: %1$s [--force] PACK DIR\n"
    "       %1$s [--force] --install NAME PACK\n"
    "\n"
    "Turns a keyboard sound pack (a folder holding config.json and its audio, or\n"
    "a .zip of one) into a clip directory that clatterquill plays: DIR for\n"
    "clatterquill -p DIR, or, with --install, the installed set NAME for\n"
    "clatterquill --clips=NAME. config.json stands at the pack's top or in the\n"
    "one folder below it that has one (PACK/PACK/config.json).\n"
    "\n"
    "Options:\n"
    "  -i, --install=NAME   write the set NAME into %2$s\n"
    "                       (which usually takes root: sudo)\n"
    "  -f, --force          replace the directory if it exists\n"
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
    "Levels: the pack's own, times its recommended_volume, so that the keys keep\n"
    "the balance their recording gave them; when that would push the loudest\n"
    "sample past full scale, the whole pack is lowered together until it fits.\n"
    "Nothing is normalized and nothing clips.\n"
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

static void on_signal(int signal_number)
{
    import_interrupted = signal_number;
}

struct Request {
    const char *pack;
    std::string target;
    bool force, install;
};

// A progress line on a terminal is ended before any other line.
static bool progress_open;

static void progress_end()
{
    if (progress_open)
        fputc('\n', stderr);
    progress_open = false;
}

static void warning(const std::string &text)
{
    progress_end();
    fprintf(stderr, "clatterquill-import: warning: %s\n", pack_printable(text).c_str());
}

static int failure(const std::string &text)
{
    progress_end();
    fprintf(stderr, "clatterquill-import: %s\n", pack_printable(text).c_str());
    return 1;
}

static void progress(const char *doing, size_t done, size_t total, const char *what)
{
    if (total < 20 || !isatty(STDERR_FILENO))
        return;
    fprintf(stderr, "\r%s %zu/%zu %s", doing, done, total, what);
    progress_open = true;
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

static void summary(const PackPlan &plan, const std::vector<Clip> &clips, double gain,
                    const std::string &target)
{
    int presses = 0, releases = 0, keys = 0;
    for (size_t i = 0; i < clips.size(); i++) {
        (clips[i].state ? presses : releases)++;
        keys += i == 0 || clips[i].code != clips[i - 1].code;
    }
    // Appended, not added: GCC 12 warns about "\"" + string (-Wrestrict).
    std::string name = "the pack";
    if (!plan.name.empty())
        name = std::string("\"").append(pack_excerpt(plan.name)).append("\"");
    printf("Imported %s: %d keys, %d press and %d release clips into %s\n",
           pack_printable(name).c_str(), keys, presses, releases, pack_printable(target).c_str());
    if (gain == 1.0)
        printf("Levels: as recorded\n");
    else if (gain == plan.volume)
        printf("Levels: as recorded, times the pack's recommended volume %g (%+.1f dB)\n",
               plan.volume, 20 * std::log10(gain));
    else
        printf("Levels: as recorded, lowered by %.1f dB together so that nothing clips\n",
               -20 * std::log10(gain));
}

static int import_pack(const Request &request)
{
    std::string error;
    if (!staging_check(request.target, request.force, &error)) {
        if (request.install && errno == EACCES)
            error += " (installed sets need root: sudo clatterquill-import --install NAME PACK;"
                     " or import into a directory of your own: clatterquill-import PACK DIR,"
                     " then clatterquill -p DIR)";
        return failure(error);
    }
    std::vector<std::string> leftovers;
    staging_sweep(request.target, &leftovers);
    for (const std::string &path : leftovers)
        fprintf(stderr, "clatterquill-import: removed %s, left by an import that did not finish\n",
                pack_printable(path).c_str());
    Pack pack;
    if (!pack_open(&pack, request.pack, &error))
        return failure(error);
    std::string text;
    PackPlan plan;
    bool ok = pack_read(&pack, "config.json", "", CONFIG_SIZE_LIMIT, &text, &error) &&
              config_read(text, pack_file_label(pack, "config.json"), &plan, &error);
    for (const std::string &line : plan.warnings)
        warning(line);
    Cut cut;
    ok = ok && cut_clips(&pack, plan, PACK_BOUNDS, decoding, &cut, &error);
    for (const std::string &line : cut.warnings)
        warning(line);
    pack_close(&pack);
    if (ok && cut.clips.empty()) {
        error = pack_file_label(pack, "config.json") + ": gives no sound for any key";
        ok = false;
    }
    if (!ok)
        return failure(error);

    double gain = cut_gain(cut, plan.volume);
    Staging staging;
    if (!staging_create(request.target, &staging, &error))
        return failure(error);
    if (!cut_write(cut, staging.path, request.target, gain, writing, &error) ||
        !staging_commit(staging.path, request.target, request.force, &error)) {
        staging_remove(staging.path);
        return failure(error);
    }
    summary(plan, cut.clips, gain, request.target);
    return 0;
}

int main(int argc, char **argv)
{
    static const struct option options[] = {
        {"install", required_argument, nullptr, 'i'},
        {"force", no_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    const char *install = nullptr;
    bool force = false;
    int option;
    while ((option = getopt_long(argc, argv, "i:fhV", options, nullptr)) != -1) {
        switch (option) {
        case 'i':
            install = optarg;
            break;
        case 'f':
            force = true;
            break;
        case 'h':
            printf(help_text, argv[0], CLIPS_ROOT);
            return 0;
        case 'V':
            printf("clatterquill-import (clatterquill) %s\n", VERSION);
            return 0;
        default:
            fprintf(stderr, "Try '%s --help'.\n", argv[0]);
            return 1;
        }
    }
    int operands = argc - optind;
    if (operands != (install ? 1 : 2)) {
        fprintf(stderr, "Usage: %s [--force] PACK DIR\n       %s [--force] --install NAME PACK\n",
                argv[0], argv[0]);
        return 1;
    }
    Request request = {argv[optind], "", force, install != nullptr};
    if (install) {
        char *dir = install[0] == '.' ? nullptr : clip_set_path(install);
        if (!dir)
            return failure(std::string("--install: \"") + install +
                           "\" is not a set name (no \"/\", not starting with \".\")");
        request.target = dir;
        free(dir);
    } else {
        request.target = target_path(argv[optind + 1]);
    }
    // A signal ends the import at the next file, clip or chunk of audio,
    // which removes what it wrote; then the process ends by that signal, as
    // it would have at once.
    struct sigaction action = {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal_number, &action, nullptr);
    int status = import_pack(request);
    if (status != 0 && import_interrupted) {
        signal(import_interrupted, SIG_DFL);
        raise(import_interrupted);
    }
    return status;
}
