// The control interface against real OpenAL Soft (wave and null backends),
// with audio opened under engine_lock as start-up opens it.
#include "engine/audio.h"
#include "engine/clips.h"
#include "engine/control.h"
#include "engine/play.h"
#include "frame/options.h"
#include "support/engine_audio.h"
#include "support/fixtures.h"
#include "support/openal_config.h"
#include "support/program.h"

#include <AL/alext.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


// Drives the engine's control calls and checks what each leaves behind in the shared Options,
// AudioState, MuteTapState and clip slots. A typical test writes an OpenAL configuration into a
// temporary directory, starts the engine on it, points Options.clip_dir at generated clips and
// plays a key, so that a slot and a source are in use before the control call. Afterwards it reads
// the globals, the slot and OpenAL itself. Options holds plain pointers into strings owned by the
// test, so those strings must outlive the engine calls that use them. The tests of quitting and of
// a real device loss run the engine in a forked child, because they end the process or change its
// mounts.
constexpr const char WAVE_DEVICE[] = "Wave File Writer";
constexpr int KEY_A = 0x1e;

// Points OpenAL at the configuration and opens its default device as
// start-up does. OpenAL's own log lines are silenced so that standard error
// holds only what the program writes.
static bool start_engine(const std::string &config)
{
    setenv("ALSOFT_LOGLEVEL", "0", 1);
    // The environment and configuration have to be in place before the next line, the first here
    // to ask OpenAL for something; settings made after the library has read them would have no
    // effect.
    use_openal_config(config);
    Options.device = audio_default_device_name();
    // The lock is let go when this function returns, so the tests make their control calls without
    // holding it.
    std::lock_guard hold(engine_lock);
    return audio_open(Options.device) == 0;
}

static bool start_wave_engine(const std::string &dir, const std::string &wav,
                              const std::string &general_extra = "")
{
    return start_engine(write_openal_config(dir, wav, general_extra, "sample-type = int16"));
}

// A clip directory with a press clip for each of the codes.
static std::string clip_dir_with(std::initializer_list<int> codes, double seconds = 0.2)
{
    std::string dir = make_temp_dir("cq-clips");
    for (int code : codes) {
        char name[32];
        // KEY_A, 0x1e, gives "/1e-1.wav". The 1 after the dash marks the press, the same 1 that
        // goes to clip_slot and engine_play.
        snprintf(name, sizeof name, "/%02x-1.wav", code);
        write_sound(dir + name, tone(440, seconds));
    }
    return dir;
}

static const ClipEntry &press_slot(int code)
{
    // Asked for again at each check, so a test sees the slot as it is after a flush and not a copy
    // taken before.
    return clip_slot(code, 1);
}

// No device is opened: the answer comes from the text of Options.clip_dir and the two clip roots
// alone, and the directories need not exist.
TEST(ControlClipSet, NameIsWhatFollowsTheInstalledRoot)
{
    const std::string root = CLIPS_ROOT;
    // root_x begins with the same characters as the root but goes on with "x" and not a slash, so
    // a bare prefix comparison would wrongly take it for an installed set.
    const std::string slash = root + "/", root_x = root + "x/thock", nested = root + "/thock/loud";
    // Makes /home/user/.data/clatterquill/clips the user's own root, which two of the rows below
    // rely on.
    setenv("XDG_DATA_HOME", "/home/user/.data", 1);
    struct Case {
        const char *clip_dir;
        const char *set; // null: not an installed set
    } cases[] = {
        {DEFAULT_CLIP_DIR, "clatterquill"},
        {slash.c_str(), ""},
        {root.c_str(), nullptr},
        {root_x.c_str(), nullptr},
        {"/home/user/clips", nullptr},
        {"/home/user/.data/clatterquill/clips/mine", "mine"}, // the user's own root
        {"/home/user/.data/clatterquill/clips", nullptr},
        {nested.c_str(), "thock/loud"},
        {nullptr, nullptr},
    };
    for (const Case &c : cases) {
        Options.clip_dir = c.clip_dir;
        const char *set = engine_get_clip_set();
        SCOPED_TRACE(c.clip_dir ? c.clip_dir : "(null)");
        if (!c.set) {
            EXPECT_EQ(set, nullptr);
            continue;
        }
        ASSERT_NE(set, nullptr);
        EXPECT_STREQ(set, c.set);
        // The name is a pointer to the tail of clip_dir, not a copy: for "thock/loud" it points 10
        // characters before the end. It is therefore valid only as long as the clip_dir string is.
        EXPECT_EQ(set, c.clip_dir + strlen(c.clip_dir) - strlen(c.set)); // inside the string
    }
}

