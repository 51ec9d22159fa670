// How clips are named and bounded: the codes, a clip's file name, the
// limits of a clip and the level every set is brought to. The clip store,
// the importer and clipsynth all keep to it; it needs no OpenAL.
#pragma once

#include <cstddef>
#include <cstdio>

// Codes are Linux input event codes, the X keycode minus 8.
constexpr int CODE_LIMIT = 768;
constexpr int MOUSE_CODE = 0xff;     // every mouse button
constexpr int FALLBACK_CODE = 0x31;  // stands in for codes without clips

constexpr int MAX_VARIANTS = 8;
// The level of every set's median letter press: -6 dBFS, 10^(-6/20).
// clipsynth renders the built-in sets so, and the importer brings each pack
// there, so that one gain sounds alike with any of them.
constexpr double LETTER_PRESS_PEAK = 0.50118723362727224;
// A key's clip is a short sound: a longer one is not played (and not
// imported), nor a file larger than CLIP_FILE_SIZE_LIMIT, nor one that
// decodes to more than CLIP_DECODED_LIMIT (16-bit samples of every channel).
constexpr double CLIP_SECONDS_LIMIT = 10.0;
constexpr long CLIP_FILE_SIZE_LIMIT = 64L << 20;
constexpr long CLIP_DECODED_LIMIT = 64L << 20;
constexpr int CLIP_PATH_SIZE = 4096; // room for any path the system can open
constexpr int CLIP_NAME_SIZE = 48;   // room for the name of any code, state and variant

constexpr const char *CLIP_EXTENSIONS[] = {"flac", "wav", "ogg", "opus"};

// The name of a clip, "1e-1" for a single recording (variant -1) or "1e-1-0"
// for a numbered variant: the code in two lower-case hex digits, the state
// and the variant. The length that snprintf gives.
inline int clip_name_format(char *name, size_t size, int code, int state, int variant)
{
    if (variant < 0)
        return snprintf(name, size, "%02x-%d", code, state);
    return snprintf(name, size, "%02x-%d-%d", code, state, variant);
}

// The path of a clip file, dir/1e-1.flac or dir/1e-1-0.flac; the length
// that snprintf gives. Inline, so that the importer's fuzz targets name
// files without the clip store.
inline int clip_path_format(char *path, size_t size, const char *dir, int code, int state,
                            int variant, const char *ext)
{
    char name[CLIP_NAME_SIZE];
    clip_name_format(name, sizeof name, code, state, variant);
    return snprintf(path, size, "%s/%s.%s", dir, name, ext);
}
