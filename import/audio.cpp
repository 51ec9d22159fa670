#include "import/audio.h"

#include "import/cut.h"
#include "import/owners.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

// A file in memory for libsndfile: the pack's bytes to decode, or the FLAC
// bytes being encoded.
struct MemoryFile {
    const std::string *bytes; // what is read
    std::string *written;     // the same string when writing, else null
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

static sf_count_t memory_write(const void *from, sf_count_t count, void *data)
{
    MemoryFile *file = (MemoryFile *)data;
    if (!file->written || count <= 0)
        return 0;
    size_t end = (size_t)(file->at + count);
    if (end > file->written->size())
        file->written->resize(end);
    memcpy(file->written->data() + file->at, from, (size_t)count);
    file->at += count;
    return count;
}

static sf_count_t memory_tell(void *data)
{
    return ((MemoryFile *)data)->at;
}

static SF_VIRTUAL_IO memory_io = {memory_length, memory_seek, memory_read, memory_write,
                                  memory_tell};

// Samples read from libsndfile at a time, of every channel together.
constexpr size_t DECODE_CHUNK_SAMPLES = 65536;
// A file's rate goes unchanged into its clips, and a FLAC file holds at
// most this rate.
constexpr int FLAC_RATE_LIMIT = 655350;

static std::string too_much(const std::string &label)
{
    return label + "the pack decodes to more than " +
           std::to_string(DECODED_AUDIO_LIMIT >> 30) + " GiB of audio";
}

std::string long_clip(const std::string &label)
{
    return label + "a clip of more than " + std::to_string((int)CLIP_SECONDS_LIMIT) + " s";
}

// Room for wanted frames in mono, of which available bytes may be held.
// A header gave the room at the start; one that promised too few frames
// (or none) makes it grow by half, and while it grows the old block and the
// new one are held together.
static bool room_for(std::vector<float> *mono, size_t wanted, size_t available)
{
    size_t held = mono->capacity();
    if (wanted <= held)
        return true;
    size_t most = available / DECODED_FRAME_SIZE;
    if (held >= most || wanted > most - held)
        return false;
    mono->reserve(std::min(std::max(wanted, held + held / 2), most - held));
    return true;
}

bool audio_decode(const std::string &bytes, const std::string &label, bool whole_clip,
                  size_t *budget, Decoded *out, std::string *error)
{
    MemoryFile file = {&bytes, nullptr, 0};
    SF_INFO info = {};
    SoundOwner sound(sf_open_virtual(&memory_io, SFM_READ, &info, &file));
    if (!sound) {
        *error = label + "cannot be decoded (" + sf_strerror(nullptr) + ")";
        return false;
    }
    if (info.channels <= 0 || info.channels > 1024 || info.samplerate <= 0) {
        *error = label + "cannot be decoded (" + std::to_string(info.channels) + " channels at " +
                 std::to_string(info.samplerate) + " Hz)";
        return false;
    }
    if (info.samplerate > FLAC_RATE_LIMIT) {
        *error = label + "a rate of " + std::to_string(info.samplerate) + " Hz, above the " +
                 std::to_string(FLAC_RATE_LIMIT) + " Hz that a clip can keep";
        return false;
    }
    // A header that promises too much is refused at once, and one that
    // promises what fits gives the room for it; none is trusted to hold
    // its promise: the frames are counted as they decode.
    double frame_limit = whole_clip ? CLIP_SECONDS_LIMIT * info.samplerate : 1e300;
    std::vector<float> mono;
    if (info.frames > 0) {
        if ((double)info.frames * DECODED_FRAME_SIZE > (double)*budget) {
            *error = too_much(label);
            return false;
        }
        if ((double)info.frames > frame_limit) {
            *error = long_clip(label);
            return false;
        }
        mono.reserve((size_t)info.frames);
    }
    size_t chunk_frames = std::max<size_t>(1, DECODE_CHUNK_SAMPLES / (size_t)info.channels);
    std::vector<float> chunk(chunk_frames * (size_t)info.channels);
    for (;;) {
        if (import_stopped(error))
            return false;
        sf_count_t got = sf_readf_float(sound.get(), chunk.data(), (sf_count_t)chunk_frames);
        if (got <= 0)
            break;
        if (!room_for(&mono, mono.size() + (size_t)got, *budget)) {
            *error = too_much(label);
            return false;
        }
        for (sf_count_t frame = 0; frame < got; frame++) {
            double sum = 0;
            for (int channel = 0; channel < info.channels; channel++)
                sum += chunk[(size_t)(frame * info.channels + channel)];
            mono.push_back((float)(sum / info.channels));
        }
        if (mono.size() > frame_limit) {
            *error = long_clip(label);
            return false;
        }
    }
    if (mono.empty()) {
        *error = label + "holds no audio";
        return false;
    }
    *budget -= mono.capacity() * DECODED_FRAME_SIZE;
    out->rate = info.samplerate;
    out->mono = std::move(mono);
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

double level_gain(float highest, float lowest, double volume)
{
    double gain = volume;
    if (highest * gain > SAMPLE_HIGHEST)
        gain = SAMPLE_HIGHEST / highest;
    if (lowest * gain < SAMPLE_LOWEST)
        gain = SAMPLE_LOWEST / lowest;
    return gain;
}

double overshoot(float highest, float lowest, double gain)
{
    return std::max(highest * gain / SAMPLE_HIGHEST, lowest * gain / SAMPLE_LOWEST);
}

void peak_limit(std::vector<float> *samples, int rate)
{
    std::vector<float> &x = *samples;
    size_t n = x.size();
    size_t w = std::max<size_t>(1, (size_t)std::lround(LIMIT_ATTACK_SECONDS * rate));
    // needed[w - 1 + i]: the gain that sample i may have at most; 1 in the
    // w - 1 places on either side, where there is no sample.
    std::vector<float> needed(n + 2 * (w - 1), 1.0f);
    for (size_t i = 0; i < n; i++) {
        double over = overshoot(x[i], x[i], 1.0);
        if (over > 1)
            needed[w - 1 + i] = (float)(1 / over);
    }
    // least[i]: the smallest of needed[i .. i + w - 1], through a queue of
    // the places that may still be the smallest of a later window.
    std::vector<float> least(n + w - 1);
    std::deque<size_t> queue;
    for (size_t i = 0; i < needed.size(); i++) {
        while (!queue.empty() && needed[queue.back()] >= needed[i])
            queue.pop_back();
        queue.push_back(i);
        if (i + 1 >= w) {
            size_t start = i + 1 - w;
            while (queue.front() < start)
                queue.pop_front();
            least[start] = needed[queue.front()];
        }
    }
    // Sample i's gain is the mean of least[i .. i + w - 1]: each of those
    // windows holds sample i's own need, so the mean is no more than it,
    // and it moves in a ramp w samples long. It then comes back up slowly.
    double sum = 0, gain = 1, back = 1 - std::exp(-1.0 / (LIMIT_RELEASE_SECONDS * rate));
    for (size_t i = 0; i + 1 < w; i++)
        sum += least[i];
    for (size_t i = 0; i < n; i++) {
        sum += least[i + w - 1];
        double smooth = sum / (double)w;
        sum -= least[i];
        gain = smooth < gain ? smooth : gain + (smooth - gain) * back;
        gain = std::min(gain, (double)needed[w - 1 + i]); // the sum's rounding
        x[i] = (float)(x[i] * gain);
    }
}

// Encodes into memory, so that a failure to write comes back from write()
// with its cause: libsndfile's FLAC encoder reports a full disk as a
// problem of its own.
static bool flac_encode(const float *samples, size_t count, int rate, double gain,
                        std::string *bytes, std::string *why)
{
    bytes->clear();
    MemoryFile file = {bytes, bytes, 0};
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SoundOwner sound(sf_open_virtual(&memory_io, SFM_WRITE, &info, &file));
    if (!sound) {
        *why = sf_strerror(nullptr);
        return false;
    }
    std::vector<short> pcm(count);
    for (size_t i = 0; i < count; i++) {
        double value = std::nearbyint(samples[i] * gain * 32768.0);
        pcm[i] = (short)std::clamp(value, -32768.0, 32767.0);
    }
    bool ok = sf_writef_short(sound.get(), pcm.data(), (sf_count_t)count) == (sf_count_t)count;
    if (!ok)
        *why = sf_strerror(sound.get());
    if (sf_close(sound.release()) != 0 && ok) { // the encoder's last block is written here
        *why = "cannot be encoded";
        ok = false;
    }
    return ok;
}

bool file_write(const std::string &path, const std::string &bytes)
{
    FdOwner fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd)
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t wrote = write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote == 0)
            errno = EIO;
        if (wrote <= 0)
            return false;
        done += (size_t)wrote;
    }
    // On disk before the set is renamed into place: after a power cut a
    // file system that allocates late (ext4, xfs) may otherwise show the
    // new names with empty files.
    if (fsync(fd.get()) != 0)
        return false;
    return close(fd.release()) == 0;
}

bool flac_write(const std::string &path, const std::string &label, const float *samples,
                size_t count, int rate, double gain, std::string *error)
{
    std::string bytes, why;
    if (!flac_encode(samples, count, rate, gain, &bytes, &why)) {
        *error = label + ": " + why;
        return false;
    }
    if (!file_write(path, bytes)) {
        *error = label + ": " + strerror(errno);
        return false;
    }
    return true;
}
