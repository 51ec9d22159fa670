// The recorder's writer: strikes cut from a recording written as a set by
// the importer's path, with its levels matched or kept, the borrowed keys'
// copies, the about file, and nothing left behind when it cannot write.
#include "engine/clip_names.h"
#include "record/writer.h"
#include "support/fixtures.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace fs = std::filesystem;

constexpr int RATE = 48000;
// File names hold these codes in hex: 30 is 1e, 31 is 1f, 57 is 39 and 15 is 0f.
constexpr int CODE_A = 30, CODE_S = 31, CODE_SPACE = 57, CODE_TAB = 15;

// A recording of bursts, one every 100 ms, each of the peak given, and its
// strikes: A pressed at 0.25 and 0.5 of full scale, S at 0.3, Space (no
// letter) at 0.55, and a release of A at 0.1.
struct Recorded {
    std::vector<float> samples;
    std::vector<Strike> strikes;
};

// Onsets fall at frames 1000, 5800, 10600, 15400 and 20200, so the last burst ends at 22200, well
// inside the one second of samples. Each burst starts on its loudest sample, which makes the peak
// given in the strike exact.
static Recorded recorded()
{
    const struct {
        int code, state;
        float peak;
    } keys[] = {{CODE_A, 1, 0.25f}, {CODE_A, 1, 0.5f}, {CODE_S, 1, 0.3f}, {CODE_SPACE, 1, 0.55f},
                {CODE_A, 0, 0.1f}};
    Recorded r;
    r.samples.assign(RATE, 0.0f);
    long at = 1000;
    for (const auto &key : keys) {
        for (long i = 0; i < 2000; i++)
            r.samples[(size_t)(at + i)] = key.peak * (float)std::exp(-i / 300.0) * (i % 2 ? 1 : -1);
        // The strike opens 144 frames (3 ms) before the onset, in silence, so a fade-in there
        // leaves the peak alone. It ends 2000 frames after the onset, where the burst is down to
        // about 0.1% (e^-6.7), and 2656 frames before the next strike opens.
        r.strikes.push_back({key.code, key.state, at - 144, at + 2000, at, key.peak});
        at += RATE / 10;
    }
    return r;
}

// An empty clip fails the test but still returns 0. The divisor 32768 makes the most negative
// 16-bit sample read as exactly 1.
static float file_peak(const std::string &path)
{
    SoundFile clip = read_sound(path);
    EXPECT_FALSE(clip.samples.empty()) << path;
    int peak = 0;
    for (short s : clip.samples)
        peak = std::max(peak, std::abs((int)s));
    return (float)peak / 32768;
}

TEST(RecordWriter, MatchesTheLetterPressesToTheBuiltInSetsLevel)
{
    Recorded r = recorded();
    // Neither clips nor mine exists yet: the writer has to make the parent directory too.
    std::string target = make_temp_dir("cq-record-writer") + "/clips/mine";
    RecordedSet set = {target, "Model M", "Recorded on a test", false, false};
    std::vector<std::string> lines;
    std::string error;
    ASSERT_TRUE(recorded_set_write(r.samples.data(), RATE, r.strikes, {{CODE_TAB, CODE_SPACE}},
                                   set, &lines, &error))
        << error;
    // The median letter press (0.3 of S, between A's 0.25 and 0.5) to -6 dBFS,
    // every clip by the same gain.
    double gain = LETTER_PRESS_PEAK / 0.3;
    // The gain is about 1.67, which takes even Space's 0.55 only to about 0.92, so no clip reaches
    // full scale and the ratios between keys stay measurable. Counting Space would move the median
    // to 0.4, and counting the release to 0.275; either would fail here.
    EXPECT_NEAR(file_peak(target + "/1f-1.flac"), 0.3 * gain, 0.002);
    // A has two presses, so its names carry a variant number, in the order struck; a single clip
    // has none.
    EXPECT_NEAR(file_peak(target + "/1e-1-0.flac"), 0.25 * gain, 0.002);
    EXPECT_NEAR(file_peak(target + "/1e-1-1.flac"), 0.5 * gain, 0.002);
    EXPECT_NEAR(file_peak(target + "/1e-0.flac"), 0.1 * gain, 0.002);
    EXPECT_NEAR(file_peak(target + "/39-1.flac"), 0.55 * gain, 0.002);
    // Tab, never struck, has Space's clip.
    EXPECT_NEAR(file_peak(target + "/0f-1.flac"), 0.55 * gain, 0.002);
    EXPECT_EQ(read_file(target + "/about.ini"),
              "[Clip set]\nName=Model M\nDescription=Recorded on a test\n");
    ASSERT_EQ(lines.size(), 2u);
    // The borrowed copy counts: Tab is the fourth key and its clip the fifth press, beside two of
    // A, one of S and one of Space.
    EXPECT_EQ(lines[0], "Recorded \"Model M\": 4 keys, 5 press and 1 release clips into " + target);
    EXPECT_NE(lines[1].find("brought to the built-in sets'"), std::string::npos) << lines[1];
}

