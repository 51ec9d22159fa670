/*
 * Writes synthetic FLAC clips, chooses or builds the clip directory to measure, brings the engine
 * up and down, and turns raw samples and /proc text into numbers. Clip writing goes through one
 * FLAC writer, and the fixture set is many such clips laid out under the engine's own file names.
 * The engine half relies on order: the configuration is written and ALSOFT_CONF set before audio
 * is opened, and clips are flushed before it is closed. Engine calls that touch clips or audio run
 * under engine_lock.
 */
#include "bench_support.h"

#include "engine/audio.h"
#include "engine/clips.h"
#include "frame/options.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

static const int CLIP_RATE = 48000;

static bool write_flac(const std::string &path, const std::vector<short> &samples)
{
    int frames = (int)samples.size();
    SF_INFO info = {};
    info.samplerate = CLIP_RATE;
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return false;
    // The count is in items, which equals frames because the clip is mono. A short write still
    // goes on to sf_close, so the handle is released either way.
    bool ok = sf_write_short(file, samples.data(), frames) == frames;
    return sf_close(file) == 0 && ok;
}

bool write_clip(const std::string &path, double seconds, double peak, unsigned seed)
{
    int frames = (int)(seconds * CLIP_RATE);
    std::vector<short> samples(frames);
    unsigned noise = seed * 2654435761u + 1;
    for (int i = 0; i < frames; i++) {
        // Unsigned arithmetic wraps, so the same seed gives the same clip on each run.
        noise = noise * 1664525u + 1013904223u;
        // The top 24 bits, 0 to 16777215, map to -1.0 up to just below 1.0; 8388608 gives 0.
        double white = (int)(noise >> 8) / 8388608.0 - 1.0;
        double envelope = std::exp(-6.0 * i / frames);
        // Full level from the first sample: onsets are found by level.
        double sign = i == 0 ? 1.0 : white;
        // With peak 0.5 the first sample is 16383.5, rounded to 16384. A peak above 1 would not
        // fit a short.
        samples[i] = (short)std::lround(32767.0 * peak * envelope * sign);
    }
    return write_flac(path, samples);
}

std::vector<short> tone_samples(double seconds, double peak)
{
    std::vector<short> samples((size_t)(seconds * CLIP_RATE));
    short level = (short)std::lround(32767.0 * peak);
    // The sign flips every 48 samples, so a cycle is 96 samples: 48000 / 96 = 500 Hz.
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = (i / (CLIP_RATE / 1000)) % 2 ? (short)-level : level;
    return samples;
}

bool write_tone(const std::string &path, double seconds, double peak)
{
    return write_flac(path, tone_samples(seconds, peak));
}

bool write_fixture_set(const std::string &dir)
{
    // The result is ignored because the directory may already exist; if it is missing, the first
    // write_clip fails instead.
    mkdir(dir.c_str(), 0755);
    for (int i = 0; i < 110; i++) {
        int code = i < 109 ? i + 1 : MOUSE_CODE;
        for (int state = 0; state < 2; state++)
            for (int variant = 0; variant < 6; variant++) {
                char path[CLIP_PATH_SIZE];
                clip_path_format(path, sizeof path, dir.c_str(), code, state, variant, "flac");
                // The remainder runs from 0 to 10. Code 30, state 1, variant 0 gives 211 % 11 = 2,
                // so 0.13 s.
                double seconds = 0.1 + 0.15 * ((code * 7 + variant * 3 + state) % 11) / 10.0;
                // Variant stays below 8 and state below 2, so no two clips share a seed.
                if (!write_clip(path, seconds, 0.5, code * 16 + state * 8 + variant))
                    return false;
            }
    }
    return true;
}

std::string default_set_dir()
{
    if (const char *dir = getenv("CQ_BENCH_SET"))
        return dir;
    std::string built = std::string(CQ_BENCH_CLIPS_DIR) + "/clatterquill";
    struct stat st;
    if (stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return built;
    std::string dir = bench_temp_dir("cq-bench-set");
    if (dir.empty() || !write_fixture_set(dir))
        return std::string();
    return dir;
}

int set_codes(const std::string &dir, int *codes, int limit)
{
    bool present[CODE_LIMIT] = {};
    DIR *listing = opendir(dir.c_str());
    if (!listing)
        return 0;
    while (struct dirent *entry = readdir(listing)) {
        char *end;
        long code = strtol(entry->d_name, &end, 16);
        // "1e-1.flac" parses as 0x1e and stops at the dash. Names without a leading hex number and
        // dash are skipped.
        if (end != entry->d_name && *end == '-' && code >= 0 && code < CODE_LIMIT)
            present[code] = true;
    }
    closedir(listing);
    int count = 0;
    // Walking the flags yields each code once, in ascending order; past the limit the highest
    // codes are dropped.
    for (int code = 0; code < CODE_LIMIT && count < limit; code++)
        if (present[code])
            codes[count++] = code;
    return count;
}

std::string bench_null_openal_config()
{
    std::string conf = bench_temp_dir("cq-bench-al") + "/alsoft.conf";
    FILE *file = fopen(conf.c_str(), "w");
    if (!file)
        return "";
    fputs("[general]\ndrivers = null\n", file);
    fclose(file);
    return conf;
}

bool engine_start_null(const std::string &clip_dir)
{
    static std::string clips; // Options.clip_dir borrows it
    std::string conf = bench_null_openal_config();
    if (conf.empty())
        return false;
    setenv("ALSOFT_CONF", conf.c_str(), 1);

    clips = clip_dir;
    Options.clip_dir = clips.c_str();
    std::lock_guard hold(engine_lock);
    return audio_open(nullptr) == 0;
}

void engine_stop()
{
    std::lock_guard hold(engine_lock);
    clips_flush();
    audio_close();
}

void engine_flush()
{
    std::lock_guard hold(engine_lock);
    clips_flush();
}

Figures figures(std::vector<double> values)
{
    Figures f = {NAN, NAN, NAN, NAN};
    if (values.empty())
        return f;
    std::sort(values.begin(), values.end());
    auto rank = [&](double q) {
        // Nearest rank, clamped to 1..n: for 5 values the median is ceil(2.5) = 3, the third
        // smallest, and p95 is the fifth. An even count takes the lower middle value.
        size_t index = (size_t)std::ceil(q * (double)values.size());
        return values[std::min(values.size(), std::max<size_t>(index, 1)) - 1];
    };
    f.median = rank(0.5);
    f.p95 = rank(0.95);
    f.p99 = rank(0.99);
    f.max = values.back();
    return f;
}

double cpu_seconds(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *file = fopen(path.c_str(), "r");
    if (!file)
        return NAN;
    char text[2048];
    size_t length = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[length] = '\0';
    const char *fields = strrchr(text, ')'); // the name may hold spaces
    unsigned long utime = 0, stime = 0;
    // Starting at the state letter, eleven fields are skipped to reach utime and stime, both in
    // clock ticks.
    if (!fields || sscanf(fields + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                          &utime, &stime) != 2)
        return NAN;
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

long status_kib(pid_t pid, const char *field)
{
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *file = fopen(path.c_str(), "r");
    if (!file)
        return -1;
    std::string format = std::string(field) + ": %ld kB";
    char line[256];
    long kib = -1;
    // A line for another field fails to match and leaves kib at -1, so a field that is absent also
    // returns -1.
    while (fgets(line, sizeof line, file))
        if (sscanf(line, format.c_str(), &kib) == 1)
            break;
    fclose(file);
    return kib;
}
