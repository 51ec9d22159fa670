// A clip set's random pitch: what its about file asks for, how each play is
// pitched (heard through OpenAL Soft's wave writer, and seen on the sources
// on its null backend), and that a set which asks for none plays at 1.0,
// also on sources that an earlier set pitched.
#include "engine/audio.h"
#include "engine/clips.h"
#include "engine/control.h"
#include "engine/play.h"
#include "frame/catalogue.h"
#include "frame/options.h"
#include "support/engine_audio.h"
#include "support/fixtures.h"
#include "support/openal_config.h"
#include "support/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

constexpr int KEY = 0x1e;
constexpr double TONE_HZ = 1000;
constexpr ClipTone KEY_TONE[] = {{"1e-1", TONE_HZ}};
constexpr double TONE_SECONDS = 0.25;

// Two sets of the user's own, both the one tone of KEY: "pitched" asks for
// a variation of percent, "plain" has no about file.
struct PitchSets : testing::Test {
    std::string dir;
    void SetUp() override
    {
        Options = OPTIONS_DEFAULTS;
        PitchState = {};
        dir = make_temp_dir("cq-pitch");
        setenv("XDG_DATA_HOME", dir.c_str(), 1);
        std::string root = dir + "/clatterquill/clips";
        std::filesystem::create_directories(root);
        write_tone_clips(root + "/pitched", KEY_TONE, TONE_SECONDS);
        write_tone_clips(root + "/plain", KEY_TONE, TONE_SECONDS);
        srand(1); // the same draws on every run
    }
    void ask_for(int percent)
    {
        write_text_file(dir + "/clatterquill/clips/pitched/" + CLIP_SET_ABOUT_FILE,
                        "[Clip set]\nName=Pitched\nPitchVariation=" + std::to_string(percent) +
                            "\n");
    }
    void TearDown() override
    {
        close_audio();
        Options = OPTIONS_DEFAULTS;
        PitchState = {};
        std::filesystem::remove_all(dir);
    }
};

static float source_pitch(ALuint source)
{
    ALfloat pitch = -1;
    alGetSourcef(source, AL_PITCH, &pitch);
    return pitch;
}

