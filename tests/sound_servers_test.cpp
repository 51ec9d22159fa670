// The built program, staged as installed (its OpenAL settings beside it),
// playing through real sound servers: a private PulseAudio, and a private
// PipeWire with WirePlumber and its PulseAudio service, each with two null
// sinks. A key's click is looked for in the sinks' monitors (parec).
#include "support/fixtures.h"
#include "support/private_root.h"
#include "support/session.h"
#include "support/sound_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

constexpr int KEYCODE_A = 38; // code 30, 1e
constexpr ClipTone TONES[] = {{"1e-1", 1000}, {"1e-0", 2000}};
constexpr double CLIP_SECONDS = 0.03;

struct ServerCase {
    const char *name;
    SoundServerKind kind;
};
constexpr ServerCase SERVERS[] = {{"PulseAudio", SERVER_PULSEAUDIO}, {"PipeWire", SERVER_PIPEWIRE}};
void PrintTo(const ServerCase &server, std::ostream *out)
{
    *out << server.name;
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

class SoundServers : public testing::TestWithParam<ServerCase> {
protected:
    SoundServer server;
    Session session;

    void SetUp() override
    {
        REQUIRE_PRIVATE_CLIP_ROOT(); // /etc/openal private too
        std::string missing;
        if (!sound_server_installed(GetParam().kind, &missing))
            GTEST_SKIP() << "not installed: " << missing;
        ASSERT_TRUE(sound_server_start(server, GetParam().kind, {"one", "two"})) << server.failure;
    }
    void TearDown() override
    {
        session_cleanup(session);
        sound_server_stop(server);
    }

    // Starts the staged program with -v and the options, with no
    // ALSOFT_CONF of the test's, once its stream plays.
    bool start(const std::vector<std::string> &options, const std::vector<std::string> &env = {})
    {
        session_prepare(session, "cq-servers", TONES, CLIP_SECONDS, false);
        std::vector<std::string> args = {"-p", session.clips};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<std::string> changes = {"ALSOFT_CONF"};
        changes.insert(changes.end(), env.begin(), env.end());
        if (!session_start_verbose(session, stage_program(session.dir), args, "", changes))
            return false;
        return wait_until([] { return sink_inputs().size() == 1; }, 10, 0.05);
    }

    // Presses A while both sinks' monitors record: the tones heard on each.
    std::vector<std::vector<std::string>> press_and_listen()
    {
        ProgramRun one = monitor_record_start("one"), two = monitor_record_start("two");
        usleep(500000); // both recordings run
        session_press_key(session.server, KEYCODE_A);
        usleep(500000); // the release's clip has reached the monitors
        std::vector<std::vector<std::string>> heard;
        for (ProgramRun *recording : {&one, &two}) {
            RenderedAudio audio = monitor_record_stop(*recording);
            heard.push_back(tones_heard(find_bursts(audio), TONES));
        }
        return heard;
    }
};

static bool stream_on(const std::string &sink)
{
    return sink_input_sinks() == std::vector<int>{sink_index(sink)};
}

static const std::vector<std::string> CLICK = {"1e-1", "1e-0"};
static const std::vector<std::string> NOTHING = {};

TEST_P(SoundServers, OutputFollowsTheDefaultSinkAndMayBeMoved)
{
    ASSERT_TRUE(start({})) << read_file(session.run.err_path);
    ASSERT_TRUE(stream_on("one"));
    ASSERT_EQ(pactl({"set-default-sink", "two"}).status, 0);
    EXPECT_TRUE(wait_until([] { return stream_on("two"); }, 2, 0.05));
    // PulseAudio drops the first second or so of what a stream moved to
    // an idle sink plays (a new stream's too): the click comes after.
    usleep(2500000);
    EXPECT_EQ(press_and_listen(), (std::vector<std::vector<std::string>>{NOTHING, CLICK}));

    ProgramResult moved = pactl({"move-sink-input", std::to_string(sink_inputs().at(0)), "one"});
    EXPECT_EQ(moved.status, 0) << moved.err;
    EXPECT_TRUE(wait_until([] { return stream_on("one"); }, 2, 0.05));
    EXPECT_EQ(press_and_listen(), (std::vector<std::vector<std::string>>{CLICK, NOTHING}));
    EXPECT_NE(read_file(session.run.err_path).find("Output follows the default device"),
              std::string::npos);
}

TEST_P(SoundServers, ANamedDeviceStaysWhenTheDefaultChanges)
{
    ASSERT_TRUE(start({"-d", "One"})) << read_file(session.run.err_path);
    ASSERT_TRUE(stream_on("one"));
    ASSERT_EQ(pactl({"set-default-sink", "two"}).status, 0);
    usleep(1000000); // time enough to have moved, had it followed
    EXPECT_TRUE(stream_on("one"));
    EXPECT_EQ(press_and_listen(), (std::vector<std::vector<std::string>>{CLICK, NOTHING}));
    EXPECT_NE(read_file(session.run.err_path).find("Output stays on the device named"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServers, testing::ValuesIn(SERVERS),
                         [](const auto &info) { return std::string(info.param.name); });
