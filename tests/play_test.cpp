// The play operation against OpenAL Soft on its null backend: what each
// play does to the sources, the mute-key timing and the clip store.
#include "engine/audio.h"
#include "engine/clips.h"
#include "engine/play.h"
#include "frame/options.h"
#include "support/engine_audio.h"
#include "support/fixtures.h"
#include "support/openal_config.h"
#include "support/private_root.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

// Clips a second long, so that every source started still plays when the
// test looks at it. Their lengths tell them apart: frames + code.
static void write_clip(const std::string &dir, int code, int state, int frames = 48000)
{
    // A code is written in hex with at least two digits, so 0x1e pressed gives "/1e-1.wav" and
    // 0x2ff gives "/2ff-1.wav".
    char name[32];
    snprintf(name, sizeof name, "/%02x-%d.wav", code, state);
    // The code is added to the length, so 0x1e at the default gives 48000 + 30 = 48030 samples.
    // Tests that ask which clip sits in a buffer rely on this sum.
    write_sound(dir + name, std::vector<short>(frames + code, 3000));
}

static ALint source_int(ALuint source, ALenum what)
{
    // A refused query leaves the variable as it was, so -1 comes back and matches no state or
    // buffer that a test expects.
    ALint value = -1;
    alGetSourcei(source, what, &value);
    return value;
}

static ALuint last_source()
{
    // next_source is the index that the coming play will take, so the latest play used the one
    // before it. Adding SOURCE_COUNT - 1 rather than subtracting 1 keeps the index from going
    // negative: with 32 sources, 0 becomes 31.
    return AudioState.source_pool[(AudioState.next_source + SOURCE_COUNT - 1) % SOURCE_COUNT];
}

// Both are globals that outlive a test, so a mute or a half-made pair left by one test would
// change the next.
static void reset_engine_state()
{
    Options = OPTIONS_DEFAULTS;
    MuteTapState = {};
}

struct Play : testing::Test {
    std::string dir;
    void SetUp() override
    {
        reset_engine_state();
        dir = make_temp_dir("cq-play");
        // Options keeps a bare pointer into dir, so dir must not be changed or destroyed until the
        // options are reset in TearDown.
        Options.clip_dir = dir.c_str();
        open_null_audio(dir);
    }
    void TearDown() override
    {
        close_audio();
        reset_engine_state();
        std::filesystem::remove_all(dir);
    }
};

TEST_F(Play, CodesOutsideTheTableAreRefusedFirst)
{
    // 0x2ff is 767, the highest code accepted. With its clip in place, the play at the end of the
    // test can succeed.
    write_clip(dir, 0x2ff, 1);
    Options.mute_keycode = 0x1e;
    // A stamp one second old shows a difference if a refused code were to write the present time
    // over it.
    time_t pressed = time(nullptr) - 1;
    MuteTapState = {pressed, 1, nullptr};
    for (int code : {768, 1000, -1, INT_MIN}) {
        EXPECT_EQ(engine_play(code, 1), -1) << code;
        EXPECT_EQ(MuteTapState.count, 1) << code << " broke the mute key's pair";
        EXPECT_EQ(MuteTapState.last_press, pressed) << code;
    }
    // A refused code takes no source from the pool, while the valid play after it moves the index
    // by one.
    EXPECT_EQ(AudioState.next_source, 0);
    EXPECT_EQ(engine_play(767, 1), 0);
    EXPECT_EQ(AudioState.next_source, 1);
    EXPECT_EQ(MuteTapState.count, 0) << "767 is a key like any other";
}

TEST_F(Play, NothingHappensWithoutADevice)
{
    write_clip(dir, 0x1e, 1);
    // TearDown closes the audio again, so this test also needs a second close_audio to do no harm.
    close_audio();
    Options.mute_keycode = 0x1e;
    time_t pressed = time(nullptr);
    // With one press counted in this very second, the next press of the mute key would complete
    // the pair and set Options.mute. That it stays 0 shows the device is checked before the mute
    // key.
    MuteTapState = {pressed, 1, nullptr};
    EXPECT_EQ(engine_play(0x1e, 1), -1);
    EXPECT_EQ(Options.mute, 0) << "the mute key's second press went unseen";
    EXPECT_EQ(MuteTapState.count, 1);
    EXPECT_EQ(MuteTapState.last_press, pressed);
    // The slot must not be marked as searched, or the clip would stay unheard once a device is
    // open.
    EXPECT_EQ(clip_slot(0x1e, 1).tried, 0);
}

