// The built program under a private X server: events injected with XTest,
// sound rendered by OpenAL Soft's wave writer and analysed afterwards.
#include "support/fixtures.h"
#include "support/openal_config.h"
#include "support/program.h"
#include "support/xserver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

constexpr int KEYCODE_A = 38;           // code 30, 1e
constexpr int KEYCODE_RIGHT_SHIFT = 62; // code 54, 36
constexpr int KEYCODE_F12 = 96;         // code 88: no clip, the warm-up key

// Each clip is a short tone of its own pitch, so that every burst in the
// render tells which clip it is.
struct ClipTone {
    const char *name;
    double hz;
};
constexpr ClipTone CLIP_TONES[] = {
    {"1e-1", 1000}, // A pressed
    {"1e-0", 2000}, // A released
    {"36-1", 1400}, // Right Shift pressed
    {"36-0", 2800}, // Right Shift released
    {"ff-1", 700},  // mouse button pressed
    {"ff-0", 3600}, // mouse button released
};
constexpr double CLIP_SECONDS = 0.02;

struct Burst {
    size_t first, last; // frames
    double hz;          // from the zero crossings of the louder channel
    double left_rms, right_rms;
};

struct Session {
    std::string dir, clips, wav;
    XServer server;
    ProgramRun run{-1, "", ""};
    ProgramResult result{-1, "", ""};
    double exit_seconds = -1; // from killing the X server to the program's exit
};

static void write_clip_set(const std::string &clips)
{
    std::filesystem::create_directory(clips);
    for (const ClipTone &clip : CLIP_TONES)
        write_sound(clips + "/" + clip.name + ".wav", tone(clip.hz, CLIP_SECONDS, 48000, 0.6));
}

// Starts the X server and the program, and waits until the program records.
static bool session_start(Session &session, const std::vector<std::string> &options)
{
    session.dir = make_temp_dir("cq-e2e");
    session.clips = session.dir + "/clips";
    session.wav = session.dir + "/out.wav";
    write_clip_set(session.clips);
    std::string config = write_openal_config(session.dir, session.wav, "", "sample-type = int16");
    bool x_started = xserver_start(session.server);
    EXPECT_TRUE(x_started) << "Xvfb did not start";
    if (!x_started)
        return false;
    std::vector<std::string> args = {"", "-v", "-p", session.clips};
    args.insert(args.end(), options.begin(), options.end());
    session.run = program_start(args, {"ALSOFT_CONF=" + config, "CLATTERQUILL_WAV_DIR",
                                       xserver_display_env(session.server)});
    bool recording = xserver_wait_recording(session.server, session.run.err_path, "scancode 88/",
                                            KEYCODE_F12);
    EXPECT_TRUE(recording) << read_file(session.run.err_path);
    usleep(200000); // warm-up taps still under way settle
    return recording;
}

// Lets the last clip render, then kills the X server, which ends the program.
static void session_end(Session &session)
{
    usleep(400000);
    double killed = monotonic_seconds();
    xserver_stop(session.server);
    if (session.run.pid > 0) {
        session.result = program_wait(session.run, 15);
        session.exit_seconds = monotonic_seconds() - killed;
        session.run.pid = -1;
    }
}

static void session_cleanup(Session &session)
{
    xserver_stop(session.server);
    if (session.run.pid > 0)
        program_wait(session.run, 0);
    if (!session.dir.empty())
        std::filesystem::remove_all(session.dir);
}

static void pause_ms(int ms)
{
    usleep(ms * 1000);
}

// Press, hold, release: far enough apart that the two clips never overlap.
static void press_key(XServer &server, int keycode)
{
    xserver_key(server, keycode, true);
    xserver_sync(server);
    pause_ms(120);
    xserver_key(server, keycode, false);
    xserver_sync(server);
    pause_ms(200);
}

static void press_button(XServer &server, int button)
{
    xserver_button(server, button, true);
    xserver_sync(server);
    pause_ms(120);
    xserver_button(server, button, false);
    xserver_sync(server);
    pause_ms(200);
}

static double zero_crossing_hz(const RenderedAudio &audio, int channel, size_t first, size_t last)
{
    int crossings = 0;
    for (size_t f = first + 1; f < last; f++) {
        float before = audio.samples[(f - 1) * audio.channels + channel];
        float now = audio.samples[f * audio.channels + channel];
        if ((before < 0) != (now < 0))
            crossings++;
    }
    return crossings / 2.0 / ((double)(last - first) / audio.rate);
}

