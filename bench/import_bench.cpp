// How long clatterquill-import takes, and how much memory it holds, on the
// two kinds of pack users bring: a 40 s sprite cut into about 100 keys'
// presses and releases, and a pack of 200 files (each also as a .zip),
// written to tmpfs (/dev/shm) and to a disk (/var/tmp), where the syncs of
// every clip cost what the disk takes. Then on hostile packs, to tmpfs: a
// decoding bomb, names in another case among 70,000 files, and a name of
// 1 MiB.
//   cq_import_bench [--runs N] [--hostile-runs N] [--program PATH]
// default 10 runs of each (3 of the hostile ones), of the importer of this
// build.
#include "bench_support.h"
#include "support/wav_bytes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sndfile.h>
#include <string>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

constexpr int KEYS = 100;
constexpr int SPRITE_RATE = 44100;
constexpr double SPRITE_SECONDS = 40.0;
constexpr int FILE_RATE = 48000;
constexpr double FILE_SECONDS = 0.15;

// The codes of 100 keys of the main block and the keypad, as packs number them.
static std::vector<int> key_codes()
{
    std::vector<int> codes;
    for (int code = 1; code <= 88; code++)
        if (code <= 83 || code >= 86)
            codes.push_back(code);
    for (int extended : {3612, 3613, 3637, 3640, 3655, 3657, 3663, 3665, 3666, 3667, 57416,
                         57419, 57421, 57424})
        if (codes.size() < KEYS)
            codes.push_back(extended);
    return codes;
}

// A click-like decaying noise burst per stretch, loud enough to be real.
static std::vector<short> clicks(double seconds, int rate, int channels, unsigned seed)
{
    std::vector<short> samples((size_t)(seconds * rate) * (size_t)channels);
    for (size_t frame = 0; frame < samples.size() / (size_t)channels; frame++) {
        double t = fmod((double)frame / rate, 0.2);
        seed = seed * 1103515245 + 12345;
        double noise = ((seed >> 16) & 0x7fff) / 16384.0 - 1.0;
        short value = (short)(20000 * exp(-t * 60) * noise);
        for (int c = 0; c < channels; c++)
            samples[frame * (size_t)channels + (size_t)c] = value;
    }
    return samples;
}

static bool write_ogg(const std::string &path, const std::vector<short> &samples, int channels,
                      int rate)
{
    SF_INFO info = {};
    info.channels = channels;
    info.samplerate = rate;
    info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return false;
    sf_writef_short(file, samples.data(), (sf_count_t)samples.size() / channels);
    return sf_close(file) == 0;
}

static void write_text(const std::string &path, const std::string &text)
{
    FILE *file = fopen(path.c_str(), "w");
    if (file) {
        fputs(text.c_str(), file);
        fclose(file);
    }
}

// Format 2, a stereo Ogg sprite: each key's press and release 150 ms apart.
static bool sprite_pack(const std::string &dir)
{
    std::filesystem::create_directories(dir);
    if (!write_ogg(dir + "/sound.ogg", clicks(SPRITE_SECONDS, SPRITE_RATE, 2, 1), 2, SPRITE_RATE))
        return false;
    std::string defines;
    std::vector<int> codes = key_codes();
    for (size_t i = 0; i < codes.size(); i++) {
        int start = (int)i * 400;
        defines += (i ? ", " : "") + std::string("\"") + std::to_string(codes[i]) + "\": [" +
                   std::to_string(start) + ", 150], \"" + std::to_string(codes[i]) + "-up\": [" +
                   std::to_string(start + 200) + ", 120]";
    }
    write_text(dir + "/config.json", "{\"version\": 2, \"key_define_type\": \"single\", "
                                     "\"sound\": \"sound.ogg\", \"defines\": {" + defines + "}}");
    return true;
}

// Format 2, one Ogg file for each key's press and each release: 200 files.
static bool multi_pack(const std::string &dir)
{
    std::filesystem::create_directories(dir + "/press");
    std::filesystem::create_directories(dir + "/release");
    std::string defines;
    std::vector<int> codes = key_codes();
    for (size_t i = 0; i < codes.size(); i++) {
        std::string name = std::to_string(codes[i]) + ".ogg";
        if (!write_ogg(dir + "/press/" + name, clicks(FILE_SECONDS, FILE_RATE, 1, 2 + i), 1,
                       FILE_RATE) ||
            !write_ogg(dir + "/release/" + name, clicks(FILE_SECONDS, FILE_RATE, 1, 500 + i), 1,
                       FILE_RATE))
            return false;
        defines += (i ? ", " : "") + std::string("\"") + std::to_string(codes[i]) +
                   "\": \"press/" + name + "\", \"" + std::to_string(codes[i]) +
                   "-up\": \"release/" + name + "\"";
    }
    write_text(dir + "/config.json", "{\"version\": 2, \"key_define_type\": \"multi\", "
                                     "\"defines\": {" + defines + "}}");
    return true;
}