// It has to be negative, since 0 seconds ago is a real case in the table.
constexpr int NEVER = -1;
// No test sets this code in Options.mute_keycode, so it must equal the one in OPTIONS_DEFAULTS for
// the table below to hold.
constexpr int MUTE_KEY = 0x46;

struct MuteCase {
    const char *what;
    int mute, last_press_ago, count; // before; last_press_ago in seconds, or NEVER
    int code, state;
    int mute_after, count_after;
    bool stamps; // last_press becomes now
    bool sounds;
};

// A press of the mute key at most one second after a counted one flips mute and sets the count
// back to 0; a later one starts again at 1. The flip comes before the decision to sound, so the
// press that mutes is silent and the one that unmutes is heard. Another key's press drops the
// count even while muted, but releases leave it alone.
constexpr MuteCase MUTE_CASES[] = {
    {"first ever press", 0, NEVER, 0, MUTE_KEY, 1, 0, 1, true, true},
    {"pair within a second", 0, 0, 1, MUTE_KEY, 1, 1, 0, true, false},
    {"pair in adjacent seconds", 0, 1, 1, MUTE_KEY, 1, 1, 0, true, false},
    {"presses two seconds apart", 0, 2, 1, MUTE_KEY, 1, 0, 1, true, true},
    {"pair that unmutes", 1, 0, 1, MUTE_KEY, 1, 0, 0, true, true},
    {"press after a completed pair", 0, 0, 0, MUTE_KEY, 1, 0, 1, true, true},
    {"lone press while muted", 1, 5, 0, MUTE_KEY, 1, 1, 1, true, false},
    {"other key pressed", 0, 0, 1, 0x1e, 1, 0, 0, false, true},
    {"mouse button pressed", 0, 0, 1, MOUSE_CODE, 1, 0, 0, false, true},
    {"other key released", 0, 0, 1, 0x1e, 0, 0, 1, false, true},
    {"mute key released", 0, 0, 1, MUTE_KEY, 0, 0, 1, false, true},
    {"other key while muted", 1, 0, 1, 0x1e, 1, 1, 0, false, false},
};

TEST_F(Play, MuteKeyDoublePress)
{
    // Each code and state in the table has a clip, so a silent case is silent because of mute and
    // not for want of a clip.
    for (int code : {MUTE_KEY, 0x1e, MOUSE_CODE})
        for (int state : {0, 1})
            write_clip(dir, code, state);
    for (const MuteCase &c : MUTE_CASES) {
        // Only whole seconds count: retry when the clock ticks mid-case.
        for (int attempt = 0; attempt < 5; attempt++) {
            time_t now = time(nullptr);
            time_t before = c.last_press_ago == NEVER ? 0 : now - c.last_press_ago;
            Options.mute = c.mute;
            MuteTapState = {before, c.count, nullptr};
            int first_source = AudioState.next_source;
            int result = engine_play(c.code, c.state);
            // The stamp was set relative to now, so after a tick the age seen by engine_play may
            // be a second more than the case says. The state is set afresh on each attempt.
            if (time(nullptr) != now)
                continue;
            // A muted play counts as a success too, which is why sound is judged by the source
            // index.
            EXPECT_EQ(result, 0) << c.what;
            EXPECT_EQ(Options.mute, c.mute_after) << c.what;
            EXPECT_EQ(MuteTapState.count, c.count_after) << c.what;
            EXPECT_EQ(MuteTapState.last_press, c.stamps ? now : before) << c.what;
            // One play moves the index by at most one place in the pool, so a wrap cannot bring it
            // back to the same value.
            bool sounded = AudioState.next_source != first_source;
            EXPECT_EQ(sounded, c.sounds) << c.what;
            if (sounded) {
                EXPECT_EQ(source_int(last_source(), AL_SOURCE_STATE), AL_PLAYING) << c.what;
            }
            break;
        }
    }
}

