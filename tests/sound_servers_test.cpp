// The built program, staged as installed (its OpenAL settings beside it),
// playing through real sound servers: a private PulseAudio, and a private
// PipeWire with WirePlumber and its PulseAudio service, each with two null
// sinks. A key's click is looked for in the sinks' monitors (parec).
//
// Through PipeWire the program plays through its own stream when PipeWire's
// data thread gets real-time scheduling, and else through OpenAL's device
// and PipeWire's PulseAudio service. The tests refuse real-time scheduling
// the way a desktop without RTKit does: RLIMIT_RTPRIO 0 and, for root, no
// CAP_SYS_NICE (setpriv and prlimit from util-linux).
#include "engine/audio.h"
#include "engine/control.h"
#include "support/fixtures.h"
#include "support/private_root.h"
#include "support/session.h"
#include "support/sound_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;

constexpr int KEYCODE_A = 38;           // code 30, 1e: placed left
constexpr int KEYCODE_RIGHT_SHIFT = 62; // code 54, 36: placed right
constexpr ClipTone TONES[] = {
    {"1e-1", 1000}, {"1e-0", 2000}, {"36-1", 1400}, {"36-0", 2800}};
constexpr double CLIP_SECONDS = 0.03;

constexpr const char NATIVE_LINE[] = "Playing through PipeWire's own stream";
constexpr const char NOT_REALTIME_LINE[] =
    "Not playing through PipeWire's own stream: its data thread is not real-time";

// How the program is started and what it says of PipeWire's stream.
struct ServerCase {
    const char *name;
    SoundServerKind kind;
    bool refuse_realtime; // start it without real-time scheduling
    const char *expected; // a line of -v, or null: none about PipeWire's stream
};
constexpr ServerCase SERVERS[] = {
    {"PulseAudio", SERVER_PULSEAUDIO, false, nullptr},
    {"PipeWire", SERVER_PIPEWIRE, false, NATIVE_LINE},
    {"PipeWirePulseService", SERVER_PIPEWIRE, true, NOT_REALTIME_LINE},
};
void PrintTo(const ServerCase &server, std::ostream *out)
{
    *out << server.name;
}

// Whether a child of this process could make a thread real-time, as
// PipeWire's module-rt does through RLIMIT_RTPRIO (root may regardless).
static bool realtime_allowed()
{
    rlimit limit;
    return geteuid() == 0 || (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0);
}

// The program as installed: the executable in a directory of its own with
// the OpenAL settings that the build installs beside it.
static std::string stage_program(const std::string &dir)
{
    std::string lib = dir + "/lib";
    fs::create_directories(lib);
    fs::copy_file(CLATTERQUILL_BINARY, lib + "/clatterquill");
    for (const char *file : {"alsoft.conf", "alsoft-follow.conf"})
        fs::copy_file(std::string(DATA_SOURCE_DIR "/") + file, lib + "/" + file);
    return lib + "/clatterquill";
}

static bool stream_on(const std::string &sink)
{
    return sink_input_sinks() == std::vector<int>{sink_index(sink)};
}

using Heard = std::vector<std::vector<std::string>>; // per sink
static const std::vector<std::string> CLICK = {"1e-1", "1e-0"};
static const std::vector<std::string> NOTHING = {};

class SoundServerTest : public testing::Test {
protected:
    SoundServer server;
    Session session;
    ServerCase how = SERVERS[1];

    // The program's own alsoft.conf decides here: /etc/openal is made
    // private, which needs root or unprivileged user namespaces.
    void SetUp() override { REQUIRE_PRIVATE_CLIP_ROOT(); }

    // Starts the server of `how` with the sinks; false (skipped or failed)
    // when the test cannot run.
    bool serve(const ServerCase &server_case, const std::vector<std::string> &sinks)
    {
        how = server_case;
        // GTEST_SKIP returns from where it stands, which must give void: it
        // stands in a lambda, and serve gives false after it.
        auto skip = [](const std::string &why) { GTEST_SKIP() << why; };
        std::string missing;
        if (!sound_server_installed(how.kind, &missing)) {
            skip("not installed: " + missing);
            return false;
        }
        if (how.kind == SERVER_PIPEWIRE && !how.refuse_realtime && !realtime_allowed()) {
            skip("neither root nor an RLIMIT_RTPRIO, so PipeWire's data thread cannot be "
                 "real-time");
            return false;
        }
        bool started = sound_server_start(server, how.kind, sinks);
        EXPECT_TRUE(started) << server.failure;
        return started;
    }
    void TearDown() override
    {
        session_cleanup(session);
        sound_server_stop(server);
    }

