#include "engine/clips.h"

#include "engine/audio.h"
#include "frame/options.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

ClipEntry clip_table[2 * CODE_LIMIT];

// Opens only regular files: a FIFO or device named like a clip would block
// the decoder forever, on the capture thread with the engine locked. The
// descriptor stays ours, so that it is closed exactly once, by close_sound.
// *size is the file's size.
static SNDFILE *open_regular_file(const char *path, SF_INFO *info, int *fd, off_t *size)
{
    *fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (*fd < 0)
        return nullptr;
    struct stat st;
    SNDFILE *file = nullptr;
    if (fstat(*fd, &st) == 0 && S_ISREG(st.st_mode)) {
        *size = st.st_size;
        fcntl(*fd, F_SETFL, fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
        file = sf_open_fd(*fd, SFM_READ, info, SF_FALSE);
        if (!file)
            debug_log("Cannot decode \"%s\": %s", path, sf_strerror(nullptr));
    }
    if (!file)
        close(*fd);
    return file;
}

static void close_sound(SNDFILE *file, int fd)
{
    sf_close(file);
    close(fd);
}

// A clip is decoded on the capture thread with the engine locked, so that
// every key waits for it: one that is too long or too large to be a key's
// sound is refused before any of it is decoded, with the reason in why.
static bool clip_fits(const SF_INFO &info, off_t size, char *why, size_t why_size)
{
    if (size > CLIP_FILE_SIZE_LIMIT)
        snprintf(why, why_size, "a file of more than %ld MiB", CLIP_FILE_SIZE_LIMIT >> 20);
    else if ((double)info.frames > CLIP_SECONDS_LIMIT * info.samplerate)
        snprintf(why, why_size, "longer than %g s", CLIP_SECONDS_LIMIT);
    else if ((double)info.frames * info.channels * sizeof(short) > CLIP_DECODED_LIMIT)
        snprintf(why, why_size, "decodes to more than %ld MiB", CLIP_DECODED_LIMIT >> 20);
    else
        return true;
    return false;
}

static void down_mix(short *samples, sf_count_t frames, int channels)
{
    for (sf_count_t j = 0; j < frames; j++) {
        int64_t sum = 0;
        for (int c = 0; c < channels; c++)
            sum += samples[j * channels + c];
        samples[j] = (short)(sum / channels);
    }
}

ALuint sound_file_load(const char *path)
{
    SF_INFO info = {};
    int fd;
    off_t size = 0;
    SNDFILE *file = open_regular_file(path, &info, &fd, &size);
    if (!file)
        return 0;
    if (info.frames <= 0 || info.channels <= 0 || info.samplerate <= 0) {
        close_sound(file, fd);
        return 0;
    }
    char why[64];
    if (!clip_fits(info, size, why, sizeof why)) {
        close_sound(file, fd);
        debug_log("Skipped \"%s\": %s, too much for a key's clip", path, why);
        return 0;
    }
    short *samples = (short *)malloc((size_t)info.frames * info.channels * sizeof(short));
    if (!samples) {
        close_sound(file, fd);
        return 0;
    }
    sf_count_t read = sf_readf_short(file, samples, info.frames);
    if (read <= 0)
        debug_log("Cannot decode \"%s\": %s", path,
                  sf_error(file) ? sf_strerror(file) : "no sound in it");
    close_sound(file, fd);
    if (read <= 0) {
        free(samples);
        return 0;
    }
    if (info.channels >= 2)
        down_mix(samples, read, info.channels);

    alGetError();
    ALuint buffer = 0;
    alGenBuffers(1, &buffer);
    alBufferData(buffer, AL_FORMAT_MONO16, samples, (ALsizei)(read * 2), info.samplerate);
    free(samples);
    ALenum error = alGetError();
    if (error == AL_NO_ERROR)
        return buffer;
    debug_log("OpenAL took no buffer of \"%s\": %s", path, alGetString(error));
    if (buffer)
        alDeleteBuffers(1, &buffer);
    return 0;
}

// Forms the whole path; one that does not fit counts as missing, since a
// cut path could name some other file.
static ALuint load_named(char *path, int length)
{
    if (length < 0 || length >= CLIP_PATH_SIZE)
        return 0;
    ALuint buffer = sound_file_load(path);
    if (buffer)
        debug_log("Loaded \"%s\"", path);
    return buffer;
}

int clip_load(ClipEntry *entry, const char *dir, int code, int state)
{
    char path[CLIP_PATH_SIZE];
    entry->count = 0;
    if (!dir)
        return 0;

    for (const char *ext : CLIP_EXTENSIONS) {
        int length = clip_path_format(path, sizeof path, dir, code, state, -1, ext);
        entry->buffers[0] = load_named(path, length);
        if (entry->buffers[0]) {
            entry->count = 1;
            return 1;
        }
    }
    for (int variant = 0; variant < MAX_VARIANTS; variant++) {
        ALuint buffer = 0;
        for (const char *ext : CLIP_EXTENSIONS) {
            int length = clip_path_format(path, sizeof path, dir, code, state, variant, ext);
            buffer = load_named(path, length);
            if (buffer)
                break;
        }
        if (!buffer)
            break; // a gap ends the series
        entry->buffers[entry->count++] = buffer;
    }
    return entry->count;
}

void clips_flush()
{
    for (ALuint source : AudioState.source_pool) {
        if (!source)
            continue;
        alSourceStop(source);
        alSourcei(source, AL_BUFFER, 0);
    }
    for (ClipEntry &entry : clip_table) {
        for (int i = 0; i < entry.count; i++)
            if (entry.buffers[i])
                alDeleteBuffers(1, &entry.buffers[i]);
        entry = ClipEntry{};
    }
}
