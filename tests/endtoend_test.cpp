// The built program under a private X server: events injected with XTest,
// sound rendered by OpenAL Soft's wave writer and analysed afterwards.
#include "support/fixtures.h"
#include "support/session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <unistd.h>

constexpr int KEYCODE_A = 38;           // code 30, 1e
constexpr int KEYCODE_RIGHT_SHIFT = 62; // code 54, 36

// Each clip is a short tone of its own pitch, so that every burst in the
// render tells which clip it is.
constexpr ClipTone CLIP_TONES[] = {
    {"1e-1", 1000}, // A pressed
    {"1e-0", 2000}, // A released
    {"36-1", 1400}, // Right Shift pressed
    {"36-0", 2800}, // Right Shift released
    {"ff-1", 700},  // mouse button pressed
    {"ff-0", 3600}, // mouse button released
};
constexpr double CLIP_SECONDS = 0.02;

static bool start_program(Session &session, const std::vector<std::string> &options)
{
    session_prepare(session, "cq-e2e", CLIP_TONES, CLIP_SECONDS, true);
    return session_start_program(session, options);
}

TEST(EndToEnd, KeysArePlacedLeftAndRight)
{
    Session session;
    if (start_program(session, {})) {
        session_press_key(session.server, KEYCODE_A);
        session_press_key(session.server, KEYCODE_RIGHT_SHIFT);
        session_end(session, 0.4); // the last clip renders first
    }
    EXPECT_EQ(session.result.status, 1) << session.result.err;
    int rate = read_rendered_wav(session.wav).rate;
    std::vector<Burst> bursts = render_bursts(session.wav);
    session_cleanup(session);
    std::vector<std::string> expected = {"1e-1", "1e-0", "36-1", "36-0"};
    ASSERT_EQ(tones_heard(bursts, CLIP_TONES), expected);
    for (size_t i = 0; i < bursts.size(); i++)
        printf("%s at %.3f s, %.0f Hz: RMS left %.4f, right %.4f, left/right %.1f, right/left %.1f\n",
               expected[i].c_str(), (double)bursts[i].first / rate, bursts[i].hz,
               bursts[i].left_rms, bursts[i].right_rms,
               bursts[i].left_rms / bursts[i].right_rms, bursts[i].right_rms / bursts[i].left_rms);
    for (int i : {0, 1})
        EXPECT_GT(bursts[i].left_rms, 4 * bursts[i].right_rms) << "A sounds from the left";
    for (int i : {2, 3})
        EXPECT_GT(bursts[i].right_rms, 4 * bursts[i].left_rms) << "Right Shift from the right";
}

struct MouseCase {
    const char *name;
    const char *options;   // one option word, or ""
    std::vector<int> taps; // buttons pressed and released in turn; 0 taps A
    std::vector<std::string> heard;
};

class MouseButtons : public testing::TestWithParam<MouseCase> {};

TEST_P(MouseButtons, SoundAsTheMaskSays)
{
    const MouseCase &c = GetParam();
    Session session;
    std::vector<std::string> options;
    if (*c.options)
        options.push_back(c.options);
    if (start_program(session, options)) {
        for (int button : c.taps) {
            if (button)
                session_press_button(session.server, button);
            else
                session_press_key(session.server, KEYCODE_A);
        }
        session_end(session, 0.4); // the last clip renders first
    }
    EXPECT_EQ(session.result.status, 1) << session.result.err;
    std::vector<Burst> bursts = render_bursts(session.wav);
    session_cleanup(session);
    EXPECT_EQ(tones_heard(bursts, CLIP_TONES), c.heard);
    for (const Burst &burst : bursts) {
        if (tone_of(burst, CLIP_TONES).starts_with("ff")) {
            EXPECT_NEAR(burst.left_rms, burst.right_rms, 0.1 * burst.left_rms)
                << "mouse buttons sound from straight ahead";
        }
    }
}

// The A key (0) closes every run: it shows the program was still listening.
INSTANTIATE_TEST_SUITE_P(
    EndToEnd, MouseButtons,
    testing::Values(
        MouseCase{"AllButtons", "", {1, 4, 0}, {"ff-1", "ff-0", "ff-1", "1e-1", "1e-0"}},
        MouseCase{"NoLeft", "-cleft", {1, 3, 4, 0}, {"ff-1", "ff-0", "ff-1", "1e-1", "1e-0"}},
        MouseCase{"NoWheel", "-cwheel", {4, 5, 1, 0}, {"ff-1", "ff-0", "1e-1", "1e-0"}},
        MouseCase{"NoClicks", "-c", {1, 3, 4, 0}, {"1e-1", "1e-0"}}),
    case_name<MouseCase>);

struct HoldCase {
    const char *name;
    const char *options;
    bool sounds_once;
};

class HeldKey : public testing::TestWithParam<HoldCase> {};

