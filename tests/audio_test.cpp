// Audio output on OpenAL Soft's null backend: opening, failing to open,
// closing, and the headphone-filter request.
#include "engine/audio.h"
#include "engine/clips.h"
#include "engine/play.h"
#include "frame/options.h"
#include "support/engine_audio.h"
#include "support/fixtures.h"
#include "support/openal_config.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <AL/alext.h>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

static void expect_closed()
{
    EXPECT_EQ(AudioState.device, nullptr);
    EXPECT_EQ(AudioState.context, nullptr);
    for (ALuint id : AudioState.source_pool)
        EXPECT_EQ(id, 0u);
    EXPECT_EQ(alcGetCurrentContext(), nullptr);
}

static int open_audio(const char *name)
{
    std::lock_guard hold(engine_lock);
    return audio_open(name);
}

// Runs steps in a child process that then exits normally, and returns what
// it wrote to standard error: OpenAL Soft names, as the library unloads,
// every device that was left open.
static std::string stderr_of_child(const std::string &dir, void (*steps)())
{
    std::string path = dir + "/child-stderr.txt";
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        steps();
        exit(testing::Test::HasFailure() ? 3 : 0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(path);
    return read_file(path);
}

struct Audio : testing::Test {
    std::string dir;
    void SetUp() override
    {
        Options = OPTIONS_DEFAULTS;
        dir = make_temp_dir("cq-audio");
    }
    void TearDown() override
    {
        close_audio();
        Options = OPTIONS_DEFAULTS;
        std::filesystem::remove_all(dir);
    }
    void use_config(const std::string &general_extra = "")
    {
        use_openal_config(write_openal_config(dir, "", general_extra));
    }
};

TEST_F(Audio, UnknownDeviceLeavesAudioClosed)
{
    use_config();
    std::string err = stderr_of_child(dir, [] {
        EXPECT_EQ(open_audio("no such device"), -1);
        expect_closed();
        EXPECT_EQ(audio_hrtf_state(), -1) << "no device, no HRTF";
    });
    EXPECT_EQ(err.find("not closed"), std::string::npos) << err;
}

TEST_F(Audio, TooFewSourcesFailsAndClosesTheDevice)
{
    use_config("sources = 16");
    std::string err = stderr_of_child(dir, [] {
        EXPECT_EQ(open_audio(nullptr), -1);
        expect_closed();
    });
    EXPECT_EQ(err.find("not closed"), std::string::npos) << err;
}

TEST_F(Audio, CloseReleasesEverythingAndReopenRestartsTheRotation)
{
    use_config();
    std::string err = stderr_of_child(dir, [] {
        ASSERT_EQ(open_audio(nullptr), 0);
        EXPECT_NE(AudioState.device, nullptr);
        EXPECT_EQ(alcGetCurrentContext(), AudioState.context);
        for (ALuint id : AudioState.source_pool)
            EXPECT_TRUE(alIsSource(id));
        float at[6] = {};
        alGetListenerfv(AL_ORIENTATION, at);
        EXPECT_EQ(std::vector<float>(at, at + 6), (std::vector<float>{0, 0, -1, 0, 1, 0}));

        AudioState.next_source = 5;
        close_audio();
        expect_closed();
        EXPECT_EQ(AudioState.next_source, 5) << "closing leaves the rotation alone";
        ASSERT_EQ(open_audio(nullptr), 0);
        EXPECT_EQ(AudioState.next_source, 0);
        close_audio();
    });
    EXPECT_EQ(err.find("not closed"), std::string::npos) << err;
}

TEST_F(Audio, CloseOnClosedAudioOnlyUnsetsTheContext)
{
    use_config();
    ALCdevice *device = alcOpenDevice(nullptr);
    ASSERT_NE(device, nullptr);
    ALCcontext *context = alcCreateContext(device, nullptr);
    ASSERT_TRUE(alcMakeContextCurrent(context));
    {
        std::lock_guard hold(engine_lock);
        audio_close();
    }
    expect_closed();
    EXPECT_EQ(alcGetError(device), ALC_NO_ERROR);
    EXPECT_TRUE(alcMakeContextCurrent(context)) << "the context is still alive";
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context);
    EXPECT_TRUE(alcCloseDevice(device));
}

static bool output_paused()
{
    std::lock_guard hold(engine_lock);
    return AudioState.paused;
}

// Copies what comes through the FIFO into a file until the writer closes it.
static std::thread copy_fifo(const std::string &fifo, const std::string &copy)
{
    return std::thread([fifo, copy] {
        FILE *in = fopen(fifo.c_str(), "rb");
        FILE *out = fopen(copy.c_str(), "wb");
        char chunk[4096];
        size_t got;
        while (in && out && (got = fread(chunk, 1, sizeof chunk, in)) > 0)
            fwrite(chunk, 1, got, out);
        if (in)
            fclose(in);
        if (out)
            fclose(out);
    });
}

