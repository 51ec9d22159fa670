// The clip store: recordings found by name in the clip directory, decoded
// once into OpenAL buffers and kept until the next flush.
#pragma once

#include <AL/al.h>
#include <cstddef>

// Codes are Linux input event codes, the X keycode minus 8.
constexpr int CODE_LIMIT = 768;
constexpr int MOUSE_CODE = 0xff;     // every mouse button
constexpr int FALLBACK_CODE = 0x31;  // stands in for codes without clips

constexpr int MAX_VARIANTS = 8;
constexpr int CLIP_PATH_SIZE = 4096; // room for any path the system can open

constexpr const char *CLIP_EXTENSIONS[] = {"flac", "wav", "ogg", "opus"};

struct ClipEntry {
    ALuint buffers[MAX_VARIANTS]; // only the first count are valid
    int count;
    int tried;                    // set on first play, cleared by a flush
};

// Index code + CODE_LIMIT for a press, code for a release.
extern ClipEntry clip_table[2 * CODE_LIMIT];

inline ClipEntry &clip_slot(int code, int state)
{
    return clip_table[state ? code + CODE_LIMIT : code];
}

// The name of a clip file, "1e-1.flac" for a single recording (variant -1)
// or "1e-1-0.flac" for a numbered variant, in dir; the length that snprintf
// gives.
int clip_path_format(char *path, size_t size, const char *dir, int code, int state, int variant,
                     const char *ext);

// All of these expect engine_lock held and, to make buffers, audio open.
int clip_load(ClipEntry *entry, const char *dir, int code, int state);
ALuint sound_file_load(const char *path);
void clips_flush();
