// The clip store on real files written with libsndfile, decoded into
// buffers of OpenAL Soft (null backend, or a loopback device where the
// decoded samples themselves are checked).
#include "engine/audio.h"
#include "engine/clips.h"
#include "frame/options.h"
#include "support/engine_audio.h"
#include "support/fixtures.h"
#include "support/openal_config.h"

#include <gtest/gtest.h>

#include <AL/alext.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sndfile.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

static void release_entry(ClipEntry *entry)
{
    for (int i = 0; i < entry->count; i++)
        alDeleteBuffers(1, &entry->buffers[i]);
    *entry = ClipEntry{};
}

// A mono clip of the given length; lengths tell files apart once decoded.
static void write_clip(const std::string &path, int frames, int format = 0)
{
    write_sound(path, std::vector<short>(frames, 1000), 1, 48000, format);
}

static const int FLAC = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;

struct ClipStore : testing::Test {
    std::string dir;
    ClipEntry entry{};
    void SetUp() override
    {
        dir = make_temp_dir("cq-clips");
        open_null_audio(dir);
    }
    void TearDown() override
    {
        release_entry(&entry);
        close_audio();
        std::filesystem::remove_all(dir);
    }
};

TEST_F(ClipStore, SingleRecordingBeatsVariants)
{
    write_clip(dir + "/1e-1.wav", 100);
    write_clip(dir + "/1e-1-0.wav", 200);
    write_clip(dir + "/1e-1-1.flac", 300, FLAC);
    EXPECT_EQ(clip_load(&entry, dir.c_str(), 0x1e, 1), 1);
    EXPECT_EQ(entry.count, 1);
    EXPECT_EQ(buffer_bytes(entry.buffers[0]), 200);
}

TEST_F(ClipStore, CorruptFlacGivesWayToTheWav)
{
    std::vector<unsigned char> junk = {'f', 'L', 'a', 'C', 0, 0, 0, 34};
    junk.resize(200, 0xa5);
    write_bytes(dir + "/1e-1.flac", junk);
    write_clip(dir + "/1e-1.wav", 100);
    EXPECT_EQ(clip_load(&entry, dir.c_str(), 0x1e, 1), 1);
    EXPECT_EQ(buffer_bytes(entry.buffers[0]), 200);
}

// Under -v a clip that does not decode is named with libsndfile's reason.
TEST_F(ClipStore, AClipThatDoesNotDecodeIsNamedWithLibsndfilesReason)
{
    write_bytes(dir + "/1e-1.wav", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'n', 'o', 'p', 'e'});
    Options.verbose = 1;
    stderr_capture_start();
    EXPECT_EQ(clip_load(&entry, dir.c_str(), 0x1e, 1), 0);
    std::string said = stderr_capture_end();
    Options.verbose = 0;
    std::string named = "Cannot decode \"" + dir + "/1e-1.wav\": ";
    size_t at = said.find(named);
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_NE(said[at + named.size()], '\n') << said; // a reason follows
}

TEST_F(ClipStore, NamesUseLowerCaseHexOfAtLeastTwoDigits)
{
    write_clip(dir + "/100-1.flac", 100, FLAC);
    write_clip(dir + "/ff-0.wav", 150);
    write_clip(dir + "/0a-1.wav", 170);
    EXPECT_EQ(clip_load(&entry, dir.c_str(), 0x100, 1), 1);
    EXPECT_EQ(buffer_bytes(entry.buffers[0]), 200);
    release_entry(&entry);
    EXPECT_EQ(clip_load(&entry, dir.c_str(), MOUSE_CODE, 0), 1);
    EXPECT_EQ(buffer_bytes(entry.buffers[0]), 300);
    release_entry(&entry);
    EXPECT_EQ(clip_load(&entry, dir.c_str(), 0x0a, 1), 1);
    EXPECT_EQ(buffer_bytes(entry.buffers[0]), 340);
    release_entry(&entry);
    EXPECT_EQ(clip_load(&entry, dir.c_str(), MOUSE_CODE, 1), 0) << "the state is part of the name";
}