// Presses KEY count times, each heard alone to its end.
static void press_apart(int count)
{
    for (int i = 0; i < count; i++) {
        EXPECT_EQ(engine_play(KEY, 1), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
}

// Six presses of the pitched set, then six of the plain one on the very
// sources that the pitched set used: the first six each at a pitch of their
// own within 10 % of the tone's, the last six at the tone's own, as long as
// the clip.
TEST_F(PitchSets, EachPlayOfAPitchedSetIsHeardAtAPitchOfItsOwnAndAPlainSetAtItsOwn)
{
    ask_for(10);
    std::string wav = dir + "/out.wav";
    ASSERT_NO_FATAL_FAILURE(open_audio(write_openal_config(dir, wav, "frequency = 48000")));
    ASSERT_EQ(engine_set_clip_set("pitched"), 0);
    EXPECT_EQ(PitchState.percent, 10);
    press_apart(6);
    ASSERT_EQ(engine_set_clip_set("plain"), 0);
    {
        std::lock_guard hold(engine_lock);
        AudioState.next_source = 0; // the sources that were pitched
    }
    press_apart(6);
    close_audio();

    RenderedAudio audio = read_rendered_wav(wav);
    ASSERT_EQ(audio.rate, 48000);
    std::vector<Burst> bursts = find_bursts(audio);
    ASSERT_EQ(bursts.size(), 12u);
    std::vector<double> pitched;
    for (size_t i = 0; i < bursts.size(); i++) {
        double factor = burst_tone_hz(audio, bursts[i]) / TONE_HZ;
        double seconds = (double)(bursts[i].last - bursts[i].first) / audio.rate;
        printf("press %zu: x %.4f, %.4f s\n", i, factor, seconds);
        EXPECT_NEAR(seconds * factor, TONE_SECONDS, 0.005) << i << ": pitch and length go together";
        if (i < 6) {
            EXPECT_NEAR(factor, 1.0, 0.10 + 0.001) << i;
            pitched.push_back(factor);
        } else {
            EXPECT_NEAR(factor, 1.0, 0.0005) << i << ": the plain set plays at 1.0";
            EXPECT_NEAR(seconds, TONE_SECONDS, 0.002) << i;
        }
    }
    // Six draws from a range of 20 %: all within 2 % of each other would be
    // no variation at all.
    auto [low, high] = std::minmax_element(pitched.begin(), pitched.end());
    EXPECT_GT(*high - *low, 0.02) << "the presses kept one pitch";
}

// On the null backend: each play of the pitched set leaves its source at a
// pitch within the range, none at 1.0 exactly; a change to the plain set
// brings all 32 back to 1.0, and its plays leave them there.
TEST_F(PitchSets, AChangeToAPlainSetBringsEverySourceBackTo1)
{
    ask_for(4);
    open_null_audio(dir);
    ASSERT_EQ(engine_set_clip_set("pitched"), 0);
    for (int i = 0; i < SOURCE_COUNT; i++) {
        EXPECT_EQ(engine_play(KEY, 1), 0);
        float pitch = source_pitch(AudioState.source_pool[i]);
        EXPECT_GE(pitch, 0.96f) << i;
        EXPECT_LE(pitch, 1.04f) << i;
        EXPECT_NE(pitch, 1.0f) << i;
    }
    ASSERT_EQ(engine_set_clip_set("plain"), 0);
    EXPECT_EQ(PitchState.percent, 0);
    for (ALuint source : AudioState.source_pool)
        EXPECT_EQ(source_pitch(source), 1.0f);
    for (int i = 0; i < SOURCE_COUNT; i++)
        EXPECT_EQ(engine_play(KEY, 1), 0);
    for (ALuint source : AudioState.source_pool)
        EXPECT_EQ(source_pitch(source), 1.0f);
    EXPECT_EQ(engine_play_repeat(KEY), 0);
    ASSERT_EQ(engine_set_clip_set("pitched"), 0);
    EXPECT_EQ(engine_play_repeat(KEY), 0);
    EXPECT_NE(source_pitch(AudioState.source_pool[1]), 1.0f) << "a repeat is pitched too";
}

struct PitchValueCase {
    const char *about; // the file's text
    int percent;
    const char *refused; // the value said to be ignored, or null
};

// What the about file asks for, and what is ignored: a value that is no
// whole number of percent from 0 to 20, with the value kept for the -v line.
TEST(PitchVariation, TheAboutFileAsksForAWholeNumberOfPercentUpTo20)
{
    const PitchValueCase cases[] = {
        {"[Clip set]\nPitchVariation=4\n", 4, nullptr},
        {"[Clip set]\r\nName=X\r\nPitchVariation=20\r\n", 20, nullptr},
        {"[Clip set]\nPitchVariation=0\n", 0, nullptr},
        {"[Clip set]\nName=X\n", 0, nullptr},
        {"[Other]\nPitchVariation=4\n[Clip set]\nName=X\n", 0, nullptr},
        {"[Clip set]\nPitchVariation=4\nPitchVariation=9\n", 4, nullptr}, // the first counts
        {"[Clip set]\nPitchVariation=21\n", 0, "21"},
        {"[Clip set]\nPitchVariation=-50\n", 0, "-50"},
        {"[Clip set]\nPitchVariation=1e9\n", 0, "1e9"},
        {"[Clip set]\nPitchVariation=99999999999999999999\n", 0, "99999999999999999999"},
        {"[Clip set]\nPitchVariation=abc\n", 0, "abc"},
        {"[Clip set]\nPitchVariation=4.5\n", 0, "4.5"},
        {"[Clip set]\nPitchVariation=\n", 0, nullptr}, // an empty value gives nothing
        {"[Clip set]\nPitchVariation=5 \n", 5, nullptr}, // blanks around it are none of it
        {"[Clip set]\nPitchVariation= 5\t\r\n", 5, nullptr},
        {"[Clip set]\nPitchVariation=5 x\n", 0, "5 x"},
    };
    std::string dir = make_temp_dir("cq-pitch-about");
    for (const PitchValueCase &c : cases) {
        SCOPED_TRACE(c.about);
        write_text_file(dir + "/" + CLIP_SET_ABOUT_FILE, c.about);
        ClipSetAbout about = clip_dir_about(dir.c_str());
        EXPECT_EQ(about.pitch_variation, c.percent);
        if (c.refused)
            EXPECT_STREQ(about.pitch_refused, c.refused);
        else
            EXPECT_EQ(about.pitch_refused, nullptr);
        clip_set_about_free(&about);
    }
    std::filesystem::remove_all(dir);
}

// Only the first CLIP_SET_ABOUT_SIZE_LIMIT bytes are read, up to the last
// whole line in them: a PitchVariation after them, or cut by them, is not
// taken (nor a piece of it), and the reader is told, for the -v line.
TEST(PitchVariation, OnlyWholeLinesWithinTheReadLimitCount)
{
    const std::string head = "[Clip set]\nDescription=";
    auto padded = [&](size_t pitch_at, const std::string &pitch) {
        return head + std::string(pitch_at - head.size() - 1, 'x') + "\n" + pitch;
    };
    struct Case {
        std::string about;
        int percent;
        bool unread;
    };
    const Case cases[] = {
        {padded(5000, "PitchVariation=4\n"), 0, true},
        {padded(CLIP_SET_ABOUT_SIZE_LIMIT - 16, "PitchVariation=15\n"), 0, true}, // not "=1"
        {padded(CLIP_SET_ABOUT_SIZE_LIMIT - 17, "PitchVariation=15"), 15, false}, // the whole file
        {padded(200, "PitchVariation=6\n") + std::string(5000, '#'), 6, false},
    };
    std::string dir = make_temp_dir("cq-pitch-about");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.about.size());
        write_text_file(dir + "/" + CLIP_SET_ABOUT_FILE, c.about);
        ClipSetAbout about = clip_dir_about(dir.c_str());
        EXPECT_EQ(about.pitch_variation, c.percent);
        EXPECT_EQ(about.pitch_refused, nullptr);
        EXPECT_EQ(about.pitch_unread, c.unread);
        clip_set_about_free(&about);
    }
    std::filesystem::remove_all(dir);
}