// Runs of sound separated by at least 5 ms of silence.
static std::vector<Burst> find_bursts(const RenderedAudio &audio)
{
    const size_t window = audio.rate / 1000;
    const size_t gap_windows = 5;
    std::vector<Burst> bursts;
    bool inside = false;
    size_t first = 0, last = 0, quiet = 0;
    for (size_t start = 0; start + window <= audio.frames(); start += window) {
        float peak = 0;
        for (size_t i = start * audio.channels; i < (start + window) * audio.channels; i++)
            peak = std::max(peak, std::fabs(audio.samples[i]));
        bool loud = peak > 0.02f;
        if (loud && !inside) {
            inside = true;
            first = start;
        }
        if (loud) {
            last = start + window;
            quiet = 0;
        } else if (inside && ++quiet >= gap_windows) {
            inside = false;
            bursts.push_back({first, last, 0, 0, 0});
        }
    }
    if (inside)
        bursts.push_back({first, last, 0, 0, 0});
    for (Burst &burst : bursts) {
        burst.left_rms = channel_rms(audio, 0, burst.first, burst.last);
        burst.right_rms = channel_rms(audio, 1, burst.first, burst.last);
        int louder = burst.left_rms >= burst.right_rms ? 0 : 1;
        burst.hz = zero_crossing_hz(audio, louder, burst.first, burst.last);
    }
    return bursts;
}

// The clip a burst sounds like, or "?".
static std::string clip_of(const Burst &burst)
{
    for (const ClipTone &clip : CLIP_TONES)
        if (std::fabs(burst.hz - clip.hz) < clip.hz * 0.1)
            return clip.name;
    return "?";
}

static std::vector<std::string> clips_heard(const std::vector<Burst> &bursts)
{
    std::vector<std::string> names;
    for (const Burst &burst : bursts)
        names.push_back(clip_of(burst));
    return names;
}

static std::vector<Burst> session_bursts(const Session &session)
{
    RenderedAudio audio = read_rendered_wav(session.wav);
    EXPECT_EQ(audio.channels, 2);
    if (audio.channels != 2)
        return {};
    return find_bursts(audio);
}

static int count_lines(const std::string &text, const std::string &line_start)
{
    int count = 0;
    for (size_t at = 0; (at = text.find(line_start, at)) != std::string::npos; at++)
        if (at == 0 || text[at - 1] == '\n')
            count++;
    return count;
}

TEST(EndToEnd, KeysArePlacedLeftAndRight)
{
    Session session;
    if (session_start(session, {})) {
        press_key(session.server, KEYCODE_A);
        press_key(session.server, KEYCODE_RIGHT_SHIFT);
        session_end(session);
    }
    EXPECT_EQ(session.result.status, 1) << session.result.err;
    int rate = read_rendered_wav(session.wav).rate;
    std::vector<Burst> bursts = session_bursts(session);
    session_cleanup(session);
    std::vector<std::string> expected = {"1e-1", "1e-0", "36-1", "36-0"};
    ASSERT_EQ(clips_heard(bursts), expected);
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
    if (session_start(session, options)) {
        for (int button : c.taps) {
            if (button)
                press_button(session.server, button);
            else
                press_key(session.server, KEYCODE_A);
        }
        session_end(session);
    }
    EXPECT_EQ(session.result.status, 1) << session.result.err;
    std::vector<Burst> bursts = session_bursts(session);
    session_cleanup(session);
    EXPECT_EQ(clips_heard(bursts), c.heard);
    for (const Burst &burst : bursts) {
        if (clip_of(burst).starts_with("ff")) {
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
    [](const testing::TestParamInfo<MouseCase> &info) { return std::string(info.param.name); });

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
    if (session_start(session, options)) {
        xserver_key(session.server, KEYCODE_A, true);
        for (int step = 0; step < 15; step++) { // held for 1.5 s
            xserver_sync(session.server);
            pause_ms(100);
        }
        xserver_key(session.server, KEYCODE_A, false);
        xserver_sync(session.server);
        session_end(session);
    }
    EXPECT_EQ(session.result.status, 1) << session.result.err;
    std::vector<std::string> heard = clips_heard(session_bursts(session));
    session_cleanup(session);
    int presses = count_lines(session.result.err, "scancode 30/");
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
    [](const testing::TestParamInfo<HoldCase> &info) { return std::string(info.param.name); });

static bool still_running(pid_t pid)
{
    siginfo_t info = {};
    return waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

TEST(EndToEnd, LosingTheDisplayEndsTheProgramWithStatus1)
{
    Session session;
    if (session_start(session, {})) {
        press_key(session.server, KEYCODE_A);
        EXPECT_TRUE(still_running(session.run.pid)) << "the capture loop runs until the display goes";
        session_end(session);
    }
    EXPECT_EQ(session.result.status, 1) << session.result.err;
    printf("the program ended %.3f s after its X server was killed\n", session.exit_seconds);
    // Xlib's handler ends the process through exit(), which flushes the wave
    // writer's stdio buffer: the last clip is in the file.
    std::vector<std::string> heard = clips_heard(session_bursts(session));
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