TEST_F(ClipStore, NullDirectoryLeavesTheIdsAlone)
{
    ClipEntry stale = {{11, 12, 13, 14, 15, 16, 17, 18}, 5, 1};
    EXPECT_EQ(clip_load(&stale, nullptr, 0x1e, 1), 0);
    EXPECT_EQ(stale.count, 0);
    EXPECT_EQ(stale.tried, 1);
    for (int i = 0; i < MAX_VARIANTS; i++)
        EXPECT_EQ(stale.buffers[i], (ALuint)(11 + i));
}

// The names of the files opened in a directory since the watch began.
static std::set<std::string> files_opened(int watch_fd)
{
    std::set<std::string> names;
    alignas(struct inotify_event) char events[16384];
    ssize_t length;
    while ((length = read(watch_fd, events, sizeof events)) > 0) {
        for (char *at = events; at < events + length;) {
            const struct inotify_event *event = (const struct inotify_event *)at;
            if (event->len)
                names.insert(event->name);
            at += sizeof *event + event->len;
        }
    }
    return names;
}

struct VariantCase {
    std::vector<int> present;
    int count;
};

TEST_F(ClipStore, VariantSeriesEndsAtAGapOrAtEight)
{
    const VariantCase cases[] = {
        {{0, 1, 3}, 2},
        {{1, 2, 3}, 0},
        {{0}, 1},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 8},
    };
    int code = 0x10;
    for (const VariantCase &c : cases) {
        code++;
        // Variants alternate between FLAC and WAV: each number finds its own.
        for (int variant : c.present) {
            char name[64];
            snprintf(name, sizeof name, "/%02x-0-%d.%s", code, variant, variant % 2 ? "wav" : "flac");
            write_clip(dir + name, 100 + variant, variant % 2 ? 0 : FLAC);
        }
        int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        inotify_add_watch(watch, dir.c_str(), IN_OPEN);
        EXPECT_EQ(clip_load(&entry, dir.c_str(), code, 0), c.count) << "code " << code;
        EXPECT_EQ(entry.count, c.count);
        for (int i = 0; i < entry.count; i++)
            EXPECT_EQ(buffer_bytes(entry.buffers[i]), 2 * (100 + i)) << "variant " << i;
        std::set<std::string> opened = files_opened(watch);
        close(watch);
        for (const std::string &name : opened) {
            EXPECT_EQ(name.find("-8."), std::string::npos) << name << " was opened";
            EXPECT_EQ(name.find("-9."), std::string::npos) << name << " was opened";
        }
        release_entry(&entry);
    }
}

// A loopback device renders on demand: a mono float output at the clip's
// rate, with the source at the listener, gives back the buffer's samples.
struct Loopback {
    ALCdevice *device;
    ALCcontext *context;
};

static Loopback open_loopback(int rate)
{
    auto open = (LPALCLOOPBACKOPENDEVICESOFT)alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT");
    Loopback loopback = {open ? open(nullptr) : nullptr, nullptr};
    const ALCint attributes[] = {ALC_FORMAT_CHANNELS_SOFT, ALC_MONO_SOFT, ALC_FORMAT_TYPE_SOFT,
                                 ALC_FLOAT_SOFT, ALC_FREQUENCY, rate, 0};
    if (loopback.device)
        loopback.context = alcCreateContext(loopback.device, attributes);
    if (loopback.context)
        alcMakeContextCurrent(loopback.context);
    return loopback;
}

static void close_loopback(Loopback loopback)
{
    alcMakeContextCurrent(nullptr);
    if (loopback.context)
        alcDestroyContext(loopback.context);
    if (loopback.device)
        alcCloseDevice(loopback.device);
}

