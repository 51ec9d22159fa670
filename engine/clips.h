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

// The slot of a store laid out as clip_table.
inline ClipEntry &store_slot(ClipEntry *store, int code, int state)
{
    return store[state ? code + CODE_LIMIT : code];
}
inline ClipEntry &clip_slot(int code, int state)
{
    return store_slot(clip_table, code, state);
}

// The stores of the sets that keyboards play apart from the set in use
// (engine/devices.cpp), each of 2 * CODE_LIMIT entries as clip_table: made
// when first needed and kept; clips_flush empties them with the rest.
constexpr int SET_STORE_LIMIT = 4;
struct SetStore {
    const char *dir; // null: free
    ClipEntry *table;
};
extern SetStore set_stores[SET_STORE_LIMIT];

// All of these expect engine_lock held and, to make buffers, audio open.
int clip_load(ClipEntry *entry, const char *dir, int code, int state);
ALuint sound_file_load(const char *path);
void clips_flush();
