/*
 * Makes and reads back the files, sounds and captured text that tests work with, reporting
 * failures through GoogleTest. The writers use ASSERT, which ends only the writer itself: the
 * calling test goes on unless it checks for a fatal failure.
 */
#include "support/fixtures.h"

#include "support/program.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sndfile.h>

std::string make_temp_dir(const char *tag)
{
    std::string dir;
    if (!temp_dir_create(tag, &dir))
        ADD_FAILURE() << "mkdtemp " << dir;
    return dir;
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
    // libsndfile counts frames, one sample for each channel: 6 samples in stereo are 3 frames.
    // Samples left over from an incomplete frame are not written.
    sf_count_t frames = (sf_count_t)samples.size() / channels;
    EXPECT_EQ(sf_writef_short(file, samples.data(), frames), frames);
    sf_close(file);
}

SoundFile read_sound(const std::string &path)
{
    SoundFile sound;
    SF_INFO info = {};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    // A file that cannot be opened is no test failure here: the caller gets a SoundFile without
    // samples.
    if (!file)
        return sound;
    sound.rate = info.samplerate;
    sound.channels = info.channels;
    sound.format = info.format;
    sound.samples.resize((size_t)(info.frames * info.channels));
    sf_count_t frames = sf_readf_short(file, sound.samples.data(), info.frames);
    // Cut to what was really read, which may be less than the header promised.
    sound.samples.resize((size_t)(std::max<sf_count_t>(frames, 0) * info.channels));
    sf_close(file);
    return sound;
}

std::vector<short> tone(double hz, double seconds, int rate, double peak)
{
    std::vector<short> samples((size_t)(seconds * rate));
    for (size_t i = 0; i < samples.size(); i++) {
        double t = (double)i / rate;
        // A sine that dies away, down to 1/e of its start after 0.125 s. With peak 0.5 it stays
        // within 16383; a peak above 1 could leave the range of a short.
        samples[i] = (short)(32767 * peak * exp(-t * 8) * sin(2 * M_PI * hz * t));
    }
    return samples;
}

// One capture at a time for the whole process; saved_fd holds the real standard error meanwhile,
// and -1 means that none is running.
static struct {
    int saved_fd = -1;
    std::string path;
} stderr_capture;

void stderr_capture_start()
{
    ASSERT_EQ(stderr_capture.saved_fd, -1) << "standard error is already captured";
    stderr_capture.path = make_temp_dir("cq-stderr") + "/stderr.txt";
    fflush(stderr);
    stderr_capture.saved_fd = dup(2);
    int fd = open(stderr_capture.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
}

std::string stderr_capture_end()
{
    if (stderr_capture.saved_fd < 0)
        return "";
    // Flushed before the descriptor is switched back, so that buffered text still lands in the
    // file.
    fflush(stderr);
    dup2(stderr_capture.saved_fd, 2);
    close(stderr_capture.saved_fd);
    stderr_capture.saved_fd = -1;
    return read_file(stderr_capture.path);
}

size_t count_text(const std::string &text, const std::string &what)
{
    size_t count = 0;
    // Matches do not overlap: "aa" is found twice in "aaaa". The text sought must not be empty, or
    // the position would never advance.
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        count++;
    return count;
}

int count_lines_starting(const std::string &text, const std::string &start)
{
    int count = 0;
    // Moves on by one character and counts a match only at the start of the text or after a
    // newline: "x" in "x\nax\nx" is found three times and counted twice.
    for (size_t at = 0; (at = text.find(start, at)) != std::string::npos; at++)
        count += at == 0 || text[at - 1] == '\n';
    return count;
}

namespace fs = std::filesystem;

BuildLists build_lists_keep()
{
    BuildLists lists;
    // The flags tell a list that was missing from one that was empty, since both read as "".
    lists.had_manifest = fs::exists(BUILD_DIR "/install_manifest.txt");
    lists.had_dirs = fs::exists(BUILD_DIR "/install_dirs.txt");
    lists.manifest = lists.had_manifest ? read_file(BUILD_DIR "/install_manifest.txt") : "";
    lists.dirs = lists.had_dirs ? read_file(BUILD_DIR "/install_dirs.txt") : "";
    return lists;
}

void build_lists_restore(const BuildLists &lists)
{
    // Both go first, so that a list which did not exist when they were kept is gone again
    // afterwards. Removing a missing file is no error.
    fs::remove(BUILD_DIR "/install_manifest.txt");
    fs::remove(BUILD_DIR "/install_dirs.txt");
    if (lists.had_manifest)
        write_text_file(BUILD_DIR "/install_manifest.txt", lists.manifest);
    if (lists.had_dirs)
        write_text_file(BUILD_DIR "/install_dirs.txt", lists.dirs);
}