TEST(ControlClipSet, RefusedNamesKeepTheStoreAndAcceptedOnesEmptyIt)
{
    std::string dir = make_temp_dir();
    ASSERT_TRUE(start_engine(write_openal_config(dir, "")));
    std::string clips = clip_dir_with({KEY_A});
    Options.clip_dir = clips.c_str();
    // With verbose on, the empty standard error in the loop shows that a refusal is silent even
    // then, while an accepted name logs a line.
    Options.verbose = 1;
    // Fills the slot, so that count and tried are both 1 and a flush would be visible.
    ASSERT_EQ(engine_play(KEY_A, 1), 0);
    ASSERT_EQ(press_slot(KEY_A).count, 1);

    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // let it be deduced. Any slash makes a name refused here, although the getter can report a
    // nested set such as "thock/loud".
    for (const char *name : {(const char *)nullptr, "", "a/b", "/", "thock/"}) {
        SCOPED_TRACE(name ? name : "(null)");
        stderr_capture_start();
        EXPECT_EQ(engine_set_clip_set(name), -1);
        EXPECT_EQ(stderr_capture_end(), "");
        // Compares the pointers, not the text: a refused name must leave the very same string in
        // place.
        EXPECT_EQ(Options.clip_dir, clips.c_str());
        EXPECT_EQ(press_slot(KEY_A).count, 1);
        EXPECT_EQ(press_slot(KEY_A).tried, 1);
    }

    stderr_capture_start();
    // A set that exists nowhere is still accepted. Its absence shows up only at the next play.
    EXPECT_EQ(engine_set_clip_set("cq-absent-set"), 0);
    EXPECT_EQ(stderr_capture_end(), "Clip set is now \"cq-absent-set\"\n");
    const std::string absent_set = std::string(CLIPS_ROOT) + "/cq-absent-set";
    EXPECT_STREQ(Options.clip_dir, absent_set.c_str());
    EXPECT_STREQ(engine_get_clip_set(), "cq-absent-set");
    // tried back at 0 is what makes the next play search again. Buffer 0 is OpenAL's name for no
    // buffer, so the slot holds no stale one.
    EXPECT_EQ(press_slot(KEY_A).tried, 0);
    EXPECT_EQ(press_slot(KEY_A).count, 0);
    EXPECT_EQ(press_slot(KEY_A).buffers[0], 0u);

    // The next play looks in the new set, not in the old directory.
    Options.verbose = 0;
    stderr_capture_start();
    EXPECT_EQ(engine_play(KEY_A, 1), -1);
    EXPECT_EQ(stderr_capture_end(),
              "No clip for 1e-1 in \"" + absent_set + "\"; -f borrows one\n");
}

TEST(ControlClipSet, TheUsersSetOfTheNameWins)
{
    std::string data_home = make_temp_dir("cq-data-home");
    std::string mine = data_home + "/clatterquill/clips/mine";
    std::error_code error;
    ASSERT_TRUE(std::filesystem::create_directories(mine, error)) << error.message();
    // Has to precede engine_set_clip_set, which picks between the user's root and the installed
    // one. Only "mine" has a directory under the user's root.
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    ASSERT_TRUE(start_engine(write_openal_config(make_temp_dir(), "")));
    ASSERT_EQ(engine_set_clip_set("mine"), 0);
    EXPECT_STREQ(Options.clip_dir, mine.c_str());
    EXPECT_STREQ(engine_get_clip_set(), "mine");
    ASSERT_EQ(engine_set_clip_set("theirs"), 0); // none of the user's: the installed one
    EXPECT_EQ(Options.clip_dir, std::string(CLIPS_ROOT) + "/theirs");
    EXPECT_STREQ(engine_get_clip_set(), "theirs");
}