TEST(RecordWriter, KeepsTheLevelsWhenAsked)
{
    Recorded r = recorded();
    std::string target = make_temp_dir("cq-record-writer") + "/mine";
    // The fourth field, true here, keeps the recorded levels; the last is force.
    RecordedSet set = {target, "Mine", "", true, false};
    std::vector<std::string> lines;
    std::string error;
    ASSERT_TRUE(recorded_set_write(r.samples.data(), RATE, r.strikes, {}, set, &lines, &error))
        << error;
    EXPECT_NEAR(file_peak(target + "/1f-1.flac"), 0.3, 0.001);
    EXPECT_NEAR(file_peak(target + "/39-1.flac"), 0.55, 0.001);
    // The list of borrowed keys is empty this time, so Tab gets no file.
    EXPECT_FALSE(fs::exists(target + "/0f-1.flac"));
    EXPECT_EQ(lines.at(1), "Levels: as recorded");
}

TEST(RecordWriter, LeavesAnExistingSetAndNoStagingBehind)
{
    Recorded r = recorded();
    std::string parent = make_temp_dir("cq-record-writer");
    std::string target = parent + "/mine";
    fs::create_directories(target);
    write_text_file(target + "/keep", "old");
    RecordedSet set = {target, "Mine", "", false, false};
    std::vector<std::string> lines;
    std::string error;
    EXPECT_FALSE(recorded_set_write(r.samples.data(), RATE, r.strikes, {}, set, &lines, &error));
    EXPECT_NE(error.find(target), std::string::npos) << error;
    std::vector<std::string> names;
    // The iterator lists hidden names too, so a staging directory left beside the target would
    // show up.
    for (const auto &entry : fs::directory_iterator(parent))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"mine"});
    EXPECT_EQ(read_file(target + "/keep"), "old");
    // With force, it is replaced whole.
    set.force = true;
    ASSERT_TRUE(recorded_set_write(r.samples.data(), RATE, r.strikes, {}, set, &lines, &error))
        << error;
    // A merge into the old directory would have left this file in place.
    EXPECT_FALSE(fs::exists(target + "/keep"));
    EXPECT_TRUE(fs::exists(target + "/1f-1.flac"));
}

TEST(RecordWriter, NamesTheSetAfterItsNameInTheUsersRoot)
{
    std::string home = make_temp_dir("cq-record-home");
    // The final 1 replaces a value inherited from the environment, so the user's real clip root
    // stays out of the test. It must come before the first recorded_set_target call, whose result
    // depends on it.
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    std::string root = home + "/clatterquill/clips";
    RecordedSet set;
    std::string error;
    ASSERT_TRUE(recorded_set_target("Model M", false, false, &set, &error)) << error;
    EXPECT_EQ(set.target, root + "/model-m");
    EXPECT_EQ(set.name, "Model M");
    fs::create_directories(root + "/my-keyboard");
    fs::create_directories(root + "/my-keyboard-2");
    // With the second argument true a taken name gets the first free number: my-keyboard and
    // my-keyboard-2 exist, so 3 is next. With both flags false the same name is an error, and with
    // the third true the existing directory is accepted.
    ASSERT_TRUE(recorded_set_target(RECORDED_SET_NAME, true, false, &set, &error)) << error;
    EXPECT_EQ(set.target, root + "/my-keyboard-3");
    EXPECT_FALSE(recorded_set_target(RECORDED_SET_NAME, false, false, &set, &error));
    EXPECT_EQ(error, root + "/my-keyboard is there already");
    EXPECT_TRUE(recorded_set_target(RECORDED_SET_NAME, false, true, &set, &error)) << error;
}