// A .zip of about 255 KiB: config.json and a 256 MiB ADPCM WAV of silence,
// 535 million samples.
static bool bomb_pack(const std::string &dir)
{
    std::filesystem::create_directories(dir + "/bomb");
    write_text(dir + "/bomb/config.json", "{\"key_define_type\": \"single\", \"sound\": "
                                          "\"bomb.wav\", \"defines\": {\"30\": [0, 10]}}");
    std::string bytes = adpcm_silence(256 << 20);
    FILE *file = fopen((dir + "/bomb/bomb.wav").c_str(), "wb");
    bool written = file && fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (file)
        written = fclose(file) == 0 && written;
    return written && program_run({"sh", "-c", "cd " + dir + "/bomb && zip -q ../bomb.zip "
                                   "config.json bomb.wav"}, {}, 120).status == 0;
}

constexpr int CASE_KEYS = 86; // pressed and released, 8 variants each: 1,376 names
constexpr int CASE_FILES = 70000;

// Format 2, 8 variants of each press and release of 86 keys, among 70,000
// files in one folder; config.json names them in upper case, as a pack made
// on Windows may, when written_case is false.
static bool case_pack(const std::string &dir, bool written_case)
{
    std::filesystem::create_directories(dir);
    if (!write_ogg(dir + "/one.ogg", clicks(0.05, FILE_RATE, 1, 3), 1, FILE_RATE))
        return false;
    std::string defines;
    std::vector<int> codes = key_codes();
    int files = 1;
    for (int i = 0; i < CASE_KEYS; i++) {
        for (const char *state : {"", "-up"}) {
            std::string stem = "k" + std::to_string(codes[(size_t)i]) + (*state ? "u" : "d") + "_";
            for (int variant = 0; variant < 8; variant++, files++) {
                std::string name = stem + std::to_string(variant) + ".ogg";
                if (link((dir + "/one.ogg").c_str(), (dir + "/" + name).c_str()) != 0)
                    return false;
            }
            std::string named = stem + "{0-7}.ogg";
            if (!written_case)
                for (char &c : named)
                    c = (char)toupper((unsigned char)c);
            defines += std::string(defines.empty() ? "" : ", ") + "\"" +
                       std::to_string(codes[(size_t)i]) + state + "\": \"" + named + "\"";
        }
    }
    for (; files < CASE_FILES; files++)
        write_text(dir + "/other" + std::to_string(files), "");
    write_text(dir + "/config.json", "{\"version\": 2, \"key_define_type\": \"multi\", "
                                     "\"defines\": {" + defines + "}}");
    return true;
}

// A sound named by "a/" 520,000 times: a name of 1 MiB.
static bool long_name_pack(const std::string &dir)
{
    std::filesystem::create_directories(dir);
    std::string name;
    for (int i = 0; i < 520000; i++)
        name += "a/";
    write_text(dir + "/config.json", "{\"key_define_type\": \"single\", \"sound\": \"" + name +
                                     "s.ogg\", \"defines\": {\"30\": [0, 10]}}");
    return true;
}

struct Run {
    double seconds;
    long max_rss_kib;
    int status;
};