TEST(ControlFallback, OnlyARealChangeFlushesButEveryCallIsLogged)
{
    std::string dir = make_temp_dir();
    ASSERT_TRUE(start_engine(write_openal_config(dir, "")));
    std::string clips = clip_dir_with({KEY_A, FALLBACK_CODE});
    Options.clip_dir = clips.c_str();
    Options.verbose = 1;

    // The rows run in order and each starts from the flag the one before stored. 5 turns the
    // fallback on and is stored as 1; 1 and -1 then ask for what is already set, so they log a
    // line but flush nothing.
    struct Step {
        int flag, stored;
        bool flushes;
        const char *line;
    } steps[] = {
        {0, 0, false, "Fallback sound off\n"},
        {5, 1, true, "Fallback sound on\n"},
        {1, 1, false, "Fallback sound on\n"},
        {-1, 1, false, "Fallback sound on\n"},
        {0, 0, true, "Fallback sound off\n"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.flag);
        // Loads the slot again before each step, so tried is 1 going in and a 0 afterwards can
        // only come from this step's flush.
        ASSERT_EQ(engine_play(KEY_A, 1), 0);
        stderr_capture_start();
        engine_set_fallback(s.flag);
        std::string err = stderr_capture_end();
        EXPECT_EQ(err, s.line);
        EXPECT_EQ(engine_get_fallback(), s.stored);
        EXPECT_EQ(press_slot(KEY_A).tried, s.flushes ? 0 : 1);
    }
}

TEST(ControlFallback, AChangeRetriesSlotsThatFoundNothing)
{
    std::string dir = make_temp_dir();
    ASSERT_TRUE(start_engine(write_openal_config(dir, "")));
    std::string clips = clip_dir_with({FALLBACK_CODE});
    Options.clip_dir = clips.c_str();
    stderr_capture_start();
    // The failed search is remembered in the slot. Without the flush that comes with the changed
    // flag, the second play would not look again and would miss the clip it may now borrow.
    EXPECT_EQ(engine_play(KEY_A, 1), -1);
    stderr_capture_end();
    engine_set_fallback(1);
    EXPECT_EQ(engine_play(KEY_A, 1), 0); // borrows the clip of the fallback code
    EXPECT_EQ(press_slot(KEY_A).count, 1);
}

TEST(ControlMute, StoresAFlagQuietlyAndLeavesTheDoublePressAlone)
{
    std::string dir = make_temp_dir();
    ASSERT_TRUE(start_engine(write_openal_config(dir, "")));
    std::string clips = clip_dir_with({KEY_A});
    Options.clip_dir = clips.c_str();
    Options.verbose = 1;
    // Stands for a first press already counted towards the double press. Setting mute directly
    // must not count as a press or clear the one under way.
    MuteTapState = {12345, 1, nullptr};

    stderr_capture_start();
    engine_set_mute(7);
    EXPECT_EQ(stderr_capture_end(), "");
    EXPECT_EQ(engine_get_mute(), 1);
    EXPECT_EQ(MuteTapState.last_press, 12345);
    EXPECT_EQ(MuteTapState.count, 1);

    Options.verbose = 0;
    // A muted play still reports success, so the return value cannot tell it from a sounding one.
    // next_source can, as it moves on only when a source is started.
    EXPECT_EQ(engine_play(KEY_A, 1), 0);
    EXPECT_EQ(AudioState.next_source, 0); // muted: no source started
    engine_set_mute(0);
    EXPECT_EQ(engine_get_mute(), 0);
    EXPECT_EQ(engine_play(KEY_A, 1), 0);
    EXPECT_EQ(AudioState.next_source, 1);
}

static float source_gain(ALuint source)
{
    // AL_GAIN is not negative, so if the query fails the -1 stays and matches none of the expected
    // gains.
    ALfloat gain = -1;
    alGetSourcef(source, AL_GAIN, &gain);
    return gain;
}

