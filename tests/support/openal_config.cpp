/*
 * Writes OpenAL Soft configurations, and measures the WAV files rendered under them.
 * read_rendered_wav turns a file into interleaved floats, find_bursts cuts those into runs of
 * sound, and channel_rms and zero_crossing_hz give each run its level and pitch. burst_tone_hz
 * then takes one of these runs and measures its pitch more finely. Frame ranges include their
 * first frame and exclude their last.
 */
#include "support/openal_config.h"

#include "support/fixtures.h"
#include "support/program.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

std::string write_openal_config(const std::string &dir, const std::string &wav_path,
                                const std::string &general_extra, const std::string &wave_extra)
{
    std::string text = "[general]\n";
    text += wav_path.empty() ? "drivers = null\n" : "drivers = wave\n";
    // Goes in before any [wave] header, because a setting belongs to the section opened last.
    // wave_extra is used only when there is a wav_path.
    text += general_extra + "\n";
    if (!wav_path.empty())
        text += "[wave]\nfile = " + wav_path + "\n" + wave_extra + "\n";
    std::string path = dir + "/alsoft.conf";
    write_text_file(path, text);
    return path;
}

std::vector<std::string> quiet_program_env()
{
    // Static, so the directory and its file are made once and shared by later calls in this
    // process.
    static std::string config = write_openal_config(make_temp_dir("cq-quiet"), "");
    return {"DISPLAY", "POSIXLY_CORRECT", "CLATTERQUILL_WAV_DIR", "LC_ALL=C",
            "ALSOFT_CONF=" + config};
}

void use_openal_config(const std::string &config_path)
{
    setenv("ALSOFT_CONF", config_path.c_str(), 1);
}

