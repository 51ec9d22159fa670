// clatterquill-record end to end, with a private sound server (PulseAudio,
// or PipeWire's PulseAudio service) standing in for the microphone: the
// test types on Xvfb through XTest, and for each key event plays that key's
// clip of a fixture set into the server's null sink after a fixed delay
// with a few milliseconds of jitter, over a background of noise at -50 dB
// (support/key_player.h); the recorder records the sink's monitor. The set it
// writes must hold each typed key's own clips; faults give their message
// and write nothing.
#include "engine/clip_names.h"
#include "engine/layout.h"
#include "support/fixtures.h"
#include "support/key_player.h"
#include "support/microphone_server.h"
#include "support/openal_config.h"
#include "support/program.h"
#include "support/xserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

constexpr int RATE = KEY_PLAYER_RATE;
constexpr int KEYCODE_F12 = 96; // taps that tell the recorder listens; it plays nothing for them

// --- A session ------------------------------------------------------------------

enum Ending { FINISH, ESCAPE, SIGNAL_INT, SIGNAL_TERM };

struct SessionPlan {
    std::vector<std::string> args;    // after the program
    std::vector<Stroke> strokes;
    double noise_db = -50;            // the background's RMS; -inf for none
    bool sound = true;                // the fixture's clips are played
    Ending ending = FINISH;
    std::string display;              // "" for the test's X server
};

struct SessionOutcome {
    ProgramResult result;
    std::string root; // the user's clip root
    bool ran = false;
};

class Recorder : public testing::Test {
  protected:
    virtual MicrophoneServerKind server_kind() const { return MICROPHONE_PULSEAUDIO; }
    void SetUp() override
    {
        std::string why;
        if (!microphone_server_start(server, server_kind(), &why))
            GTEST_SKIP() << why;
        microphone_server_use(server);
        ASSERT_TRUE(xserver_start(x));
    }
    void TearDown() override
    {
        key_player_close();
        xserver_stop(x);
        microphone_server_stop(server);
    }

    SessionOutcome run(const SessionPlan &plan)
    {
        SessionOutcome outcome;
        if (!key_player_open(plan.noise_db)) {
            ADD_FAILURE() << "the player cannot open the sound server";
            return outcome;
        }
        std::string home = make_temp_dir("cq-record-home");
        outcome.root = home + "/clatterquill/clips";
        std::string fifo = home + "/stdin";
        mkfifo(fifo.c_str(), 0600);
        int commands = open(fifo.c_str(), O_RDWR);
        std::vector<std::string> env = microphone_server_env(server);
        env.push_back("DISPLAY=" + (plan.display.empty() ? x.display_name : plan.display));
        env.push_back("XDG_DATA_HOME=" + home);
        std::vector<std::string> args = {CLATTERQUILL_RECORD_BINARY, "-v"};
        args.insert(args.end(), plan.args.begin(), plan.args.end());
        ProgramRun program = program_start(args, env, fifo);
        // Until it records and hears the keyboard, or has ended already: a
        // sound server on a loaded machine may take its time to start the
        // stream, which is no fault of the recorder's.
        wait_until([&] {
            return !program_running(program) ||
                   read_file(program.out_path).find("Recording from") != std::string::npos;
        }, 60);
        bool listening = plan.display.empty() && program_running(program) &&
                         xserver_wait_recording(x, program.err_path, "Heard", KEYCODE_F12, 60);
        if (listening) {
            key_player_type(x, plan.strokes, plan.sound);
            usleep(300000); // the last clip is heard
            switch (plan.ending) {
            case FINISH: (void)!write(commands, "\x04", 1); break;
            case ESCAPE: (void)!write(commands, "\x1b", 1); break;
            case SIGNAL_INT: kill(program.pid, SIGINT); break;
            case SIGNAL_TERM: kill(program.pid, SIGTERM); break;
            }
        }
        outcome.result = program_wait(program, 60);
        close(commands);
        outcome.ran = true;
        return outcome;
    }

    MicrophoneServer server;
    XServer x;
};

// What the user's clip root holds, hidden names too.
static std::vector<std::string> root_entries(const std::string &root)
{
    std::vector<std::string> names;
    std::error_code missing;
    for (const auto &entry : std::filesystem::directory_iterator(root, missing))
        names.push_back(entry.path().filename());
    return names;
}

// The clips of a key and state in a set: code-state.flac, or its variants.
static std::vector<SoundFile> clips_of(const std::string &dir, int code, int state)
{
    std::vector<SoundFile> clips;
    char path[CLIP_PATH_SIZE];
    clip_path_format(path, sizeof path, dir.c_str(), code, state, -1, "flac");
    if (access(path, F_OK) == 0)
        clips.push_back(read_sound(path));
    for (int variant = 0; variant < MAX_VARIANTS; variant++) {
        clip_path_format(path, sizeof path, dir.c_str(), code, state, variant, "flac");
        if (access(path, F_OK) != 0)
            break;
        clips.push_back(read_sound(path));
    }
    return clips;
}