static Run run(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back((char *)arg.c_str());
    argv.push_back(nullptr);
    fflush(stdout);
    double start = bench_now();
    pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr); // warnings, and the hostile packs' refusals
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage = {};
    wait4(pid, &status, 0, &usage);
    return {bench_now() - start, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

static const char *program = CLATTERQUILL_IMPORT_BINARY;

// A hostile pack may be imported or refused (status 0 or 1), as another
// build's importer may do either; the figures say which.
constexpr int EITHER = -1;

// status: what the import must end with, 0, or EITHER.
static void measure(const char *title, const std::string &pack, const std::string &work, int runs,
                    int status = 0)
{
    int ended = 0;
    std::vector<double> times;
    long rss = 0;
    for (int i = 0; i < runs; i++) {
        std::string out = work + "/out";
        std::filesystem::remove_all(out);
        Run r = run({program, pack, out});
        ended = r.status;
        if (status == EITHER ? r.status != 0 && r.status != 1 : r.status != status) {
            printf("%s: the import ended with status %d, not %d\n", title, r.status, status);
            exit(1);
        }
        times.push_back(r.seconds);
        rss = std::max(rss, r.max_rss_kib);
    }
    size_t files = 0;
    std::error_code none; // a refused pack writes nothing
    for ([[maybe_unused]] const auto &entry :
         std::filesystem::directory_iterator(work + "/out", none))
        files++;
    std::sort(times.begin(), times.end());
    printf("  %-32s %4zu clips  median %6.1f ms  max %6.1f ms  peak RSS %5.1f MiB%s\n", title,
           files, times[times.size() / 2] * 1000, times.back() * 1000, rss / 1024.0,
           ended ? "  (refused)" : "");
}

// What the clips are written to: tmpfs keeps them in memory, anything else
// is taken for a disk.
static std::string file_system_of(const std::string &dir)
{
    constexpr long TMPFS = 0x01021994, EXT4 = 0xEF53, XFS = 0x58465342, BTRFS = 0x9123683E;
    struct statfs info;
    if (statfs(dir.c_str(), &info) != 0)
        return "unknown";
    switch ((long)info.f_type) {
    case TMPFS:
        return "tmpfs";
    case EXT4:
        return "ext4";
    case XFS:
        return "xfs";
    case BTRFS:
        return "btrfs";
    }
    return "a disk";
}

int main(int argc, char **argv)
{
    int runs = 10, hostile_runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, atoi(argv[i + 1]));
        else if (strcmp(argv[i], "--hostile-runs") == 0)
            hostile_runs = std::max(1, atoi(argv[i + 1]));
        else if (strcmp(argv[i], "--program") == 0)
            program = argv[i + 1];
    }
    std::string dir = bench_temp_dir("cq-import-bench");
    bool made = !dir.empty() && sprite_pack(dir + "/sprite") && multi_pack(dir + "/multi") &&
                chdir(dir.c_str()) == 0;
    for (const char *pack : {"sprite", "multi"})
        made = made &&
               program_run({"zip", "-qr", std::string(pack) + ".zip", pack}, {}, 120).status == 0;
    if (!made) {
        fprintf(stderr, "cq_import_bench: cannot make the packs in %s\n", dir.c_str());
        return 1;
    }
    printf("%d runs each; sprite: %.0f s stereo Ogg Vorbis at %d Hz, %zu keys pressed and "
           "released; multi: %zu mono Ogg files of %.0f ms at %d Hz\n",
           runs, SPRITE_SECONDS, SPRITE_RATE, key_codes().size(), 2 * key_codes().size(),
           FILE_SECONDS * 1000, FILE_RATE);
    for (const char *place : {"/dev/shm", "/var/tmp"}) {
        std::string out = std::string(place) + "/cq-import-bench-out-XXXXXX";
        if (!mkdtemp(out.data())) {
            printf("written to %s: cannot make a directory there\n", place);
            continue;
        }
        printf("written to %s (%s):\n", place, file_system_of(out).c_str());
        measure("sprite pack, folder", dir + "/sprite", out, runs);
        measure("sprite pack, .zip", dir + "/sprite.zip", out, runs);
        measure("multi pack (200 files), folder", dir + "/multi", out, runs);
        measure("multi pack (200 files), .zip", dir + "/multi.zip", out, runs);
        std::filesystem::remove_all(out);
    }

    made = bomb_pack(dir) && case_pack(dir + "/case", true) &&
           case_pack(dir + "/wrong-case", false) && long_name_pack(dir + "/long-name") &&
           program_run({"zip", "-qr", "wrong-case.zip", "wrong-case"}, {}, 300).status == 0;
    std::string out = "/dev/shm/cq-import-bench-out-XXXXXX";
    if (!made || !mkdtemp(out.data())) {
        fprintf(stderr, "cq_import_bench: cannot make the hostile packs in %s\n", dir.c_str());
        return 1;
    }
    printf("hostile packs, %d runs each, written to /dev/shm:\n", hostile_runs);
    measure("decoding bomb (.zip)", dir + "/bomb.zip", out, hostile_runs, EITHER);
    measure("70,000 files, names as stored", dir + "/case", out, hostile_runs);
    measure("70,000 files, other case, folder", dir + "/wrong-case", out, hostile_runs);
    measure("70,000 files, other case, .zip", dir + "/wrong-case.zip", out, hostile_runs);
    measure("a name of 1 MiB", dir + "/long-name", out, hostile_runs, EITHER);
    std::filesystem::remove_all(out);
    return 0;
}