// Mute does not skip the search: the missing clip is reported, the slot is marked as tried and the
// play fails just as it would unmuted.
TEST_F(Play, MutedKeyWithoutClipsStillFails)
{
    Options.mute = 1;
    stderr_capture_start();
    EXPECT_EQ(engine_play(0x21, 1), -1);
    std::string text = stderr_capture_end();
    EXPECT_EQ(text, "No clip for 21-1 in \"" + dir + "\"; -f borrows one\n");
    EXPECT_EQ(clip_slot(0x21, 1).tried, 1);
}

TEST_F(Play, ThirtyThirdPlayTakesTheFirstSource)
{
    write_clip(dir, 0x1e, 1);
    write_clip(dir, 0x1e, 0);
    // Exactly one round of the pool brings next_source back to 0, with every source still playing
    // its second-long clip.
    for (int i = 0; i < SOURCE_COUNT; i++)
        ASSERT_EQ(engine_play(0x1e, 1), 0);
    const ALuint first = AudioState.source_pool[0];
    const ALuint pressed = clip_slot(0x1e, 1).buffers[0];
    ASSERT_EQ(AudioState.next_source, 0);
    for (ALuint source : AudioState.source_pool) {
        EXPECT_EQ(source_int(source, AL_SOURCE_STATE), AL_PLAYING);
        EXPECT_EQ((ALuint)source_int(source, AL_BUFFER), pressed);
    }

    // The first source still sounds; a buffer cannot be bound to it until
    // it is stopped.
    ASSERT_EQ(engine_play(0x1e, 0), 0);
    // The release clip has a buffer of its own, so the first source's binding shows whether it was
    // really taken over. Its neighbour must still hold the press clip.
    const ALuint released = clip_slot(0x1e, 0).buffers[0];
    EXPECT_EQ(AudioState.next_source, 1);
    EXPECT_EQ((ALuint)source_int(first, AL_BUFFER), released);
    EXPECT_EQ(source_int(first, AL_SOURCE_STATE), AL_PLAYING);
    EXPECT_EQ((ALuint)source_int(AudioState.source_pool[1], AL_BUFFER), pressed);
}

struct PlacementCase {
    int code, width, gain;
    float x, z, source_gain;
};

// For widths above 0, z is width / 100 - 1: 50 gives -0.5, 100 gives 0 and 150 gives 0.5, while x
// depends on the code alone. A width of 0 or less puts the source at the origin. The gain is a
// percentage, so 250 gives 2.5, and a negative one is played as 0. Fractions are worked out in
// double and then narrowed, because the test compares them exactly.
constexpr PlacementCase PLACEMENT_CASES[] = {
    {30, 50, 100, (float)(-4.5 / 8.5), -0.5f, 1.0f},
    {54, 100, 50, 1.0f, 0.0f, 0.5f},
    {MOUSE_CODE, 50, 250, 0.0f, -0.5f, 2.5f},
    {30, 0, 100, 0.0f, 0.0f, 1.0f},
    {54, -5, 7, 0.0f, 0.0f, (float)(7 / 100.0)},
    {30, 150, 0, (float)(-4.5 / 8.5), 0.5f, 0.0f},
    {30, 50, -5, (float)(-4.5 / 8.5), -0.5f, 0.0f}, // OpenAL would refuse -0.05
};

