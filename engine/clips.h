// The clip store: recordings found by name in the clip directory, decoded
// once into OpenAL buffers and kept until the next flush.
#pragma once

#include "engine/clip_names.h"

#include <AL/al.h>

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

// All of these expect engine_lock held and, to make buffers, audio open.
int clip_load(ClipEntry *entry, const char *dir, int code, int state);
ALuint sound_file_load(const char *path);
void clips_flush();