// Plays, waits for the output to pause, plays again; the seconds it took.
static double play_until_paused_and_play_again()
{
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(engine_play(0x1e, 1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(output_paused()) << "paused while a clip still sounded";
    EXPECT_TRUE(wait_until(output_paused, 2, 0.05)) << "idle output was not paused";
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(engine_play(0x1e, 1), 0);
    EXPECT_FALSE(output_paused()) << "a play resumes the output";
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// The wave writer renders in real time and writes nothing while paused, so
// it renders less than the run lasts. It also rewrites its header's sizes
// whenever it stops, as a pause stops it, and then goes on writing where the
// header ends; into a FIFO it cannot seek, so the copy stays whole.
TEST_F(Audio, IdleOutputPausesOnceSilentAndThePlayThatEndsItIsHeardWhole)
{
    const std::string fifo = dir + "/out.fifo", wav = dir + "/out.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    use_openal_config(write_openal_config(dir, fifo));
    std::vector<short> steady(48000 * 8 / 10); // 0.8 s at a constant level
    for (size_t i = 0; i < steady.size(); i++)
        steady[i] = (short)(9000 * sin(2 * M_PI * 440 * (double)i / 48000));
    write_sound(dir + "/1e-1.wav", steady);
    Options.clip_dir = dir.c_str();
    AudioState.idle_pause_s = 0.2;

    std::thread copier = copy_fifo(fifo, wav);
    double run_s = 0;
    if (open_audio(nullptr) == 0) {
        EXPECT_STREQ(alcGetString(AudioState.device, ALC_ALL_DEVICES_SPECIFIER), "Wave File Writer")
            << "OpenAL was first used with another configuration in this process";
        EXPECT_TRUE(AudioState.can_pause) << "OpenAL Soft offers ALC_SOFT_pause_device";
        audio_idle_watch_start();
        run_s = play_until_paused_and_play_again();
    } else {
        ADD_FAILURE() << "the wave writer did not open";
    }
    close_audio();
    {
        std::lock_guard hold(engine_lock); // the watch thread reads it
        AudioState.idle_pause_s = 0;
    }
    // Lets the copy end also when the writer never opened the FIFO.
    int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (unblock >= 0)
        close(unblock);
    copier.join();
    ASSERT_FALSE(HasFailure());

    RenderedAudio audio = read_rendered_wav(wav);
    ASSERT_GT(audio.rate, 0) << "nothing rendered into " << wav;
    std::vector<Burst> bursts = find_bursts(audio);
    ASSERT_EQ(bursts.size(), 2u) << "each clip one unbroken sound";
    for (const Burst &burst : bursts)
        EXPECT_NEAR((double)(burst.last - burst.first) / audio.rate, 0.8, 0.02);
    double rendered_s = (double)audio.frames() / audio.rate;
    EXPECT_LT(rendered_s, run_s - 0.8) << "rendered " << rendered_s << " s of a " << run_s
                                       << " s run: the output never paused";
    // Between the clips only the idle time before the pause was rendered
    // (0.2 s and a poll), not the second of the pause.
    double gap_s = (double)(bursts[1].first - bursts[0].last) / audio.rate;
    EXPECT_LT(gap_s, 0.6) << "silence between the clips: " << gap_s << " s";
}

struct HrtfCase {
    const char *name;
    bool headphones; // stereo-mode = headphones, where OpenAL Soft offers HRTF
    int mode;
    bool in_use;
};

class AudioHrtf : public Audio, public testing::WithParamInterface<HrtfCase> {};

TEST_P(AudioHrtf, RequestReachesTheDevice)
{
    const HrtfCase &c = GetParam();
    use_config(c.headphones ? "stereo-mode = headphones" : "");
    Options.hrtf_mode = c.mode;
    ASSERT_EQ(open_audio(nullptr), 0);
    int state = audio_hrtf_state();
    EXPECT_GE(state, 0) << "OpenAL Soft offers ALC_SOFT_HRTF";
    EXPECT_EQ(state != 0, c.in_use) << "state " << state;
}

INSTANTIATE_TEST_SUITE_P(Audio, AudioHrtf,
                         testing::Values(HrtfCase{"HeadphonesOn", true, HRTF_ON, true},
                                         HrtfCase{"HeadphonesOff", true, HRTF_OFF, false},
                                         HrtfCase{"HeadphonesAuto", true, HRTF_AUTO, true},
                                         HrtfCase{"SpeakersAuto", false, HRTF_AUTO, false},
                                         HrtfCase{"SpeakersOn", false, HRTF_ON, true},
                                         HrtfCase{"HeadphonesOtherValue", true, 7, false}),
                         case_name<HrtfCase>);
