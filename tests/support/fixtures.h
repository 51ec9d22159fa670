// Temporary directories and sound files written with libsndfile.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <vector>

// A fresh directory under the system's temporary directory, removed with
// everything in it when the process that made it exits normally (see
// temp_dir_create); fails the calling test when it cannot be made.
std::string make_temp_dir(const char *tag = "cq");
void write_text_file(const std::string &path, const std::string &text);
void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes);

// Names each case of a parameterised test after its name field.
template <typename Case> std::string case_name(const testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

// Standard error of this process, into a file from start to end; one
// capture at a time. End returns what was written meanwhile.
void stderr_capture_start();
std::string stderr_capture_end();

// Interleaved 16-bit samples; format is an SF_FORMAT_* container | subtype
// (0 picks 16-bit PCM WAV). Fails the calling test when libsndfile refuses.
void write_sound(const std::string &path, const std::vector<short> &samples, int channels = 1,
                 int rate = 48000, int format = 0);
// A sound file as libsndfile reads it: interleaved 16-bit samples, and all
// empty when it cannot be opened.
struct SoundFile {
    int rate = 0, channels = 0, format = 0;
    std::vector<short> samples;
};
SoundFile read_sound(const std::string &path);

// How many lines of the text begin with `start`, and how many times what
// stands in it (apart, not overlapping).
int count_lines_starting(const std::string &text, const std::string &start);
size_t count_text(const std::string &text, const std::string &what);
// A decaying sine burst, mono.
std::vector<short> tone(double hz, double seconds, int rate = 48000, double peak = 0.5);

// Installing from the build writes its install_manifest.txt and
// install_dirs.txt; a test that installs keeps them and puts them back, so
// that a real installation from this build can still be undone.
struct BuildLists {
    std::string manifest, dirs;
    bool had_manifest, had_dirs;
};
BuildLists build_lists_keep();
void build_lists_restore(const BuildLists &lists);