TEST(ControlGain, ClampedAndAppliedAtOnceToSoundingClips)
{
    std::string dir = make_temp_dir();
    ASSERT_TRUE(start_engine(write_openal_config(dir, "")));
    // Five seconds of sound keep the clip playing through all the cases, which the AL_PLAYING
    // check needs.
    std::string clips = clip_dir_with({KEY_A}, 5.0);
    Options.clip_dir = clips.c_str();
    Options.gain = 50;
    ASSERT_EQ(engine_play(KEY_A, 1), 0);
    // The one play took the first source of the pool; number 31 has not played. The gain must
    // reach both, or a later play on an idle source would start at the old volume.
    ALuint sounding = AudioState.source_pool[0], idle = AudioState.source_pool[31];
    ASSERT_FLOAT_EQ(source_gain(sounding), 0.5f);

    // Percent is clamped to 0..100 and divided by 100 for OpenAL: -5 becomes 0, 250 becomes 100
    // and gain 1.0, 37 becomes 0.37.
    struct Case {
        int asked, stored;
        float gain;
    } cases[] = {{-5, 0, 0.0f}, {250, 100, 1.0f}, {37, 37, 0.37f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        engine_set_gain(c.asked);
        EXPECT_EQ(engine_get_gain(), c.stored);
        EXPECT_FLOAT_EQ(source_gain(sounding), c.gain);
        EXPECT_FLOAT_EQ(source_gain(idle), c.gain);
        // A gain of 0 silences the source but must not stop it, so that raising the gain brings
        // the same clip back.
        ALint state = 0;
        alGetSourcei(sounding, AL_SOURCE_STATE, &state);
        EXPECT_EQ(state, AL_PLAYING);
    }
    EXPECT_EQ(alGetError(), AL_NO_ERROR);
}

// The window's decibels are kept as they are, not as the whole percent they
// round to: -38 and -40 dB both round to 1 % but sound apart.
TEST(ControlGain, DecibelsAreKeptFinerThanThePercent)
{
    std::string dir = make_temp_dir();
    ASSERT_TRUE(start_engine(write_openal_config(dir, "")));
    std::string clips = clip_dir_with({KEY_A}, 5.0);
    Options.clip_dir = clips.c_str();
    ASSERT_EQ(engine_play(KEY_A, 1), 0);
    ALuint sounding = AudioState.source_pool[0];

    // Decibels are clamped to -100..0 and the percent is rounded from 10^(dB/20): -10 dB is a gain
    // of 0.316, hence 32 %; 3 dB is held at 0 dB, hence 100 %; -300 is held at -100 dB, a gain of
    // 0.00001, hence 0 %.
    struct Case {
        double asked, kept;
        int percent;
    } cases[] = {{-38, -38, 1}, {-40, -40, 1}, {-10, -10, 32}, {3, 0, 100}, {-300, -100, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        engine_set_gain_db(c.asked);
        EXPECT_DOUBLE_EQ(engine_get_gain_db(), c.kept);
        EXPECT_EQ(engine_get_gain(), c.percent);
        // Computed from the kept decibels and not from the percent: -38 dB must give about 0.0126,
        // where its rounded 1 % would give 0.01.
        EXPECT_FLOAT_EQ(source_gain(sounding), (float)pow(10, c.kept / 20));
    }
    // A gain in percent drops the finer one and reads back as its decibels.
    engine_set_gain(50);
    // 20 * log10(0.5) is about -6.02.
    EXPECT_NEAR(engine_get_gain_db(), -6.02, 0.01);
    EXPECT_FLOAT_EQ(source_gain(sounding), 0.5f);
    // Zero has no finite value in decibels, so it reads back as the lowest one allowed.
    engine_set_gain(0);
    EXPECT_DOUBLE_EQ(engine_get_gain_db(), GAIN_DB_MIN);
    EXPECT_EQ(alGetError(), AL_NO_ERROR);
}

static ALCint device_hrtf()
{
    // Asks the device what it is really doing, apart from the mode the engine has stored; -1 stays
    // if the query fails.
    ALCint value = -1;
    alcGetIntegerv(AudioState.device, ALC_HRTF_SOFT, 1, &value);
    return value;
}

TEST(ControlHrtf, ResetsTheOpenDeviceInPlace)
{
    std::string dir = make_temp_dir();
    // The headphones setting makes OpenAL choose HRTF when left to itself, so auto gives 1 and can
    // be told from off, which gives 0.
    ASSERT_TRUE(start_wave_engine(dir, dir + "/out.wav", "stereo-mode = headphones"));
    std::string clips = clip_dir_with({KEY_A}, 5.0);
    Options.clip_dir = clips.c_str();
    ASSERT_EQ(engine_play(KEY_A, 1), 0);
    ALCdevice *device = AudioState.device;

    // HRTF_OFF comes before both HRTF_AUTO and 9, so a mode that changed nothing would leave 0 and
    // be caught. 9 is stored as given and leaves the choice to OpenAL, as auto does.
    struct Case {
        int mode;
        ALCint hrtf;
    } cases[] = {{HRTF_ON, 1}, {HRTF_OFF, 0}, {HRTF_AUTO, 1}, {HRTF_OFF, 0}, {9, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(engine_set_hrtf_mode(c.mode), 0);
        EXPECT_EQ(engine_get_hrtf_mode(), c.mode);
        EXPECT_EQ(device_hrtf(), c.hrtf); // auto asks with "don't care", not "off"
        // The same device pointer, a slot still loaded and a source still playing together show
        // that the device was reset and not closed and opened again.
        EXPECT_EQ(AudioState.device, device);
        EXPECT_EQ(press_slot(KEY_A).count, 1);
        ALint state = 0;
        alGetSourcei(AudioState.source_pool[0], AL_SOURCE_STATE, &state);
        EXPECT_EQ(state, AL_PLAYING);
    }

    // The stored mode is made to differ from the one asked for next, so that the failed call with
    // no device open shows it has left the old mode alone.
    engine_set_hrtf_mode(HRTF_ON);
    close_audio();
    EXPECT_EQ(engine_set_hrtf_mode(HRTF_OFF), -1);
    EXPECT_EQ(engine_get_hrtf_mode(), HRTF_ON);
}

TEST(ControlDevice, UnknownNameFallsBackToThePreviousDeviceSilently)
{
    std::string dir = make_temp_dir();
    ASSERT_TRUE(start_wave_engine(dir, dir + "/out.wav"));
    std::string clips = clip_dir_with({KEY_A});
    Options.clip_dir = clips.c_str();
    // Kept as a pointer, so that the later check shows Options.device was left as it was and not
    // replaced by an equal string.
    const char *configured = Options.device;
    ASSERT_STREQ(configured, WAVE_DEVICE);
    // Moves next_source on to 3, so the 0 seen after the switch proves a new pool.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(engine_play(KEY_A, 1), 0);

    stderr_capture_start();
    // The return value tells of the asked device only: -1 although the engine is working again on
    // the previous one.
    EXPECT_EQ(engine_set_device("cq no such device"), -1);
    EXPECT_EQ(stderr_capture_end(), "");
    EXPECT_EQ(Options.device, configured);
    ASSERT_NE(AudioState.device, nullptr);
    EXPECT_EQ(AudioState.next_source, 0); // a fresh pool: opened again
    // Clips have to be loaded again after a reopening, so the slot must be empty and untried. The
    // play below then fills it.
    EXPECT_EQ(press_slot(KEY_A).tried, 0);
    EXPECT_STREQ(engine_get_device(), WAVE_DEVICE);

    EXPECT_EQ(engine_play(KEY_A, 1), 0);
    EXPECT_EQ(press_slot(KEY_A).count, 1);
    EXPECT_EQ(AudioState.next_source, 1);
    EXPECT_EQ(engine_device_connected(), 1);
}

TEST(ControlDevice, NullNameOpensTheDefaultAndNamesItFromOpenAL)
{
    std::string dir = make_temp_dir();
    ASSERT_TRUE(start_wave_engine(dir, dir + "/out.wav"));
    EXPECT_EQ(engine_set_device(nullptr), 0);
    // Null is kept as the choice "default", while the getter names the device that is actually
    // open.
    EXPECT_EQ(Options.device, nullptr);
    EXPECT_STREQ(engine_get_device(), WAVE_DEVICE);
    EXPECT_EQ(engine_device_connected(), 1);
}

// The wave writer cannot reopen its file once its directory is gone.
static void remove_wave_dir(const std::string &dir)
{
    // rmdir takes only an empty directory, so the file goes first. The helper returns void because
    // ASSERT macros need that.
    unlink((dir + "/out.wav").c_str());
    ASSERT_EQ(rmdir(dir.c_str()), 0) << strerror(errno);
}

TEST(ControlDevice, WhenNeitherDeviceOpensPlaysFailUntilASwitchSucceeds)
{
    // The configuration lives in a directory of its own, so it is still there when the wave
    // directory is removed.
    std::string config_dir = make_temp_dir(), wave_dir = make_temp_dir("cq-wave");
    ASSERT_TRUE(start_engine(write_openal_config(config_dir, wave_dir + "/out.wav")));
    std::string clips = clip_dir_with({KEY_A});
    Options.clip_dir = clips.c_str();
    ASSERT_EQ(engine_play(KEY_A, 1), 0);
    const char *configured = Options.device;
    remove_wave_dir(wave_dir);

    stderr_capture_start();
    // The bogus name fails first, and then the way back fails too, as the writer has nowhere to
    // put its file. Only this double failure is reported.
    EXPECT_EQ(engine_set_device("cq bogus"), -1);
    EXPECT_EQ(stderr_capture_end(),
              "Lost the audio device \"cq bogus\" and could not get \"Wave File Writer\" back\n");
    EXPECT_EQ(AudioState.device, nullptr);
    EXPECT_EQ(Options.device, configured);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(engine_play(KEY_A, 1), -1);
    // -1 means that no device is open, as distinct from 0, an open device that is disconnected,
    // and 1, one that works.
    EXPECT_EQ(engine_device_connected(), -1);
    EXPECT_EQ(engine_set_hrtf_mode(HRTF_ON), -1);
    // With no device to ask, the name comes from Options.device, which the failed switch has left
    // alone.
    EXPECT_STREQ(engine_get_device(), WAVE_DEVICE);

    stderr_capture_start();
    EXPECT_EQ(engine_set_device(nullptr), -1);
    EXPECT_EQ(stderr_capture_end(),
              "Lost the audio device \"(default)\" and could not get \"Wave File Writer\" back\n");

    // Once the directory is back, the writer can create its file again and an ordinary switch is
    // enough to get the sound back.
    ASSERT_EQ(mkdir(wave_dir.c_str(), 0700), 0);
    EXPECT_EQ(engine_set_device(WAVE_DEVICE), 0);
    EXPECT_EQ(engine_play(KEY_A, 1), 0);
    EXPECT_EQ(engine_device_connected(), 1);
}

TEST(ControlDevice, FailedRecoveryKeepsTheLostNameAndALaterOneMovesBack)
{
    std::string config_dir = make_temp_dir(), wave_dir = make_temp_dir("cq-wave");
    ASSERT_TRUE(start_engine(write_openal_config(config_dir, wave_dir + "/out.wav")));
    std::string clips = clip_dir_with({KEY_A});
    Options.clip_dir = clips.c_str();
    Options.verbose = 1;
    remove_wave_dir(wave_dir);

    stderr_capture_start();
    // 0 means that no device could be opened this time, and the caller may try again; 1 means that
    // one was opened.
    EXPECT_EQ(engine_recover_device(), 0);
    // Said under -v only: a front end tries again and again, and says it once.
    EXPECT_EQ(stderr_capture_end(),
              "\"Wave File Writer\" could not be opened in place of the lost device\n");
    EXPECT_EQ(AudioState.device, nullptr);
    EXPECT_EQ(engine_device_connected(), -1);
    // The recovery asked OpenAL for the default name again, which frees the
    // string that OpenAL gave start-up; the configured name must survive it.
    EXPECT_STREQ(engine_get_device(), WAVE_DEVICE);
    EXPECT_EQ(engine_play(KEY_A, 1), -1);

    ASSERT_EQ(mkdir(wave_dir.c_str(), 0700), 0);
    stderr_capture_start();
    EXPECT_EQ(engine_recover_device(), 1);
    EXPECT_EQ(stderr_capture_end(), "Audio device went away; moved to \"Wave File Writer\"\n");
    EXPECT_STREQ(Options.device, WAVE_DEVICE);
    EXPECT_EQ(engine_device_connected(), 1);
    Options.verbose = 0;
    EXPECT_EQ(engine_play(KEY_A, 1), 0);
}

TEST(ControlDevice, RecoveryWhileTheDeviceWorksReopensIt)
{
    std::string dir = make_temp_dir();
    ASSERT_TRUE(start_wave_engine(dir, dir + "/out.wav"));
    std::string clips = clip_dir_with({KEY_A});
    Options.clip_dir = clips.c_str();
    ASSERT_EQ(engine_play(KEY_A, 1), 0);
    // Recovery does not first check whether the device is still connected: a working one is opened
    // anew as well, with the slots and the source pool starting afresh.
    EXPECT_EQ(engine_recover_device(), 1);
    EXPECT_STREQ(Options.device, WAVE_DEVICE);
    EXPECT_EQ(press_slot(KEY_A).tried, 0);
    EXPECT_EQ(AudioState.next_source, 0);
    EXPECT_EQ(engine_play(KEY_A, 1), 0);
}

TEST(ControlDevice, NameWithoutADeviceIsTheConfiguredOneCut)
{
    // The rest of the test depends on there being no device, since an open one would supply its
    // own name.
    EXPECT_EQ(AudioState.device, nullptr);
    Options.device = nullptr;
    EXPECT_STREQ(engine_get_device(), "");

    std::string long_name(300, 'n');
    // The digits take up positions 250 to 259, so a cut after 255 characters ends in "01234" and a
    // cut one place off would show. A run of one letter would reveal only the length.
    long_name.replace(250, 10, "0123456789");
    Options.device = long_name.c_str();
    const char *name = engine_get_device();
    EXPECT_EQ(strlen(name), 255u);
    EXPECT_EQ(std::string(name), long_name.substr(0, 255));
    EXPECT_EQ(engine_get_device(), name); // one buffer, overwritten each time
}

TEST(ControlRepeatTiming, OverridesOnlyWhatTheCommandLineGave)
{
    // A rate in presses a second becomes an interval of 1000 / rate in whole milliseconds: 3 gives
    // 333, 1000 gives 1 and 1001 gives 0. Options of zero or less leave the value that was passed
    // in.
    struct Case {
        int option_delay, option_rate;
        int delay, interval; // after the call, with 500 and 40 filled in
    } cases[] = {
        {0, 0, 500, 40},   {250, 0, 250, 40},    {0, 3, 500, 333}, {0, 1000, 500, 1},
        {0, 1001, 500, 0}, {-1, -5, 500, 40},    {1, 1, 1, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.option_delay << " " << c.option_rate);
        Options.repeat_delay = c.option_delay;
        Options.repeat_rate = c.option_rate;
        int delay = 500, interval = 40;
        repeat_timing(&delay, &interval);
        EXPECT_EQ(delay, c.delay);
        EXPECT_EQ(interval, c.interval);
    }
    Options.mute_keycode = 0x58;
    EXPECT_EQ(engine_get_mute_keycode(), 0x58);
}

// Waits up to timeout seconds for the child; kills it when it is late.
static int wait_child(pid_t pid, double timeout)
{
    double end = monotonic_seconds() + timeout;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running, so the loop looks every 10
    // ms and ends when the child has been reaped.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (monotonic_seconds() > end) {
            kill(pid, SIGKILL);
            // Reaps the killed child so that no zombie is left. The -1 returned does not pass
            // WIFEXITED, so callers see a late child as a failure.
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(10000);
    }
    return status;
}

TEST(ControlQuit, EndsTheProcessWithStatusZero)
{
    std::string dir = make_temp_dir();
    // Long enough for the clip to be sounding still when engine_quit is called.
    std::string clips = clip_dir_with({KEY_A}, 2.0);
    std::string config = write_openal_config(dir, "");
    // The fork comes before the engine is started, so the child opens audio for itself; threads of
    // the parent would not exist in it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Each way out has its own status, so a failure tells how far the child got, and only
        // engine_quit can give 0. _exit keeps the child from running on into the parent's test
        // code.
        if (!start_engine(config))
            _exit(2);
        Options.clip_dir = clips.c_str();
        if (engine_play(KEY_A, 1) != 0)
            _exit(3);
        engine_quit();
        _exit(4); // not reached
    }
    int status = wait_child(pid, 20);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A real device loss: the wave writer fills a tiny tmpfs, mounted in a mount
// namespace of a child's own, and reports the device disconnected. The child
// writes "key value" lines of what it saw into the pipe.
static double milliseconds_since(double start)
{
    return (monotonic_seconds() - start) * 1000;
}

static int wait_connected(int wanted, double timeout, double *waited_ms)
{
    double start = monotonic_seconds();
    // Read once before any waiting. On a timeout the last value seen is returned, so the caller
    // learns the state and not merely that the wait failed.
    int connected = engine_device_connected();
    while (connected != wanted && milliseconds_since(start) < timeout * 1000) {
        usleep(5000);
        connected = engine_device_connected();
    }
    *waited_ms = milliseconds_since(start);
    return connected;
}

static float peak(const RenderedAudio &audio)
{
    float top = 0;
    for (float s : audio.samples)
        top = std::max(top, std::abs(s));
    return top;
}

static void lose_and_recover_device(FILE *report, const std::string &config,
                                    const std::string &mount_dir, const std::string &clips)
{
    // The order matters: first a mount namespace of the child's own, then private propagation so
    // that the new mount stays inside it, then the small tmpfs. The first step to fail ends the
    // chain and leaves its reason in errno for the skip line.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mount_dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
        fprintf(report, "skip %s\n", strerror(errno));
        return;
    }
    // Started only after the mount, so that the writer creates its file on the tmpfs and not in
    // the directory beneath it.
    if (!start_engine(config)) {
        fprintf(report, "open_failed 1\n");
        return;
    }
    Options.clip_dir = clips.c_str();
    std::string wav = mount_dir + "/out.wav";
    double waited;
    fprintf(report, "connected_at_start %d\n", engine_device_connected());
    fprintf(report, "play_at_start %d\n", engine_play(KEY_A, 1));
    fprintf(report, "connected_when_lost %d\n", wait_connected(0, 10, &waited));
    fprintf(report, "lost_after_ms %.0f\n", waited);
    struct stat st = {};
    stat(wav.c_str(), &st);
    fprintf(report, "file_bytes_when_lost %lld\n", (long long)st.st_size);
    fprintf(report, "play_while_lost %d\n", engine_play(KEY_A, 1));

    // Room again, but the writer has given up and keeps its stream open.
    truncate(wav.c_str(), 0);
    usleep(200000);
    fprintf(report, "connected_after_truncate %d\n", engine_device_connected());

    double start = monotonic_seconds();
    fprintf(report, "recover %d\n", engine_recover_device());
    fprintf(report, "recover_ms %.1f\n", milliseconds_since(start));
    fprintf(report, "connected_after_recover %d\n", engine_device_connected());
    fprintf(report, "play_after_recover %d\n", engine_play(KEY_A, 1));
    // Gives the writer time to render part of the half-second clip. The file is then read while
    // the device is still open.
    usleep(150000);
    fprintf(report, "peak_after_recover %.3f\n", peak(read_rendered_wav(wav)));
    fprintf(report, "connected_after_play %d\n", engine_device_connected());
    close_audio();
}

static std::map<std::string, std::string> read_report(int fd, double timeout)
{
    std::string text;
    double end = monotonic_seconds() + timeout;
    char chunk[512];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        // Worked out afresh in each round, so the timeout covers the whole report and not each
        // read. Whatever arrived before the deadline is still parsed.
        int left = (int)((end - monotonic_seconds()) * 1000);
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        text.append(chunk, (size_t)n);
    }
    std::map<std::string, std::string> report;
    std::istringstream lines(text);
    std::string key, value;
    // The key ends at the first space and the value is the rest of the line, so "skip Operation
    // not permitted" keeps its whole message under "skip".
    while (lines >> key && std::getline(lines >> std::ws, value))
        report[key] = value;
    return report;
}