static uint32_t little32(const unsigned char *p)
{
    // The top byte is widened to unsigned first: as an int, a byte of 0x80 or more shifted by 24
    // would run into the sign bit.
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint16_t little16(const unsigned char *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

RenderedAudio read_rendered_wav(const std::string &path)
{
    RenderedAudio audio;
    std::string bytes = read_file(path);
    const unsigned char *data = (const unsigned char *)bytes.data();
    // The chunks begin after 12 bytes: "RIFF", a size and the form type.
    size_t at = 12, size = bytes.size();
    int bits = 0, format = 0;
    if (size < 12 || memcmp(data, "RIFF", 4) != 0)
        return audio;
    while (at + 8 <= size) {
        uint32_t length = little32(data + at + 4);
        // The fields read here end 24 bytes from the chunk's start: 8 of chunk header and 16 of
        // format.
        if (memcmp(data + at, "fmt ", 4) == 0 && at + 24 <= size) {
            format = little16(data + at + 8);
            audio.channels = little16(data + at + 10);
            audio.rate = (int)little32(data + at + 12);
            bits = little16(data + at + 22);
            if (format == 0xfffe && at + 34 <= size) // extensible: the sub-format names it
                format = little16(data + at + 32);
        } else if (memcmp(data + at, "data", 4) == 0) {
            // The size may be unset when the writer never closed the file.
            size_t first = at + 8;
            size_t step = bits / 8;
            // Without a "fmt " chunk before the data, the sample size and channels are still 0 and
            // nothing can be decoded.
            if (!step || !audio.channels)
                return audio;
            // Goes by the size of the file instead of the chunk's length, and leaves out a last
            // sample that is cut short.
            for (size_t i = first; i + step <= size; i += step) {
                if (bits == 16)
                    audio.samples.push_back((int16_t)little16(data + i) / 32768.0f);
                else if (bits == 32 && format == 3)
                    audio.samples.push_back(*(const float *)(data + i));
                else if (bits == 32)
                    audio.samples.push_back((int32_t)little32(data + i) / 2147483648.0f);
                else if (bits == 8)
                    audio.samples.push_back((data[i] - 128) / 128.0f);
            }
            // Drops a last frame that is incomplete: 5 stereo samples make 2 frames, so 4 samples
            // stay.
            audio.samples.resize(audio.frames() * audio.channels);
            return audio;
        }
        // Chunks are padded to an even length: after one of 5 bytes, at moves on by 8 + 5 + 1 =
        // 14.
        at += 8 + length + (length & 1);
    }
    return audio;
}

double channel_rms(const RenderedAudio &audio, int channel, size_t first, size_t last)
{
    last = std::min(last, audio.frames());
    // An empty range counts as silence, which also avoids a division by zero below.
    if (first >= last)
        return 0;
    double sum = 0;
    for (size_t f = first; f < last; f++) {
        double s = audio.samples[f * audio.channels + channel];
        sum += s * s;
    }
    return std::sqrt(sum / (double)(last - first));
}

// Does not clamp last as channel_rms does, so the range must lie within the audio and must not be
// empty.
double zero_crossing_hz(const RenderedAudio &audio, int channel, size_t first, size_t last)
{
    int crossings = 0;
    for (size_t f = first + 1; f < last; f++) {
        float before = audio.samples[(f - 1) * audio.channels + channel];
        float now = audio.samples[f * audio.channels + channel];
        if ((before < 0) != (now < 0))
            crossings++;
    }
    // A cycle crosses zero twice: 20 crossings in 480 frames at 48000 Hz are 10 cycles in 0.01 s,
    // so 1000 Hz.
    return crossings / 2.0 / ((double)(last - first) / audio.rate);
}

std::vector<Burst> find_bursts(const RenderedAudio &audio)
{
    // One millisecond in frames: 48 at 48000 Hz.
    const size_t window = audio.rate / 1000;
    const size_t gap_windows = 5;
    std::vector<Burst> bursts;
    bool inside = false;
    size_t first = 0, last = 0, quiet = 0;
    for (size_t start = 0; start + window <= audio.frames(); start += window) {
        float peak = 0;
        for (size_t i = start * audio.channels; i < (start + window) * audio.channels; i++)
            peak = std::max(peak, std::fabs(audio.samples[i]));
        bool loud = peak > 0.02f;
        if (loud && !inside) {
            inside = true;
            first = start;
        }
        // last moves only with loud windows, so the silence that ends a burst is not part of it.
        // With windows 0 to 2 loud, 3 to 6 quiet and 7 loud, the four quiet ones are too few to
        // split it: one burst of 8 windows, frames 0 to 384 at 48000 Hz.
        if (loud) {
            last = start + window;
            quiet = 0;
        } else if (inside && ++quiet >= gap_windows) {
            inside = false;
            bursts.push_back({first, last, 0, 0, 0});
        }
    }
    // A sound that lasts to the end of the render has no silence after it to close it.
    if (inside)
        bursts.push_back({first, last, 0, 0, 0});
    for (Burst &burst : bursts) {
        burst.left_rms = channel_rms(audio, 0, burst.first, burst.last);
        burst.right_rms = channel_rms(audio, 1, burst.first, burst.last);
        int louder = burst.left_rms >= burst.right_rms ? 0 : 1;
        burst.hz = zero_crossing_hz(audio, louder, burst.first, burst.last);
    }
    return bursts;
}

double burst_tone_hz(const RenderedAudio &audio, const Burst &burst)
{
    int channel = burst.left_rms >= burst.right_rms ? 0 : 1;
    auto sample = [&](size_t f) { return audio.samples[f * audio.channels + channel]; };
    double first = -1, last = -1;
    // Starts at -1 because the first crossing only opens a cycle: 11 upward crossings enclose 10
    // cycles.
    int cycles = -1;
    for (size_t f = burst.first + 1; f < burst.last; f++) {
        float before = sample(f - 1), now = sample(f);
        if (!(before < 0 && now >= 0))
            continue;
        // The crossing lies on the straight line between the two samples: from -0.1 to 0.3 it
        // falls a quarter of a frame after f - 1.
        double at = (double)(f - 1) + before / (before - now);
        if (first < 0)
            first = at;
        last = at;
        cycles++;
    }
    // Fewer than two upward crossings give no full cycle, and the result is 0.
    return cycles > 0 ? cycles * audio.rate / (last - first) : 0;
}
