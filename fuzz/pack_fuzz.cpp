// Fuzzes the pack importer's reading of untrusted packs, without writing
// anything: built as config_fuzz, every input is a config.json for the
// config reader; built as pack_fuzz (PACK_FUZZ_ARCHIVE), every input is a
// .zip that goes the whole way of an archive pack: the entry checks,
// config.json, and the reading, decoding and slicing of the audio it names.
//
// With PACK_FUZZ_SEEDS naming a directory, the set-up first writes small
// valid inputs of every pack format into it, for use as seeds.
#include "engine/clip_names.h"
#include "frame/printable.h"
#include "import/config.h"
#include "import/cut.h"
#include "import/pack.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sndfile.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zip.h>

constexpr const char *SEED_CONFIGS[] = {
    R"({"key_define_type": "single", "sound": "s.wav",
        "defines": {"30": [0, 20], "30-up": [20, 10], "3612": [30, 5], "61010": null}})",
    R"({"key_define_type": "multi", "version": 2, "sound": "s{0-2}.wav", "soundup": "s.wav",
        "defines": {"14": "s.wav", "14-up": "s0.wav", "57": null}})",
    R"({"audio_file": "s.wav", "config_version": "2", "definition_method": "single",
        "options": {"recommended_volume": 0.5, "random_pitch": true},
        "definitions": {"KeyA": {"timing": [[0.5, 20.25], [20.25, 30]]},
                        "MouseLeft": {"timing": [[30, 40]]}}})",
    R"({"config_version": "2", "definition_method": "multi",
        "definitions": {"Space": {"audio_file": "s1.wav", "timing": [[0, 10], [10, 20]]}}})",
};

#ifdef PACK_FUZZ_ARCHIVE
// Decoded audio and file size per input: enough for every seed, small
// enough that an input cannot make the fuzzer run out of memory.
constexpr CutBounds FUZZ_BOUNDS = {16 << 20, 1 << 20};

static std::string small_wav()
{
    std::vector<short> samples(2000);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = (short)(8000 * sin(0.1 * (double)i));
    char path[] = "/tmp/pack-fuzz-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "";
    close(fd);
    SF_INFO info = {};
    info.channels = 1;
    info.samplerate = 8000;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(path, SFM_WRITE, &info);
    if (file) {
        sf_writef_short(file, samples.data(), (sf_count_t)samples.size());
        sf_close(file);
    }
    std::string bytes;
    if (FILE *in = fopen(path, "rb")) {
        char chunk[4096];
        size_t got;
        while ((got = fread(chunk, 1, sizeof chunk, in)) > 0)
            bytes.append(chunk, got);
        fclose(in);
    }
    unlink(path);
    return bytes;
}

static void add_entry(zip_t *archive, const std::string &name, const std::string &bytes)
{
    char *copy = (char *)malloc(bytes.size() + 1);
    memcpy(copy, bytes.data(), bytes.size());
    zip_source_t *source = zip_source_buffer(archive, copy, bytes.size(), 1);
    if (zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0)
        zip_source_free(source);
}
#endif

static void write_seeds(const std::string &dir)
{
#ifdef PACK_FUZZ_ARCHIVE
    std::string wav = small_wav();
#endif
    int n = 0;
    for (const char *config : SEED_CONFIGS) {
        std::string path = dir + "/seed" + std::to_string(n++);
#ifdef PACK_FUZZ_ARCHIVE
        int error = 0;
        zip_t *archive = zip_open((path + ".zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (!archive)
            continue;
        std::string base = n % 2 ? "pack/" : "";
        add_entry(archive, base + "config.json", config);
        for (const char *name : {"s.wav", "s0.wav", "s1.wav", "s2.wav"})
            add_entry(archive, base + name, wav);
        zip_close(archive);
#else
        if (FILE *out = fopen((path + ".json").c_str(), "w")) {
            fputs(config, out);
            fclose(out);
        }
#endif
    }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (const char *seeds = getenv("PACK_FUZZ_SEEDS"))
        write_seeds(seeds);
    return 0;
}

#ifdef PACK_FUZZ_ARCHIVE
// The importer's own cut, with bounds that keep an input from running the
// fuzzer out of memory; every clip must lie inside its audio and every key
// keep the variants the player can hold.
static void check_cut(Pack *pack, const PackPlan &plan)
{
    Cut cut;
    std::string error;
    if (!cut_clips(pack, plan, FUZZ_BOUNDS, nullptr, &cut, &error))
        return;
    for (const Clip &clip : cut.clips)
        if (clip.first < 0 || clip.last > (long)clip.audio->mono.size() ||
            clip.first >= clip.last || clip.variant >= clip.count || clip.count > MAX_VARIANTS)
            abort();
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string error;
    PackPlan plan;
#ifdef PACK_FUZZ_ARCHIVE
    Pack pack;
    if (!pack_open_buffer(&pack, data, size, "fuzz.zip", &error))
        return 0;
    std::string text;
    if (pack_read(&pack, "config.json", "", CONFIG_SIZE_LIMIT, &text, &error) &&
        config_read(text, "config.json", &plan, &error))
        check_cut(&pack, plan);
    pack_close(&pack);
#else
    std::string text((const char *)data, size);
    if (config_read(text, "config.json", &plan, &error)) {
        for (const KeyPlan &key : plan.keys)
            if (key.variants.empty() || key.variants.size() > MAX_VARIANTS)
                abort(); // every key planned has 1 to 8 sounds
    } else if (error.empty() || pack_printable(error).find('\n') != std::string::npos) {
        abort(); // a refusal is one line as printed
    }
#endif
    return 0;
}