TEST_F(Play, SourceIsPlacedAndGivenItsGain)
{
    for (int code : {30, 54, MOUSE_CODE})
        write_clip(dir, code, 1);
    for (const PlacementCase &c : PLACEMENT_CASES) {
        Options.stereo_width = c.width;
        Options.gain = c.gain;
        ASSERT_EQ(engine_play(c.code, 1), 0) << "code " << c.code << ", gain " << c.gain;
        EXPECT_EQ(Options.gain, c.gain) << "the setting keeps its value";
        ALuint source = last_source();
        float x, y, z, gain;
        alGetSource3f(source, AL_POSITION, &x, &y, &z);
        alGetSourcef(source, AL_GAIN, &gain);
        EXPECT_EQ(x, c.x) << "code " << c.code << ", width " << c.width;
        EXPECT_EQ(y, 0.0f);
        EXPECT_EQ(z, c.z) << "code " << c.code << ", width " << c.width;
        EXPECT_EQ(gain, c.source_gain) << "gain " << c.gain;
        EXPECT_EQ(source_int(source, AL_SOURCE_STATE), AL_PLAYING);
    }
    // OpenAL holds on to the first error until it is read, so this one check covers every call in
    // the loop.
    EXPECT_EQ(alGetError(), AL_NO_ERROR);
}

TEST_F(Play, NoClipIsReportedOncePerSlot)
{
    stderr_capture_start();
    EXPECT_EQ(engine_play(0x1e, 1), -1);
    EXPECT_EQ(engine_play(0x1e, 1), -1);
    EXPECT_EQ(engine_play(0x1e, 0), -1);
    EXPECT_EQ(engine_play(0x1e, 0), -1);
    {
        // The store is shared with the engine, so clips_flush is called with engine_lock held. The
        // block ends before the next engine_play, which needs to run without the test holding the
        // lock.
        std::lock_guard hold(engine_lock);
        clips_flush();
    }
    EXPECT_EQ(engine_play(0x1e, 1), -1) << "a flush makes the slot searched again";
    // 100-1 is a slot not tried before, so its message still appears, with "(none)" in place of
    // the null directory.
    Options.clip_dir = nullptr;
    EXPECT_EQ(engine_play(0x100, 1), -1);
    std::string text = stderr_capture_end();
    std::string in_dir = " in \"" + dir + "\"; -f borrows one\n";
    EXPECT_EQ(text, "No clip for 1e-1" + in_dir + "No clip for 1e-0" + in_dir +
                        "No clip for 1e-1" + in_dir +
                        "No clip for 100-1 in \"(none)\"; -f borrows one\n");
}

TEST_F(Play, FallbackBorrowsTheClipsOfTheFallbackCode)
{
    REQUIRE_PRIVATE_CLIP_ROOT(); // the borrowing goes on to the default set
    // Only the press clip is written, so the release finds nothing to borrow. The buffer size
    // expected below is two bytes for each of the 1000 + FALLBACK_CODE samples.
    write_clip(dir, FALLBACK_CODE, 1, 1000);
    Options.fallback_sound = 1;
    stderr_capture_start();
    EXPECT_EQ(engine_play(0x1e, 1), 0);
    EXPECT_EQ(engine_play(0x1e, 0), -1) << "no fallback clip for releases";
    EXPECT_EQ(stderr_capture_end(), "") << "fallback on: nothing is reported";
    const ClipEntry &slot = clip_slot(0x1e, 1);
    EXPECT_EQ(slot.count, 1);
    EXPECT_EQ(buffer_bytes(slot.buffers[0]), 2 * (1000 + FALLBACK_CODE));
    EXPECT_NE(slot.buffers[0], clip_slot(FALLBACK_CODE, 1).buffers[0]) << "a copy of its own";
}

// The default set is written into the private clip root of the test
// process; the machine's installed sets stay untouched.
struct PlayWithDefaultSet : testing::Test {
    std::string dir;
    void SetUp() override
    {
        // This comes before remove_all, which would otherwise empty the default set of the machine
        // itself.
        REQUIRE_PRIVATE_CLIP_ROOT();
        // Empty for each test, also when several run in one process; the
        // directory is in the private tmpfs.
        std::filesystem::remove_all(DEFAULT_CLIP_DIR);
        std::filesystem::create_directories(DEFAULT_CLIP_DIR);
        reset_engine_state();
        dir = make_temp_dir("cq-play");
        Options.clip_dir = dir.c_str();
        Options.fallback_sound = 1;
        open_null_audio(dir);
    }
    void TearDown() override
    {
        // dir is still empty when SetUp stopped at the check for the private root, and then there
        // is no audio or directory to undo.
        if (dir.empty())
            return;
        close_audio();
        reset_engine_state();
        std::filesystem::remove_all(dir);
    }
};

