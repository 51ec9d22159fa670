// clatterquill-import: turns a keyboard sound pack into a clip directory.
#include "engine/clips.h"
#include "frame/catalogue.h"
#include "frame/options.h"
#include "import/audio.h"
#include "import/config.h"
#include "import/pack.h"
#include "import/staging.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <map>
#include <unistd.h>

static const char help_text[] =
    "Usage: %1$s [--force] PACK DIR\n"
    "       %1$s [--force] --install NAME PACK\n"
    "\n"
    "Turns a keyboard sound pack (a folder holding config.json and its audio, or\n"
    "a .zip of one) into a clip directory that clatterquill plays: DIR for\n"
    "clatterquill -p DIR, or, with --install, the installed set NAME for\n"
    "clatterquill --clips=NAME.\n"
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
    "missing or undecodable file, a name that leaves the pack, a config.json over\n"
    "1 MiB, more than 1 GiB of decoded audio or a clip over 10 s is refused with\n"
    "a message, and DIR is left as it was.\n";

static volatile sig_atomic_t interrupted = 0;

static void on_signal(int)
{
    interrupted = 1;
}

struct Request {
    const char *pack;
    std::string target;
    bool force;
};

struct Clip {
    int code, state, variant, count;
    const Decoded *audio;
    long first, last;
};

static void warning(const std::string &text)
{
    fprintf(stderr, "clatterquill-import: warning: %s\n", text.c_str());
}

static int failure(const std::string &text)
{
    fprintf(stderr, "clatterquill-import: %s\n", text.c_str());
    return 1;
}

static void progress(size_t done, size_t total)
{
    if (total >= 20 && isatty(STDERR_FILENO))
        fprintf(stderr, "\rDecoding %zu/%zu files%s", done, total, done == total ? "\n" : "");
}

// Decodes every file the plan names, once each, and cuts the clips.
static bool cut_clips(Pack *pack, const PackPlan &plan, std::map<std::string, Decoded> *files,
                      std::vector<Clip> *clips, std::string *error)
{
    // Files that serve only as whole clips are held to a clip's length.
    std::map<std::string, bool> whole;
    for (const KeyPlan &key : plan.keys)
        for (const ClipSource &source : key.variants)
            whole.emplace(source.file, true).first->second &= source.whole;
    size_t total = whole.size();
    size_t budget = DECODED_AUDIO_LIMIT;
    for (const KeyPlan &key : plan.keys) {
        std::vector<Clip> cut;
        for (const ClipSource &source : key.variants) {
            if (interrupted) {
                *error = "interrupted";
                return false;
            }
            auto [at, fresh] = files->emplace(source.file, Decoded{0, {}});
            std::string label = pack_file_label(*pack, source.file) + ": " + source.field + ": ";
            if (fresh) {
                std::string bytes;
                std::string file_label =
                    pack_file_label(*pack, source.file) + ": " + source.file_field + ": ";
                if (!pack_read(pack, source.file, source.file_field, PACK_FILE_SIZE_LIMIT, &bytes,
                               error) ||
                    !audio_decode(bytes, file_label, whole[source.file], &budget, &at->second,
                                  error))
                    return false;
                progress(files->size(), total);
            }
            const Decoded &audio = at->second;
            long first, last;
            std::string why;
            if (!slice_frames(source, (long)audio.mono.size(), audio.rate, &first, &last, &why)) {
                char key_name[16];
                snprintf(key_name, sizeof key_name, "%02x-%d", key.code, key.state);
                warning(label + why + "; " + key_name + " left out");
                continue;
            }
            if (last - first > CLIP_SECONDS_LIMIT * audio.rate) {
                *error = label + "a clip of more than 10 s";
                return false;
            }
            cut.push_back({key.code, key.state, (int)cut.size(), 0, &audio, first, last});
        }
        for (Clip &clip : cut) {
            clip.count = (int)cut.size();
            clips->push_back(clip);
        }
    }
    return true;
}

static bool write_clips(const std::vector<Clip> &clips, const std::string &dir, double gain,
                        std::string *error)
{
    for (const Clip &clip : clips) {
        if (interrupted) {
            *error = "interrupted";
            return false;
        }
        char path[CLIP_PATH_SIZE];
        int length = clip_path_format(path, sizeof path, dir.c_str(), clip.code, clip.state,
                                      clip.count == 1 ? -1 : clip.variant, "flac");
        if (length < 0 || length >= (int)sizeof path) {
            *error = dir + ": path too long";
            return false;
        }
        if (!flac_write(path, clip.audio->mono.data() + clip.first,
                        (size_t)(clip.last - clip.first), clip.audio->rate, gain, error))
            return false;
    }
    return true;
}

static void summary(const PackPlan &plan, const std::vector<Clip> &clips, double gain,
                    const std::string &target)
{
    int presses = 0, releases = 0, keys = 0;
    for (size_t i = 0; i < clips.size(); i++) {
        (clips[i].state ? presses : releases)++;
        keys += i == 0 || clips[i].code != clips[i - 1].code;
    }
    printf("Imported %s%s%s: %d keys, %d press and %d release clips into %s\n",
           plan.name.empty() ? "" : "\"", plan.name.empty() ? "the pack" : plan.name.c_str(),
           plan.name.empty() ? "" : "\"", keys, presses, releases, target.c_str());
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
        if (error.find("Permission denied") != std::string::npos)
            error += " (an installed set needs root: sudo clatterquill-import --install ...;"
                     " or write a directory of your own: clatterquill-import PACK DIR)";
        return failure(error);
    }
    Pack pack;
    if (!pack_open(&pack, request.pack, &error))
        return failure(error);
    std::string text;
    PackPlan plan;
    bool ok = pack_read(&pack, "config.json", "", CONFIG_SIZE_LIMIT, &text, &error) &&
              config_read(text, pack_file_label(pack, "config.json"), &plan, &error);
    for (const std::string &line : plan.warnings)
        warning(line);
    std::map<std::string, Decoded> files;
    std::vector<Clip> clips;
    ok = ok && cut_clips(&pack, plan, &files, &clips, &error);
    pack_close(&pack);
    if (ok && clips.empty()) {
        error = pack_file_label(pack, "config.json") + ": gives no sound for any key";
        ok = false;
    }
    if (!ok)
        return failure(error);

    float highest = 0, lowest = 0;
    for (const Clip &clip : clips) {
        for (long i = clip.first; i < clip.last; i++) {
            highest = std::max(highest, clip.audio->mono[(size_t)i]);
            lowest = std::min(lowest, clip.audio->mono[(size_t)i]);
        }
    }
    double gain = level_gain(highest, lowest, plan.volume);
    std::string staging;
    if (!staging_create(request.target, &staging, &error))
        return failure(error);
    if (!write_clips(clips, staging, gain, &error) ||
        !staging_commit(staging, request.target, request.force, &error)) {
        staging_remove(staging);
        return failure(error);
    }
    summary(plan, clips, gain, request.target);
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
            printf("clatterquill-import (clatterquill) 2.0.1\n");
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
    Request request = {argv[optind], "", force};
    if (install) {
        char *dir = install[0] == '.' ? nullptr : clip_set_path(install);
        if (!dir)
            return failure(std::string("--install: \"") + install +
                           "\" is not a set name (no \"/\", not starting with \".\")");
        request.target = dir;
        free(dir);
    } else {
        request.target = argv[optind + 1];
    }
    struct sigaction action = {};
    action.sa_handler = on_signal;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal_number, &action, nullptr);
    return import_pack(request);
}