TEST(ControlDeviceLoss, AFullDiskDisconnectsAndRecoveryReopensTheWriter)
{
    std::string dir = make_temp_dir(), mount_dir = make_temp_dir("cq-tmpfs");
    std::string clips = clip_dir_with({KEY_A}, 0.5);
    std::string config = write_openal_config(dir, mount_dir + "/out.wav", "", "sample-type = int16");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        FILE *report = fdopen(fds[1], "w");
        // A pipe is fully buffered by default. Line buffering sends each finished line at once, so
        // the parent still gets them if the child hangs later.
        setvbuf(report, nullptr, _IOLBF, 0);
        lose_and_recover_device(report, config, mount_dir, clips);
        fclose(report);
        _exit(0);
    }
    // The parent has to give up its own copy of the write end, or the read would not see the end
    // of the report when the child exits and would wait out the 40 seconds.
    close(fds[1]);
    std::map<std::string, std::string> report = read_report(fds[0], 40);
    close(fds[0]);
    int status = wait_child(pid, 10);
    // The tmpfs was mounted only in the child's namespace, so here the directory is still an empty
    // one and can be removed.
    rmdir(mount_dir.c_str());
    // Comes before the checks, since a child that could not mount has written none of the other
    // keys.
    if (report.count("skip"))
        GTEST_SKIP() << "needs root to mount a tmpfs in a private mount namespace: "
                     << report["skip"];
    // Prints the timings and the values that no check below looks at, such as play_while_lost and
    // recover_ms.
    for (auto &[key, value] : report)
        std::cout << "  " << key << " = " << value << "\n";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(report["connected_at_start"], "1");
    EXPECT_EQ(report["play_at_start"], "0");
    EXPECT_EQ(report["connected_when_lost"], "0");
    EXPECT_EQ(report["connected_after_truncate"], "0");
    EXPECT_EQ(report["recover"], "1");
    EXPECT_EQ(report["connected_after_recover"], "1");
    EXPECT_EQ(report["play_after_recover"], "0");
    EXPECT_GT(std::stod(report["peak_after_recover"]), 0.05); // the clip was rendered
}