static float peak_of(const SoundFile &clip)
{
    int peak = 0;
    for (short s : clip.samples)
        peak = std::max(peak, std::abs((int)s));
    return (float)peak / 32768;
}

constexpr int CODE_A = 30, CODE_S = 31, CODE_D = 32, CODE_K = 37, CODE_L = 38, CODE_SPACE = 57;

class RecorderThrough : public Recorder,
                        public testing::WithParamInterface<MicrophoneServerKind> {
  protected:
    MicrophoneServerKind server_kind() const override { return GetParam(); }
};

TEST_P(RecorderThrough, CutsEachTypedKeyIntoItsOwnClips)
{
    SessionPlan plan;
    plan.args = {"Typed"};
    // a 4 times, s 10 (8 kept), d and Space 3; k and l struck 5 ms apart.
    for (int code : {CODE_A, CODE_S, CODE_D, CODE_SPACE, CODE_A, CODE_S, CODE_D, CODE_SPACE,
                     CODE_S, CODE_A, CODE_S, CODE_D, CODE_SPACE, CODE_S, CODE_A, CODE_S, CODE_S,
                     CODE_S, CODE_S})
        plan.strokes.push_back({code, 0});
    plan.strokes.insert(plan.strokes.begin() + 8, {{CODE_K, 0}, {CODE_L, 0.005}});
    SessionOutcome outcome = run(plan);
    ASSERT_TRUE(outcome.ran);
    ASSERT_EQ(outcome.result.status, 0) << outcome.result.out << outcome.result.err;
    EXPECT_NE(outcome.result.out.find("Recorded \"Typed\""), std::string::npos) << outcome.result.out;
    // Both strikes of the pair, pressed and released, are left out (and the
    // taps that waited for the recorder, pressed and released at once).
    EXPECT_NE(outcome.result.out.find("overlapping another"), std::string::npos)
        << outcome.result.out;
    for (const char *event : {"K press", "L press", "K release", "L release"}) {
        size_t told = outcome.result.err.find("\n" + std::string(event) + " at ");
        ASSERT_NE(told, std::string::npos) << event;
        const std::string &err = outcome.result.err;
        std::string line = err.substr(told + 1, err.find('\n', told + 1) - told);
        EXPECT_NE(line.find("overlapping"), std::string::npos) << line;
    }
    std::string dir = outcome.root + "/typed";
    std::string about = read_file(dir + "/about.ini");
    EXPECT_NE(about.find("Name=Typed\n"), std::string::npos) << about;
    EXPECT_NE(about.find("Description=Recorded on "), std::string::npos) << about;
    EXPECT_NE(about.find("from \"Monitor of "), std::string::npos) << about; // the sink's

    const std::pair<int, int> typed[] = {{CODE_A, 4}, {CODE_S, 8}, {CODE_D, 3}, {CODE_SPACE, 3}};
    std::vector<float> letter_peaks;
    for (auto [code, variants] : typed)
        for (int state : {1, 0}) {
            std::vector<SoundFile> clips = clips_of(dir, code, state);
            EXPECT_EQ((int)clips.size(), variants) << "code " << code << " state " << state;
            for (const SoundFile &clip : clips) {
                EXPECT_EQ(clip.rate, RATE);
                double own = fixture_correlation(clip.samples, fixture_clip(code, state));
                double other = fixture_correlation(clip.samples, fixture_clip(code, 1 - state));
                EXPECT_GE(own, 0.9) << "code " << code << " state " << state;
                EXPECT_LT(other, 0.5) << "code " << code << " state " << state;
                if (state == 1 && is_letter_key(code))
                    letter_peaks.push_back(peak_of(clip));
            }
        }
    // The median letter press at the built-in sets' level.
    ASSERT_FALSE(letter_peaks.empty());
    std::sort(letter_peaks.begin(), letter_peaks.end());
    size_t half = letter_peaks.size() / 2;
    double median = letter_peaks.size() % 2 ? letter_peaks[half]
                                            : (letter_peaks[half - 1] + letter_peaks[half]) / 2;
    EXPECT_NEAR(20 * std::log10(median / LETTER_PRESS_PEAK), 0, 0.2);
    // k and l were never heard alone: they borrow, and nothing of the pair
    // is merged into a clip of either.
    EXPECT_NE(outcome.result.out.find("K from S"), std::string::npos) << outcome.result.out;
    for (int code : {CODE_K, CODE_L})
        for (const SoundFile &clip : clips_of(dir, code, 1)) {
            EXPECT_LT(fixture_correlation(clip.samples, fixture_clip(code, 1)), 0.5);
            EXPECT_GE(fixture_correlation(clip.samples, fixture_clip(CODE_S, 1)), 0.9);
        }
    // Only the set: no staging directory is left.
    EXPECT_EQ(root_entries(outcome.root), std::vector<std::string>{"typed"});
    if (HasFailure())
        printf("%s", outcome.result.err.c_str()); // each event's verdict
}