    // Starts the staged program with -v and the options, with no
    // ALSOFT_CONF of the test's; true once its stream plays.
    bool start(const std::vector<std::string> &options)
    {
        session_prepare(session, "cq-servers", TONES, CLIP_SECONDS, false);
        std::vector<std::string> args;
        if (how.refuse_realtime)
            args = {"setpriv", "--bounding-set=-sys_nice", "prlimit", "--rtprio=0:0", "--"};
        args.insert(args.end(), {stage_program(session.dir), "-v", "-p", session.clips});
        args.insert(args.end(), options.begin(), options.end());
        bool recording = session_start(session, args, "", WARM_UP_F12, {"ALSOFT_CONF"});
        EXPECT_TRUE(recording) << session.failure << "\n" << log();
        return recording && wait_until([] { return sink_inputs().size() == 1; }, 30, 0.05);
    }
    std::string log() { return read_file(session.run.err_path); }
    bool logged(const std::string &line) { return log().find(line) != std::string::npos; }
    void expect_path_logged()
    {
        for (const char *line : {NATIVE_LINE, NOT_REALTIME_LINE})
            EXPECT_EQ(logged(line), how.expected && line == how.expected) << line << "\n" << log();
    }

    // Presses the keys while the sinks' monitors record: what each heard.
    std::vector<RenderedAudio> press_and_record(const std::vector<std::string> &sinks,
                                                const std::vector<int> &keys = {KEYCODE_A})
    {
        std::vector<ProgramRun> recordings;
        for (const std::string &sink : sinks)
            recordings.push_back(monitor_record_start(sink));
        // The recordings run: each has written its first samples (parec
        // starts slowly on a loaded machine, under the sanitizers most).
        for (const ProgramRun &recording : recordings)
            wait_until([&] { return !read_file(recording.out_path).empty(); }, 10, 0.05);
        usleep(500000);
        for (int key : keys)
            session_press_key(session.server, key);
        usleep(500000); // the last clip has reached the monitors
        std::vector<RenderedAudio> audio;
        for (ProgramRun &recording : recordings)
            audio.push_back(monitor_record_stop(recording));
        return audio;
    }
    Heard press_and_listen(const std::vector<std::string> &sinks = {"one", "two"})
    {
        Heard heard;
        for (const RenderedAudio &audio : press_and_record(sinks))
            heard.push_back(tones_heard(find_bursts(audio), TONES));
        return heard;
    }
};

// ---- on every server: the output follows the default sink ----

class SoundServers : public SoundServerTest, public testing::WithParamInterface<ServerCase> {};

TEST_P(SoundServers, OutputFollowsTheDefaultSinkAndMayBeMoved)
{
    if (!serve(GetParam(), {"one", "two"}))
        return;
    ASSERT_TRUE(start({})) << log();
    expect_path_logged();
    ASSERT_TRUE(stream_on("one"));
    ASSERT_TRUE(default_sink_set("two"));
    // WirePlumber moves the stream; on a busy machine it has taken over 2 s.
    EXPECT_TRUE(wait_until([] { return stream_on("two"); }, 10, 0.05));
    // PulseAudio drops the first second or so of what a stream moved to
    // an idle sink plays (a new stream's too): the click comes after.
    usleep(2500000);
    EXPECT_EQ(press_and_listen(), (Heard{NOTHING, CLICK}));

    ProgramResult moved = pactl({"move-sink-input", std::to_string(sink_inputs().at(0)), "one"});
    EXPECT_EQ(moved.status, 0) << moved.err;
    EXPECT_TRUE(wait_until([] { return stream_on("one"); }, 10, 0.05));
    EXPECT_EQ(press_and_listen(), (Heard{CLICK, NOTHING}));
    EXPECT_TRUE(logged("Output follows the default device")) << log();
}