static std::vector<int> render_buffer(Loopback loopback, ALuint buffer, int frames)
{
    auto render = (LPALCRENDERSAMPLESSOFT)alcGetProcAddress(loopback.device, "alcRenderSamplesSOFT");
    ALuint source;
    alGenSources(1, &source);
    alSourcei(source, AL_SOURCE_RELATIVE, AL_TRUE);
    alSourcei(source, AL_BUFFER, (ALint)buffer);
    alSourcePlay(source);
    std::vector<float> out(frames);
    render(loopback.device, out.data(), frames);
    alSourceStop(source);
    alDeleteSources(1, &source);
    std::vector<int> samples;
    for (float sample : out)
        samples.push_back((int)lrintf(sample * 32768));
    return samples;
}

struct DownMixCase {
    int channels;
    std::vector<short> frames; // interleaved
    std::vector<int> mono;
};

TEST(ClipDecoding, DownMixAveragesChannelsTowardZero)
{
    std::string dir = make_temp_dir("cq-clips");
    use_openal_config(write_openal_config(dir, ""));
    Loopback loopback = open_loopback(48000);
    ASSERT_NE(loopback.context, nullptr) << "no loopback device";
    const DownMixCase cases[] = {
        {2, {-3, 0, 3, 0, 1, 2, 32767, 32767, -32768, -32768, -32768, 32767},
         {-1, 1, 1, 32767, -32768, 0}},
        {3, {-1, 0, 0, -2, 0, 0, 32767, 32767, 32767, -32768, -32768, -32768, 5, 5, -4},
         {0, 0, 32767, -32768, 2}},
        {1, {-3, 7, 32767, -32768}, {-3, 7, 32767, -32768}},
    };
    for (const DownMixCase &c : cases) {
        std::string path = dir + "/mix" + std::to_string(c.channels) + ".wav";
        write_sound(path, c.frames, c.channels);
        ALuint buffer = sound_file_load(path.c_str());
        ASSERT_NE(buffer, 0u) << c.channels << " channels";
        EXPECT_EQ(buffer_bytes(buffer), 2 * (int)c.mono.size());
        std::vector<int> rendered = render_buffer(loopback, buffer, (int)c.mono.size() + 2);
        std::vector<int> expected = c.mono;
        expected.insert(expected.end(), {0, 0});
        EXPECT_EQ(rendered, expected) << c.channels << " channels";
        alDeleteBuffers(1, &buffer);
    }
    close_loopback(loopback);
    std::filesystem::remove_all(dir);
}