INSTANTIATE_TEST_SUITE_P(Servers, RecorderThrough,
                         testing::Values(MICROPHONE_PULSEAUDIO, MICROPHONE_PIPEWIRE),
                         [](const testing::TestParamInfo<MicrophoneServerKind> &info) {
                             return info.param == MICROPHONE_PULSEAUDIO ? "PulseAudio" : "PipeWire";
                         });

struct FaultCase {
    std::string name;
    SessionPlan plan;
    std::string message; // in standard error
};

// A case is shown by its name in ctest's list.
static void PrintTo(const FaultCase &c, std::ostream *out)
{
    *out << c.name;
}

class RecorderFaults : public Recorder, public testing::WithParamInterface<FaultCase> {};

TEST_P(RecorderFaults, SayWhatIsWrongAndWriteNothing)
{
    const FaultCase &c = GetParam();
    SessionOutcome outcome = run(c.plan);
    ASSERT_TRUE(outcome.ran);
    EXPECT_EQ(outcome.result.status, 1) << outcome.result.out << outcome.result.err;
    EXPECT_NE(outcome.result.err.find(c.message), std::string::npos) << outcome.result.err;
    EXPECT_EQ(root_entries(outcome.root), std::vector<std::string>{});
}

static std::vector<Stroke> strokes(int count)
{
    const int codes[] = {CODE_A, CODE_S, CODE_D};
    std::vector<Stroke> list;
    for (int i = 0; i < count; i++)
        list.push_back({codes[i % 3], 0});
    return list;
}

static SessionPlan plan_of(std::vector<Stroke> typed, std::vector<std::string> args = {})
{
    SessionPlan plan;
    plan.strokes = std::move(typed);
    plan.args = std::move(args);
    return plan;
}

static std::vector<FaultCase> fault_cases()
{
    std::vector<FaultCase> cases;
    cases.push_back({"missing_device", plan_of({}, {"-d", "No such input"}),
                     "No microphone: cannot open \"No such input\" for recording (the inputs are "
                     "\"Monitor of Null Output\""});
    SessionPlan silent = plan_of(strokes(6));
    silent.sound = false;
    silent.noise_db = -INFINITY;
    cases.push_back({"silent_capture", silent,
                     "records silence: every sample is 0 (-inf dBFS)"});
    SessionPlan noisy = plan_of(strokes(9));
    noisy.noise_db = -16; // its peaks some 10 dB below the strikes'
    cases.push_back({"too_much_noise", noisy, "Too much noise: the room is at "});
    SessionPlan unheard = plan_of({});
    unheard.display = ":9999"; // no X server there
    cases.push_back({"keyboard_not_heard", unheard,
                     "The keyboard cannot be heard through X RECORD on display :9999"});
    cases.push_back({"too_few_presses", plan_of(strokes(1)), "Too few presses to make a set"});
    for (auto [name, ending] : {std::pair{"cancel_escape", ESCAPE}, {"cancel_sigint", SIGNAL_INT},
                                {"cancel_sigterm", SIGNAL_TERM}}) {
        SessionPlan cancel = plan_of(strokes(9));
        cancel.ending = ending;
        cases.push_back({name, cancel, "cancelled: nothing was written"});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, RecorderFaults, testing::ValuesIn(fault_cases()),
                         case_name<FaultCase>);

// clatterquill itself running beside a session would be recorded with the
// keys: the recorder says so before it starts.
TEST_F(Recorder, SaysWhenClatterquillRunsBeside)
{
    std::string config = write_openal_config(make_temp_dir("cq-record-beside"), "");
    ProgramRun player = program_start({CLATTERQUILL_BINARY, "-v"},
                                      {"DISPLAY=" + x.display_name, "ALSOFT_CONF=" + config});
    ASSERT_TRUE(wait_for_text(player.err_path, "Opening Xrecord context"));
    std::vector<std::string> env = microphone_server_env(server);
    env.push_back("DISPLAY=" + x.display_name);
    ProgramResult result = program_run({CLATTERQUILL_RECORD_BINARY, "-d", "No such input"}, env);
    kill(player.pid, SIGTERM);
    program_wait(player, 10);
    // (That no other is running cannot be known here: other tests run it.)
    EXPECT_NE(result.err.find("clatterquill is running: unless it is muted"), std::string::npos)
        << result.err;
}