TEST_F(PlayWithDefaultSet, FallbackReachesForTheDefaultSet)
{
    // The base lengths 100, 200, 300 and 400 tell which file was borrowed: 1e-1 of the default set
    // has 100 + 30 = 130 samples, or 260 bytes.
    write_clip(DEFAULT_CLIP_DIR, 0x1e, 1, 100);
    write_clip(DEFAULT_CLIP_DIR, FALLBACK_CODE, 1, 200);
    write_clip(DEFAULT_CLIP_DIR, FALLBACK_CODE, 0, 300);
    stderr_capture_start();
    EXPECT_EQ(engine_play(0x1e, 1), 0);
    EXPECT_EQ(buffer_bytes(clip_slot(0x1e, 1).buffers[0]), 2 * (100 + 0x1e))
        << "the same code in the default set";
    EXPECT_EQ(engine_play(0x1e, 0), 0);
    EXPECT_EQ(buffer_bytes(clip_slot(0x1e, 0).buffers[0]), 2 * (300 + FALLBACK_CODE))
        << "the fallback code in the default set";
    EXPECT_EQ(engine_play(0x20, 1), 0);
    EXPECT_EQ(buffer_bytes(clip_slot(0x20, 1).buffers[0]), 2 * (200 + FALLBACK_CODE));
    EXPECT_EQ(engine_play(0x20, 0), 0);
    EXPECT_EQ(engine_play(0x22, 0), 0);

    // The slot for 1e-0 already holds the default set's clip, so the new file is noticed only
    // after the flush.
    write_clip(dir, FALLBACK_CODE, 0, 400);
    {
        std::lock_guard hold(engine_lock);
        clips_flush();
    }
    EXPECT_EQ(engine_play(0x1e, 0), 0);
    EXPECT_EQ(buffer_bytes(clip_slot(0x1e, 0).buffers[0]), 2 * (400 + FALLBACK_CODE))
        << "the clip directory's fallback clip comes before the default set";

    // The press slot of 1e has not been played since the flush, so this play makes a new search,
    // now without a clip directory.
    Options.clip_dir = nullptr;
    EXPECT_EQ(engine_play(0x1e, 1), 0);
    EXPECT_EQ(buffer_bytes(clip_slot(0x1e, 1).buffers[0]), 2 * (100 + 0x1e))
        << "no clip directory is not the default set";
    EXPECT_EQ(stderr_capture_end(), "");
}

TEST_F(PlayWithDefaultSet, DefaultSetIsSearchedOnceWhenItIsTheClipDirectory)
{
    // A file that opens but does not decode: each search of the default set
    // for code 1e opens it once.
    write_bytes(std::string(DEFAULT_CLIP_DIR) + "/1e-1.flac", std::vector<unsigned char>(64, 7));
    std::string same_name = DEFAULT_CLIP_DIR; // equal as a string, not as a pointer
    Options.clip_dir = same_name.c_str();
    // Without IN_NONBLOCK the read loop below would wait for ever once the queue is empty; with
    // it, read returns -1 and the loop ends.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Closes are watched too: inotify merges an event with an identical
    // one still unread before it.
    inotify_add_watch(watch, DEFAULT_CLIP_DIR, IN_OPEN | IN_CLOSE_NOWRITE);
    EXPECT_EQ(engine_play(0x1e, 1), -1);
    int opens = 0;
    // The buffer is read through inotify_event pointers, so it needs that type's alignment.
    alignas(struct inotify_event) char events[4096];
    ssize_t length;
    while ((length = read(watch, events, sizeof events)) > 0) {
        for (char *at = events; at < events + length;) {
            const struct inotify_event *event = (const struct inotify_event *)at;
            opens += (event->mask & IN_OPEN) != 0;
            // Each event is followed by len bytes that hold the file name and its padding, so the
            // step to the next one varies.
            at += sizeof *event + event->len;
        }
    }
    close(watch);
    EXPECT_EQ(opens, 1);
}