TEST_P(HeldKey, RepeatsSoundUnlessDropped)
{
    const HoldCase &c = GetParam();
    Session session;
    std::vector<std::string> options;
    if (*c.options)
        options.push_back(c.options);
    if (start_program(session, options)) {
        xserver_hold_key(session.server, KEYCODE_A, 1.5, 0);
        session_end(session, 0.4); // the last clip renders first
    }
    EXPECT_EQ(session.result.status, 1) << session.result.err;
    std::vector<std::string> heard = tones_rendered(session.wav, CLIP_TONES);
    session_cleanup(session);
    int presses = count_lines_starting(session.result.err, "scancode 30/");
    printf("%s: %zu bursts in the render, %d plays of code 30 logged\n",
           *c.options ? c.options : "no option", heard.size(), presses);
    if (c.sounds_once) {
        EXPECT_EQ(heard, (std::vector<std::string>{"1e-1", "1e-0"}));
        EXPECT_EQ(presses, 2);
    } else {
        EXPECT_GE(heard.size(), 10u);
        EXPECT_EQ(heard.front(), "1e-1");
        EXPECT_GE(presses, 10);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, HeldKey,
    testing::Values(HoldCase{"NoRepeat", "-r", true}, HoldCase{"Repeating", "", false}),
    case_name<HoldCase>);

TEST(EndToEnd, LosingTheDisplayEndsTheProgramWithStatus1)
{
    Session session;
    if (start_program(session, {})) {
        session_press_key(session.server, KEYCODE_A);
        EXPECT_TRUE(program_running(session.run)) << "the capture loop runs until the display goes";
        session_end(session, 0.4); // the last clip renders first
    }
    EXPECT_EQ(session.result.status, 1) << session.result.err;
    printf("the program ended %.3f s after its X server was killed\n", session.exit_seconds);
    // Xlib's handler ends the process through exit(), which flushes the wave
    // writer's stdio buffer: the last clip is in the file.
    std::vector<std::string> heard = tones_rendered(session.wav, CLIP_TONES);
    session_cleanup(session);
    EXPECT_EQ(heard, (std::vector<std::string>{"1e-1", "1e-0"}));
}

TEST(EndToEnd, WithoutADisplayTheProgramEndsWithStatus0)
{
    std::string dir = make_temp_dir("cq-e2e");
    std::string config = write_openal_config(dir, "");
    ProgramResult result =
        program_run({"", "-p", dir}, {"ALSOFT_CONF=" + config, "DISPLAY", "CLATTERQUILL_WAV_DIR"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "Unable to open display\n");
    EXPECT_EQ(result.out, "");
    std::filesystem::remove_all(dir);
}

// The set's pitch variation is said once, as the set is taken at start-up;
// a value that cannot be one is said to be ignored, and a set without one
// says nothing of pitch.
TEST(EndToEnd, StartUpSaysTheSetsPitchVariationOnce)
{
    struct Case {
        const char *about; // "" for no about file
        const char *said;  // the one line about pitch, or "" for none
    };
    static const std::string long_about =
        "[Clip set]\nDescription=" + std::string(5000, 'x') + "\nPitchVariation=4\n";
    const Case cases[] = {
        {"[Clip set]\nPitchVariation=4\n",
         "The clip set's pitch varies by up to 4% either way on each play"},
        {long_about.c_str(), "Read only the first 4096 bytes of \"DIR/about.ini\", which runs "
                             "longer: a PitchVariation after them is ignored"},
        {"[Clip set]\nPitchVariation=1e9\n",
         "Ignored PitchVariation=1e9 in \"DIR/about.ini\": not a whole number of percent from 0 to 20"},
        {"[Clip set]\nPitchVariation=-50\n",
         "Ignored PitchVariation=-50 in \"DIR/about.ini\": not a whole number of percent from 0 to 20"},
        {"[Clip set]\nPitchVariation=\x1b]0;owned\x07\x1b[2J\n",
         "Ignored PitchVariation=\\x1b]0;owned\\x07\\x1b[2J in \"DIR/about.ini\": not a whole "
         "number of percent from 0 to 20"},
        {"[Clip set]\nName=Plain\n", ""},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.about);
        std::string dir = make_temp_dir("cq-e2e");
        if (*c.about)
            write_text_file(dir + "/about.ini", c.about);
        std::string config = write_openal_config(dir, "");
        ProgramResult result = program_run(
            {"", "-v", "-p", dir}, {"ALSOFT_CONF=" + config, "DISPLAY", "CLATTERQUILL_WAV_DIR"});
        EXPECT_EQ(result.status, 0) << result.err;
        std::string said;
        std::istringstream lines(result.err);
        for (std::string line; std::getline(lines, line);)
            if (line.find("itch") != std::string::npos)
                said += (said.empty() ? "" : "\n") + line;
        std::string expected = c.said;
        if (size_t at = expected.find("DIR"); at != std::string::npos)
            expected.replace(at, 3, dir);
        EXPECT_EQ(said, expected) << result.err;
        std::filesystem::remove_all(dir);
    }
}
