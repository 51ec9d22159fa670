// Fuzzes the clip decoder: every input is written to a file and loaded with
// sound_file_load, through the system's libsndfile into a buffer of a real
// OpenAL Soft context on the null backend, as the play operation would.
//
// With CLIP_FUZZ_SEEDS naming a directory, the set-up first writes small
// valid clips of every format the program reads into it, for use as seeds.
#include "engine/audio.h"
#include "engine/clips.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sndfile.h>
#include <string>
#include <unistd.h>

struct SeedFormat {
    const char *name;
    int format;
    int channels;
    int rate;
};

constexpr SeedFormat SEED_FORMATS[] = {
    {"mono16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000},
    {"stereo16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 22050},
    {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 11025},
    {"adpcm.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 1, 8000},
    {"mono16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 44100},
    {"stereo24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, 48000},
    {"vorbis.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, 44100},
    {"opus.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 1, 48000},
    {"mono16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 8000},
    {"mono16.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 1, 8000},
};
constexpr int SEED_FRAMES = 600;

struct FuzzState {
    char dir[256];        // holds alsoft.conf and the input file
    char input_path[300];
    char config_path[300];
};
static struct FuzzState FuzzState;

[[noreturn]] static void give_up(const char *what)
{
    fprintf(stderr, "clip_fuzz: %s\n", what);
    abort();
}

static void write_whole_file(const char *path, const void *data, size_t size)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        give_up("cannot write the input file");
    const char *at = (const char *)data;
    while (size > 0) {
        ssize_t written = write(fd, at, size);
        if (written <= 0)
            give_up("cannot write the input file");
        at += written;
        size -= (size_t)written;
    }
    close(fd);
}

static void write_seed(const std::string &dir, const SeedFormat &seed)
{
    SF_INFO info = {};
    info.format = seed.format;
    info.channels = seed.channels;
    info.samplerate = seed.rate;
    std::string path = dir + "/" + seed.name;
    if (access(path.c_str(), F_OK) == 0)
        return; // written by an earlier run, or by the parent of -fork children
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        fprintf(stderr, "clip_fuzz: no seed %s: %s\n", seed.name, sf_strerror(nullptr));
        return;
    }
    short samples[SEED_FRAMES * 2];
    for (int i = 0; i < SEED_FRAMES; i++)
        for (int c = 0; c < seed.channels; c++)
            samples[i * seed.channels + c] =
                (short)(12000 * exp(-i / 150.0) * sin(i * (0.21 + 0.07 * c)));
    sf_writef_short(file, samples, SEED_FRAMES);
    sf_close(file);
}

static void remove_work_files()
{
    unlink(FuzzState.input_path);
    unlink(FuzzState.config_path);
    rmdir(FuzzState.dir);
}

// tmpfs when there is one: the input file is rewritten for every run.
static void make_work_dir()
{
    const char *base = getenv("TMPDIR");
    if (!base || !*base)
        base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    snprintf(FuzzState.dir, sizeof FuzzState.dir, "%s/clip-fuzz-XXXXXX", base);
    if (!mkdtemp(FuzzState.dir))
        give_up("cannot make a work directory");
    snprintf(FuzzState.input_path, sizeof FuzzState.input_path, "%s/input", FuzzState.dir);
    snprintf(FuzzState.config_path, sizeof FuzzState.config_path, "%s/alsoft.conf",
             FuzzState.dir);
    atexit(remove_work_files);
}

static void close_audio()
{
    std::lock_guard hold(engine_lock);
    clips_flush();
    audio_close();
}

static void open_null_audio()
{
    static const char config[] = "[general]\ndrivers = null\n";
    write_whole_file(FuzzState.config_path, config, sizeof config - 1);
    setenv("ALSOFT_CONF", FuzzState.config_path, 1);
    std::lock_guard hold(engine_lock);
    if (audio_open(nullptr) < 0)
        give_up("cannot open OpenAL's null backend");
    atexit(close_audio);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (const char *seeds = getenv("CLIP_FUZZ_SEEDS"))
        for (const SeedFormat &seed : SEED_FORMATS)
            write_seed(seeds, seed);
    make_work_dir();
    open_null_audio();
    return 0;
}

// A buffer handed back must be what the play operation expects.
static void check_buffer(ALuint buffer)
{
    ALint channels = 0, bits = 0, size = 0, rate = 0;
    alGetBufferi(buffer, AL_CHANNELS, &channels);
    alGetBufferi(buffer, AL_BITS, &bits);
    alGetBufferi(buffer, AL_SIZE, &size);
    alGetBufferi(buffer, AL_FREQUENCY, &rate);
    if (channels != 1 || bits != 16 || size <= 0 || size % 2 != 0 || rate <= 0)
        give_up("a loaded buffer is not mono 16-bit with samples");
}

// libsndfile is not instrumented, so coverage alone cannot tell a FLAC file
// from a WAV file, and would keep one seed of all. These counters, which
// libFuzzer reads beside its own, tell it which format libsndfile saw, how
// it refused an input, and roughly how long the clip came out.
__attribute__((used, section("__libfuzzer_extra_counters")))
static uint8_t decoder_counters[1 << 14];

static int log2_bucket(uint64_t n)
{
    int bucket = 0;
    while (n > 1 && bucket < 63) {
        n >>= 1;
        bucket++;
    }
    return bucket;
}

static void count_feature(uint32_t kind, uint64_t a, uint64_t b = 0)
{
    uint64_t h = (kind * 0x9e3779b97f4a7c15ull) ^ (a * 0xc2b2ae3d27d4eb4full) ^ (b + 0x165667b1);
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    decoder_counters[h % sizeof decoder_counters]++;
}

static void count_decoder_features(ALuint buffer)
{
    SF_INFO info = {};
    SNDFILE *file = sf_open(FuzzState.input_path, SFM_READ, &info);
    if (!file) {
        count_feature(1, (uint64_t)sf_error(nullptr));
        return;
    }
    ALint size = 0;
    if (buffer)
        alGetBufferi(buffer, AL_SIZE, &size);
    count_feature(2, (uint64_t)info.format);
    count_feature(3, (uint64_t)info.format, (uint64_t)(info.channels > 8 ? 9 : info.channels));
    count_feature(4, (uint64_t)info.format, (uint64_t)log2_bucket((uint64_t)info.frames));
    count_feature(5, (uint64_t)info.format, buffer ? 1 + (uint64_t)log2_bucket((uint64_t)size) : 0);
    sf_close(file);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    write_whole_file(FuzzState.input_path, data, size);
    std::lock_guard hold(engine_lock);
    ALuint buffer = sound_file_load(FuzzState.input_path);
    if (buffer)
        check_buffer(buffer);
    count_decoder_features(buffer);
    if (buffer)
        alDeleteBuffers(1, &buffer);
    return 0;
}
