// Audio output on OpenAL Soft's null backend: opening, failing to open,
// closing, and the headphone-filter request.
#include "engine/audio.h"
#include "engine/clips.h"
#include "frame/options.h"
#include "support/engine_audio.h"
#include "support/fixtures.h"
#include "support/openal_config.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <AL/alext.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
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
