// clipsynth: writes the built-in clip sets as FLAC files.
//   clipsynth OUTDIR [PRESET...]   -> OUTDIR/PRESET/%02x-STATE-VARIANT.flac
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "engine/clip_names.h" // LETTER_PRESS_PEAK
#include "keys.h"
#include "presets.h"

namespace {

constexpr double kCeilingDb = -1.5;
constexpr double kTrimDb = -66.0;

// Both buffers are shared by the functions below: make_clip fills g_buf, to_pcm converts it into
// g_pcm, and write_flac stores that. Each clip must be finished before the next is made.
double g_buf[kMaxSamples];
short g_pcm[kMaxSamples];

// Returns the length after trimming, which may be shorter than what was synthesized; samples of
// g_buf beyond it are not part of the clip.
int make_clip(const Preset &p, int code, int state, int variant)
{
    int n = synth_clip(p, code, state, variant, g_buf);
    return finish_clip(g_buf, n, kTrimDb);
}

// One gain for the whole set, chosen so the median letter press peaks at
// LETTER_PRESS_PEAK; everything else keeps its level relative to that.
double preset_gain(const Preset &p)
{
    double peaks[64 * kVariants];
    int n = 0;
    for (int code = 0; code < 256; ++code)
        for (int v = 0; is_letter_key(code) && v < kVariants; ++v) {
            int len = make_clip(p, code, 1, v);
            peaks[n++] = peak_of(g_buf, len);
        }
    std::sort(peaks, peaks + n);
    // With an even count this averages the two middle peaks (n = 6: indices 2 and 3); with an odd
    // one both indices are the same (n = 5: 2 and 2).
    double median = 0.5 * (peaks[(n - 1) / 2] + peaks[n / 2]);
    return LETTER_PRESS_PEAK / median;
}

void to_pcm(const double *buf, int n, double gain)
{
    double ceiling = db_to_gain(kCeilingDb);
    double peak = peak_of(buf, n) * gain;
    // gain is this call's own copy, so a clip that would pass the ceiling is turned down alone and
    // the rest of the set keeps its level. The ceiling is about 0.841, which holds samples to
    // roughly 27,570 and so within a short.
    if (peak > ceiling)
        gain *= ceiling / peak;
    for (int i = 0; i < n; ++i)
        g_pcm[i] = static_cast<short>(std::floor(buf[i] * gain * 32767.0 + 0.5));
}

bool write_flac(const char *path, int n)
{
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path, SFM_WRITE, &info);
    if (!f) {
        // There is no handle after a failed open, so the library is asked for its general last
        // error.
        std::fprintf(stderr, "clipsynth: %s: %s\n", path, sf_strerror(nullptr));
        return false;
    }
    bool ok = sf_write_short(f, g_pcm, n) == n;
    // sf_close stands first so that it runs after a short write too; it can also report a failure
    // of its own.
    if (sf_close(f) != 0 || !ok) {
        std::fprintf(stderr, "clipsynth: %s: write failed\n", path);
        return false;
    }
    return true;
}

bool write_preset(const Preset &p, const char *outdir)
{
    char dir[4096];
    std::snprintf(dir, sizeof dir, "%s/%s", outdir, p.name);
    std::error_code ec;
    // A directory that already exists is no error, so a set can be written again over the old one.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "clipsynth: %s: %s\n", dir, ec.message().c_str());
        return false;
    }
    // Must come before the loop: it synthesizes the letter presses through g_buf, and every file
    // of the set needs the same gain.
    double gain = preset_gain(p);
    int codes[kMaxCodes];
    int n_codes = all_codes(codes);
    for (int c = 0; c < n_codes; ++c)
        for (int state = 0; state < 2; ++state)
            for (int v = 0; v < kVariants; ++v) {
                char path[4200];
                std::snprintf(path, sizeof path, "%s/%02x-%d-%d.flac", dir, codes[c], state, v);
                int n = make_clip(p, codes[c], state, v);
                to_pcm(g_buf, n, gain);
                if (!write_flac(path, n))
                    return false;
            }
    return true;
}

const Preset *find_preset(const char *name)
{
    for (const Preset &p : kPresets)
        if (std::strcmp(p.name, name) == 0)
            return &p;
    return nullptr;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: clipsynth OUTDIR [PRESET...]\npresets:");
        for (const Preset &p : kPresets)
            std::fprintf(stderr, " %s", p.name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    if (argc == 2) {
        for (const Preset &p : kPresets)
            if (!write_preset(p, argv[1]))
                return 1;
        return 0;
    }
    // Names are looked up one at a time, so presets before an unknown one are already written when
    // this returns 2. A failed write returns 1.
    for (int i = 2; i < argc; ++i) {
        const Preset *p = find_preset(argv[i]);
        if (!p) {
            std::fprintf(stderr, "clipsynth: unknown preset '%s'\n", argv[i]);
            return 2;
        }
        if (!write_preset(*p, argv[1]))
            return 1;
    }
    return 0;
}
