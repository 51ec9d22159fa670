#include "support/fixtures.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <filesystem>
#include <sndfile.h>
#include <unistd.h>

// Directories made by this process, removed when it exits normally. A forked
// child that exits must not remove what its parent still uses.
static std::vector<std::string> *temp_dirs;
static pid_t temp_dirs_owner;

void remove_temp_dirs()
{
    if (!temp_dirs || getpid() != temp_dirs_owner)
        return;
    std::error_code ignored;
    for (const std::string &dir : *temp_dirs)
        std::filesystem::remove_all(dir, ignored);
    temp_dirs->clear();
}

std::string make_temp_dir(const char *tag)
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
    if (!mkdtemp(pattern.data()))
        ADD_FAILURE() << "mkdtemp " << pattern;
    if (!temp_dirs || temp_dirs_owner != getpid()) {
        temp_dirs = new std::vector<std::string>; // lives until exit
        temp_dirs_owner = getpid();
        atexit(remove_temp_dirs);
    }
    temp_dirs->push_back(pattern);
    return pattern;
}

void write_text_file(const std::string &path, const std::string &text)
{
    FILE *file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    fputs(text.c_str(), file);
    fclose(file);
}

void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes)
{
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    if (!bytes.empty()) // data() may be null, which fwrite must not get
        fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

void write_sound(const std::string &path, const std::vector<short> &samples, int channels,
                 int rate, int format)
{
    SF_INFO info = {};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format ? format : SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    sf_count_t frames = (sf_count_t)samples.size() / channels;
    EXPECT_EQ(sf_writef_short(file, samples.data(), frames), frames);
    sf_close(file);
}

std::vector<short> tone(double hz, double seconds, int rate, double peak)
{
    std::vector<short> samples((size_t)(seconds * rate));
    for (size_t i = 0; i < samples.size(); i++) {
        double t = (double)i / rate;
        samples[i] = (short)(32767 * peak * exp(-t * 8) * sin(2 * M_PI * hz * t));
    }
    return samples;
}