// libsndfile reads the frame count of a FLAC file from its STREAMINFO
// block; announcing 5000 frames over 1000 makes the read come up short.
static void announce_frames(const std::string &flac_path, uint64_t frames)
{
    FILE *file = fopen(flac_path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    unsigned char streaminfo[34];
    ASSERT_EQ(fseek(file, 8, SEEK_SET), 0);
    ASSERT_EQ(fread(streaminfo, 1, sizeof streaminfo, file), sizeof streaminfo);
    streaminfo[13] = (unsigned char)((streaminfo[13] & 0xf0) | ((frames >> 32) & 0x0f));
    for (int i = 0; i < 4; i++)
        streaminfo[14 + i] = (unsigned char)(frames >> (24 - 8 * i));
    ASSERT_EQ(fseek(file, 8, SEEK_SET), 0);
    fwrite(streaminfo, 1, sizeof streaminfo, file);
    fclose(file);
}

TEST_F(ClipStore, ShortReadKeepsTheFramesRead)
{
    std::string path = dir + "/short.flac";
    write_clip(path, 1000, FLAC);
    announce_frames(path, 5000);
    SF_INFO info = {};
    SNDFILE *check = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(check, nullptr);
    sf_close(check);
    ASSERT_EQ(info.frames, 5000) << "the header announces more than the file holds";

    ALuint buffer = sound_file_load(path.c_str());
    ASSERT_NE(buffer, 0u);
    EXPECT_EQ(buffer_bytes(buffer), 2000);
    alDeleteBuffers(1, &buffer);
}

static void put16(std::vector<unsigned char> &bytes, unsigned value)
{
    bytes.push_back(value & 0xff);
    bytes.push_back((value >> 8) & 0xff);
}

static void put32(std::vector<unsigned char> &bytes, uint32_t value)
{
    put16(bytes, value & 0xffff);
    put16(bytes, value >> 16);
}

// A 16-bit PCM WAV file, built byte by byte so that any field may be wrong.
static std::vector<unsigned char> wav_bytes(int channels, uint32_t rate, int frames)
{
    uint32_t data_size = (uint32_t)(frames * channels * 2);
    std::vector<unsigned char> bytes = {'R', 'I', 'F', 'F'};
    put32(bytes, 36 + data_size);
    bytes.insert(bytes.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(bytes, 16);
    put16(bytes, 1);
    put16(bytes, (unsigned)channels);
    put32(bytes, rate);
    put32(bytes, rate * channels * 2);
    put16(bytes, (unsigned)(channels * 2));
    put16(bytes, 16);
    bytes.insert(bytes.end(), {'d', 'a', 't', 'a'});
    put32(bytes, data_size);
    bytes.resize(bytes.size() + data_size, 0x10);
    return bytes;
}

TEST_F(ClipStore, RefusesFilesWithoutUsableSound)
{
    std::vector<unsigned char> noise(4096);
    for (size_t i = 0; i < noise.size(); i++)
        noise[i] = (unsigned char)(i * 2654435761u >> 13);
    std::vector<unsigned char> truncated = wav_bytes(1, 48000, 100);
    truncated.resize(30);
    const struct {
        const char *what;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"empty file", {}},
        {"random bytes", noise},
        {"header cut inside fmt", truncated},
        {"no frames", wav_bytes(1, 48000, 0)},
        {"no channels", wav_bytes(0, 48000, 100)},
        {"sample rate 0", wav_bytes(1, 0, 100)},
    };
    std::string good = dir + "/good.wav";
    write_bytes(good, wav_bytes(1, 48000, 100));
    ALuint buffer = sound_file_load(good.c_str());
    EXPECT_NE(buffer, 0u) << "the hand-made header itself is sound";
    alDeleteBuffers(1, &buffer);
    for (const auto &c : cases) {
        std::string path = dir + "/bad.wav";
        write_bytes(path, c.bytes);
        EXPECT_EQ(sound_file_load(path.c_str()), 0u) << c.what;
        EXPECT_EQ(alGetError(), AL_NO_ERROR) << c.what;
    }
    EXPECT_EQ(sound_file_load((dir + "/absent.wav").c_str()), 0u);
}

static long long bytes_read_so_far()
{
    FILE *io = fopen("/proc/self/io", "r");
    long long rchar = -1;
    char line[128];
    while (io && fgets(line, sizeof line, io))
        if (sscanf(line, "rchar: %lld", &rchar) == 1)
            break;
    if (io)
        fclose(io);
    return rchar;
}

// A header followed by a hole: the file claims its size without using disk.
static void write_sparse(const std::string &path, const std::vector<unsigned char> &header,
                         off_t data_bytes)
{
    write_bytes(path, header);
    ASSERT_EQ(truncate(path.c_str(), (off_t)header.size() + data_bytes), 0) << path;
}

static std::vector<unsigned char> au_header_of_unknown_size()
{
    // ".snd", data offset 24, size unknown (taken from the file), 16-bit
    // linear, 48000 Hz, one channel; big-endian.
    return {'.', 's', 'n', 'd', 0, 0, 0, 24, 0xff, 0xff, 0xff, 0xff,
            0, 0, 0, 3,         0, 0, 0xbb, 0x80, 0, 0, 0, 1};
}

static std::vector<unsigned char> rf64_header(uint64_t data_bytes)
{
    std::vector<unsigned char> bytes = {'R', 'F', '6', '4', 0xff, 0xff, 0xff, 0xff,
                                        'W', 'A', 'V', 'E', 'd', 's', '6', '4'};
    put32(bytes, 28);
    uint64_t riff_size = 4 + 36 + 24 + 8 + data_bytes;
    put32(bytes, (uint32_t)riff_size);
    put32(bytes, (uint32_t)(riff_size >> 32));
    put32(bytes, (uint32_t)data_bytes);
    put32(bytes, (uint32_t)(data_bytes >> 32));
    put32(bytes, (uint32_t)(data_bytes / 2));
    put32(bytes, (uint32_t)(data_bytes / 2 >> 32));
    put32(bytes, 0);
    std::vector<unsigned char> fmt = wav_bytes(1, 48000, 0);
    bytes.insert(bytes.end(), fmt.begin() + 12, fmt.begin() + 36); // the fmt chunk
    bytes.insert(bytes.end(), {'d', 'a', 't', 'a', 0xff, 0xff, 0xff, 0xff});
    return bytes;
}

TEST_F(ClipStore, RefusesHugeHeadersUnread)
{
    const struct {
        const char *name;
        std::vector<unsigned char> header;
        off_t data_bytes;
        sf_count_t frames;
    } cases[] = {
        // One frame more than OpenAL's signed 32-bit size holds as mono data.
        {"huge.au", au_header_of_unknown_size(), (off_t)1 << 31, (sf_count_t)1 << 30},
        // 2^40 frames: the sample count overflows nothing yet, but no memory holds it.
        {"huge.wav", rf64_header((uint64_t)1 << 41), (off_t)1 << 41, (sf_count_t)1 << 40},
    };
    for (const auto &c : cases) {
        std::string path = dir + "/" + c.name;
        write_sparse(path, c.header, c.data_bytes);
        SF_INFO info = {};
        SNDFILE *check = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(check, nullptr) << c.name;
        sf_close(check);
        ASSERT_EQ(info.frames, c.frames) << c.name << ": libsndfile believes the header";

        long long before = bytes_read_so_far();
        EXPECT_EQ(sound_file_load(path.c_str()), 0u) << c.name;
        long long read = bytes_read_so_far() - before;
        EXPECT_LT(read, 1 << 20) << c.name << ": refused before its data was read";
        unlink(path.c_str());
    }
}

// The header of a PCM WAV file of 8 or 16 bits whose data runs data_bytes.
static std::vector<unsigned char> wav_header(int channels, uint32_t rate, int bits,
                                             uint32_t data_bytes)
{
    std::vector<unsigned char> bytes = wav_bytes(channels, rate, 0);
    std::vector<unsigned char> fields;
    put32(fields, 36 + data_bytes);
    put32(fields, rate * (uint32_t)(channels * bits / 8)); // bytes a second
    put16(fields, (unsigned)(channels * bits / 8));        // bytes a frame
    put16(fields, (unsigned)bits);
    put32(fields, data_bytes);
    std::copy(fields.begin(), fields.begin() + 4, bytes.begin() + 4);
    std::copy(fields.begin() + 4, fields.begin() + 12, bytes.begin() + 28);
    std::copy(fields.begin() + 12, fields.end(), bytes.begin() + 40);
    return bytes;
}

// A clip is decoded with every key waiting: one too long or too large for a
// key's sound is refused before its data is read, the way a 1.9 GB clip
// would otherwise stall every key for seconds. Up to the limits, it plays.
TEST_F(ClipStore, RefusesClipsTooLongOrLargeForAKeyUnread)
{
    constexpr uint32_t RATE = 8000;
    const uint32_t ten_seconds = (uint32_t)(CLIP_SECONDS_LIMIT * RATE) * 2;
    const struct {
        const char *name;
        int channels;
        uint32_t rate;
        int bits;
        uint32_t data_bytes;
        off_t trailing; // bytes after the data
        bool loads;
    } cases[] = {
        {"1.9 GB", 1, 48000, 16, 1900000000u, 0, false},
        {"10 s", 1, RATE, 16, ten_seconds, 0, true},
        {"one frame over 10 s", 1, RATE, 16, ten_seconds + 2, 0, false},
        {"a file over the size", 1, RATE, 16, 2000, CLIP_FILE_SIZE_LIMIT, false},
        // 35 MB of 8-bit samples: 69 MB as the 16 bits they are decoded to.
        {"decodes to more than the size", 8, 480000, 8, 9 * 480000 * 8, 0, false},
    };
    for (const auto &c : cases) {
        std::string path = dir + "/clip.wav";
        off_t data_bytes = c.data_bytes;
        write_sparse(path, wav_header(c.channels, c.rate, c.bits, c.data_bytes),
                     data_bytes + c.trailing);
        long long before = bytes_read_so_far();
        ALuint buffer = sound_file_load(path.c_str());
        long long read = bytes_read_so_far() - before;
        if (c.loads) {
            EXPECT_NE(buffer, 0u) << c.name;
            EXPECT_EQ(buffer_bytes(buffer), (int)data_bytes) << c.name;
            alDeleteBuffers(1, &buffer);
        } else {
            EXPECT_EQ(buffer, 0u) << c.name;
            EXPECT_LT(read, 1 << 20) << c.name << ": refused before its data was read";
        }
        unlink(path.c_str());
    }
}

TEST_F(ClipStore, FifoNamedLikeAClipCountsAsMissing)
{
    // One FIFO without a writer, where a plain open would block, and one
    // with a writer that never writes, where reading would block.
    ASSERT_EQ(mkfifo((dir + "/1e-1.flac").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir + "/1e-0.flac").c_str(), 0600), 0);
    int writer = open((dir + "/1e-0.flac").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    write_clip(dir + "/1e-1.wav", 100);
    alarm(20); // a decoder stuck on a FIFO ends the test instead of hanging it
    EXPECT_EQ(clip_load(&entry, dir.c_str(), 0x1e, 1), 1);
    EXPECT_EQ(buffer_bytes(entry.buffers[0]), 200);
    release_entry(&entry);
    EXPECT_EQ(clip_load(&entry, dir.c_str(), 0x1e, 0), 0);
    alarm(0);
    close(writer);
}

// A directory whose path has exactly length characters, nested in
// components short enough for any file system.
static std::string make_dir_of_length(const std::string &base, size_t length)
{
    std::string path = base;
    while (path.size() < length) {
        size_t part = std::min<size_t>(200, length - path.size() - 1);
        if (length - path.size() - 1 - part == 1)
            part--; // never leave room for just a slash
        path += "/" + std::string(part, 'd');
        mkdir(path.c_str(), 0755);
    }
    EXPECT_EQ(path.size(), length);
    return path;
}

TEST_F(ClipStore, LongPathsAreNeverCut)
{
    // "1e-1.flac" 520 characters in: its first 511 characters name
    // "1e-1.fl", a different clip beside it.
    std::string deep = make_dir_of_length(dir, 520 - 10);
    write_clip(deep + "/1e-1.flac", 100, FLAC);
    write_clip(deep + "/1e-1.fl", 400);
    ASSERT_EQ((deep + "/1e-1.flac").size(), 520u);
    EXPECT_EQ(clip_load(&entry, deep.c_str(), 0x1e, 1), 1);
    EXPECT_EQ(buffer_bytes(entry.buffers[0]), 200);
    release_entry(&entry);

    // A path one character too long for the system: cut to fit, it would
    // name the clip "1e-1.fla" that does exist.
    std::string deeper = make_dir_of_length(dir, CLIP_PATH_SIZE - 10);
    std::string cut = deeper + "/1e-1.fla";
    ASSERT_EQ(cut.size(), (size_t)CLIP_PATH_SIZE - 1);
    write_clip(dir + "/cut.wav", 400); // libsndfile cannot name such a path itself
    std::filesystem::rename(dir + "/cut.wav", cut);
    ASSERT_TRUE(std::filesystem::exists(cut));
    EXPECT_EQ(clip_load(&entry, deeper.c_str(), 0x1e, 1), 0);
}
