#include "import/audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sndfile.h>

struct MemoryFile {
    const std::string *bytes;
    sf_count_t at;
};

static sf_count_t memory_length(void *data)
{
    return (sf_count_t)((MemoryFile *)data)->bytes->size();
}

static sf_count_t memory_seek(sf_count_t offset, int whence, void *data)
{
    MemoryFile *file = (MemoryFile *)data;
    sf_count_t base = whence == SEEK_CUR ? file->at : whence == SEEK_END ? memory_length(data) : 0;
    sf_count_t at = base + offset;
    if (at < 0 || at > memory_length(data))
        return -1;
    file->at = at;
    return at;
}

static sf_count_t memory_read(void *into, sf_count_t count, void *data)
{
    MemoryFile *file = (MemoryFile *)data;
    sf_count_t left = memory_length(data) - file->at;
    count = std::max<sf_count_t>(0, std::min(count, left));
    memcpy(into, file->bytes->data() + file->at, (size_t)count);
    file->at += count;
    return count;
}

static sf_count_t memory_write(const void *, sf_count_t, void *)
{
    return 0;
}

static sf_count_t memory_tell(void *data)
{
    return ((MemoryFile *)data)->at;
}

constexpr sf_count_t DECODE_CHUNK_FRAMES = 16384;

static std::string too_much(const std::string &label)
{
    return label + "the pack decodes to more than " +
           std::to_string(DECODED_AUDIO_LIMIT >> 20) + " MiB of audio";
}

bool audio_decode(const std::string &bytes, const std::string &label, bool whole_clip,
                  size_t *budget, Decoded *out, std::string *error)
{
    SF_VIRTUAL_IO io = {memory_length, memory_seek, memory_read, memory_write, memory_tell};
    MemoryFile file = {&bytes, 0};
    SF_INFO info = {};
    SNDFILE *sound = sf_open_virtual(&io, SFM_READ, &info, &file);
    if (!sound) {
        *error = label + "cannot be decoded (" + sf_strerror(nullptr) + ")";
        return false;
    }
    if (info.channels <= 0 || info.channels > 1024 || info.samplerate <= 0 ||
        info.samplerate > 768000) {
        sf_close(sound);
        *error = label + "cannot be decoded (" + std::to_string(info.channels) + " channels at " +
                 std::to_string(info.samplerate) + " Hz)";
        return false;
    }
    // A header that promises too much is refused at once; one that promises
    // little is not trusted either: the frames are counted as they decode.
    if (info.frames > 0 &&
        (double)info.frames * info.channels * DECODED_SAMPLE_SIZE > (double)*budget) {
        sf_close(sound);
        *error = too_much(label);
        return false;
    }
    double frame_limit = whole_clip ? CLIP_SECONDS_LIMIT * info.samplerate : 1e300;
    out->rate = info.samplerate;
    out->mono.clear();
    std::vector<float> chunk((size_t)(DECODE_CHUNK_FRAMES * info.channels));
    for (;;) {
        sf_count_t got = sf_readf_float(sound, chunk.data(), DECODE_CHUNK_FRAMES);
        if (got <= 0)
            break;
        size_t cost = (size_t)got * (size_t)info.channels * DECODED_SAMPLE_SIZE;
        if (cost > *budget) {
            sf_close(sound);
            *error = too_much(label);
            return false;
        }
        *budget -= cost;
        for (sf_count_t frame = 0; frame < got; frame++) {
            double sum = 0;
            for (int channel = 0; channel < info.channels; channel++)
                sum += chunk[(size_t)(frame * info.channels + channel)];
            out->mono.push_back((float)(sum / info.channels));
        }
        if (out->mono.size() > frame_limit) {
            sf_close(sound);
            *error = label + "a clip of more than 10 s";
            return false;
        }
    }
    sf_close(sound);
    if (out->mono.empty()) {
        *error = label + "holds no audio";
        return false;
    }
    return true;
}

long frame_at(double ms, int rate)
{
    return (long)std::floor(ms * rate / 1000.0 + 0.5);
}

bool slice_frames(const ClipSource &source, long frames, int rate, long *first, long *last,
                  std::string *why)
{
    char text[160];
    if (source.whole) {
        *first = 0;
        *last = frames;
        return true;
    }
    snprintf(text, sizeof text, "%g to %g ms", source.start_ms, source.end_ms);
    std::string span = text;
    if (source.start_ms < 0 || source.end_ms > 1e12) {
        *why = span + " lies outside the audio";
        return false;
    }
    if (source.end_ms <= source.start_ms) {
        *why = span + " is empty or negative";
        return false;
    }
    *first = frame_at(source.start_ms, rate);
    *last = std::min(frame_at(source.end_ms, rate), frames);
    if (*first >= frames) {
        snprintf(text, sizeof text, " starts beyond the audio's end (%.1f ms)",
                 frames * 1000.0 / rate);
        *why = span + text;
        return false;
    }
    if (*last <= *first) {
        *why = span + " holds no whole sample";
        return false;
    }
    return true;
}

// 16-bit samples run from -32768 to 32767: a recording that peaks at full
// scale in 16 bits passes unchanged.
constexpr double HIGHEST = 32767.0 / 32768.0;

double level_gain(float highest, float lowest, double volume)
{
    double gain = volume;
    if (highest * gain > HIGHEST)
        gain = HIGHEST / highest;
    if (-lowest * gain > 1.0)
        gain = -1.0 / lowest;
    return gain;
}

bool flac_write(const std::string &path, const float *samples, size_t count, int rate,
                double gain, std::string *error)
{
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE *sound = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!sound) {
        *error = path + ": " + sf_strerror(nullptr);
        return false;
    }
    std::vector<short> pcm(count);
    for (size_t i = 0; i < count; i++) {
        double value = std::nearbyint(samples[i] * gain * 32768.0);
        pcm[i] = (short)std::clamp(value, -32768.0, 32767.0);
    }
    bool ok = sf_writef_short(sound, pcm.data(), (sf_count_t)count) == (sf_count_t)count;
    if (!ok)
        *error = path + ": " + sf_strerror(sound);
    if (sf_close(sound) != 0 && ok) {
        *error = path + ": cannot be written";
        ok = false;
    }
    return ok;
}