TEST_P(SoundServers, ANamedDeviceStaysWhenTheDefaultChanges)
{
    if (!serve(GetParam(), {"one", "two"}))
        return;
    ASSERT_TRUE(start({"-d", "One"})) << log();
    expect_path_logged();
    ASSERT_TRUE(stream_on("one"));
    ASSERT_TRUE(default_sink_set("two"));
    usleep(1000000); // time enough to have moved, had it followed
    EXPECT_TRUE(stream_on("one"));
    EXPECT_EQ(press_and_listen(), (Heard{CLICK, NOTHING}));
    EXPECT_TRUE(logged("Output stays on the device named")) << log();
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServers, testing::ValuesIn(SERVERS),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- PipeWire's own stream ----

class PipewireStream : public SoundServerTest {};

TEST_F(PipewireStream, KeysArePlacedLeftAndRight)
{
    if (!serve(SERVERS[1], {"one"}))
        return;
    ASSERT_TRUE(start({})) << log();
    expect_path_logged();
    RenderedAudio audio = press_and_record({"one"}, {KEYCODE_A, KEYCODE_RIGHT_SHIFT})[0];
    std::vector<Burst> bursts = find_bursts(audio);
    ASSERT_EQ(tones_heard(bursts, TONES),
              (std::vector<std::string>{"1e-1", "1e-0", "36-1", "36-0"}));
    EXPECT_GT(bursts[0].left_rms, 1.5 * bursts[0].right_rms); // A, left
    EXPECT_GT(bursts[2].right_rms, 1.5 * bursts[2].left_rms); // Right Shift, right
}

TEST_F(PipewireStream, HrtfOnAndOff)
{
    if (!serve(SERVERS[1], {"one"}))
        return;
    struct Case {
        const char *mode, *logged;
    };
    for (Case c : {Case{"on", "HRTF: asked for on, in use"},
                   Case{"off", "HRTF: asked for off, not in use"}}) {
        ASSERT_TRUE(start({std::string("--hrtf=") + c.mode})) << log();
        EXPECT_TRUE(logged(NATIVE_LINE)) << log();
        EXPECT_TRUE(logged(c.logged)) << c.mode << ": " << log();
        EXPECT_EQ(press_and_listen({"one"}), (Heard{CLICK})) << c.mode;
        session_cleanup(session);
        session = Session();
        wait_until([] { return sink_inputs().empty(); }, 5, 0.05);
    }
}

TEST_F(PipewireStream, ListsPipewiresSinksAndPlaysOnTheOneNamed)
{
    if (!serve(SERVERS[1], {"one", "two"}))
        return;
    ProgramResult listed = program_run({CLATTERQUILL_BINARY, "-l"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("\"One\" \"Two\""), std::string::npos) << listed.out;
    ASSERT_TRUE(start({"-d", "Two"})) << log();
    EXPECT_TRUE(logged(NATIVE_LINE)) << log();
    EXPECT_TRUE(stream_on("two"));
    EXPECT_EQ(press_and_listen(), (Heard{NOTHING, CLICK}));
}

// The default sink taken away and another one added: the stream plays on.
TEST_F(PipewireStream, RecoversWhenItsSinkGoesAndAnotherComes)
{
    if (!serve(SERVERS[1], {"one"}))
        return;
    ASSERT_TRUE(start({})) << log();
    ASSERT_TRUE(null_sink_unload("one"));
    EXPECT_TRUE(wait_until([] { return sink_index("one") < 0; }, 5, 0.05));
    ASSERT_EQ(pactl({"load-module", "module-null-sink",
                     "sink_name=three rate=48000 sink_properties=device.description=Three"})
                  .status,
              0);
    ASSERT_TRUE(default_sink_set("three"));
    EXPECT_TRUE(wait_until([] { return stream_on("three"); }, 2, 0.05));
    EXPECT_EQ(press_and_listen({"three"}), (Heard{CLICK}));
    EXPECT_TRUE(program_running(session.run));
}

// After the idle time (IDLE_PAUSE_S) the stream is made inactive; the next
// key makes it active again, and its click is heard.
TEST_F(PipewireStream, PausesWhenIdleAndTheNextClickIsHeard)
{
    if (!serve(SERVERS[1], {"one"}))
        return;
    ASSERT_TRUE(start({})) << log();
    ASSERT_TRUE(wait_for_text(session.run.err_path, "Output paused, idle", IDLE_PAUSE_S + 10))
        << log();
    EXPECT_EQ(press_and_listen({"one"}), (Heard{CLICK}));
    EXPECT_TRUE(logged("Output resumed")) << log();
}

// A named sink that goes away is a lost device, from the registry (the
// loopback's ALC_CONNECTED always says 1); recovery moves the output to the
// default sink, which it then follows. In process, as the tray build's
// front end asks it.
TEST_F(PipewireStream, ANamedSinkGoneIsLostAndRecoveryMovesToTheDefault)
{
    if (!serve(SERVERS[1], {"one", "two"}))
        return;
    {
        std::lock_guard hold(engine_lock);
        ASSERT_EQ(audio_open("Two"), 0);
        ASSERT_TRUE(AudioState.loopback);
    }
    EXPECT_EQ(engine_device_connected(), 1);
    EXPECT_STREQ(engine_get_device(), "Two");
    ASSERT_TRUE(null_sink_unload("two"));
    EXPECT_TRUE(wait_until([] { return engine_device_connected() == 0; }, 5, 0.05));
    EXPECT_EQ(engine_recover_device(), 1);
    EXPECT_EQ(engine_device_connected(), 1);
    EXPECT_STREQ(engine_get_device(), "");
    EXPECT_TRUE(wait_until([] { return stream_on("one"); }, 5, 0.05));
    std::lock_guard hold(engine_lock);
    audio_close();
}
