// A front end's thread calling every control operation while the capture
// thread plays: no deadlock, no crash, no fatal OpenAL error, and clean under
// ThreadSanitizer.
#include "engine/audio.h"
#include "engine/clips.h"
#include "engine/control.h"
#include "engine/play.h"
#include "frame/options.h"
#include "support/engine_audio.h"
#include "support/fixtures.h"
#include "support/openal_config.h"
#include "support/program.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

// Runs two threads against one engine: one cycles through the control calls for a fixed number of
// rounds, the other plays key codes until those rounds are over. They meet only in the engine and
// in a struct of atomic counters and flags, which the test's own thread polls as a watchdog.
// Clips, options and device are set up before either thread starts, and results are checked after
// both are joined.
constexpr const char WAVE_DEVICE[] = "Wave File Writer";
constexpr int FRONT_END_ROUNDS = 300;
constexpr long MIN_PLAYS = 5000, MAX_PLAYS = 400000;
constexpr double TIME_LIMIT = 60; // seconds, for both threads together

// Codes with a press and a release clip; 0x22 has none, so it borrows when
// fallback is on and finds nothing otherwise.
constexpr int CLIP_CODES[] = {0x1e, 0x1f, 0x20, FALLBACK_CODE};
constexpr int PLAYED_CODES[] = {0x1e, 0x1f, 0x20, FALLBACK_CODE, 0x22, 768};

struct Shared {
    std::atomic<int> rounds{0};
    std::atomic<long> plays{0}, started{0};
    std::atomic<bool> front_end_done{false}, player_done{false}, bad_result{false};
    // Not atomic, like clip_dir below: both are written before the threads start and only read
    // afterwards.
    double deadline = 0;
    std::string clip_dir;
};

// Options keeps a bare pointer into shared.clip_dir, so that string must stay unchanged and
// outlive every later play. The flush and the new pointer share one hold of the lock, so no other
// holder sees one without the other.
static void use_own_clip_dir(const Shared &shared)
{
    std::lock_guard hold(engine_lock);
    clips_flush();
    Options.clip_dir = shared.clip_dir.c_str();
}

// The differing periods make the settings overlap in ever new combinations. Rounds 6, 7 and 8, for
// example, switch to the wave writer, fail on a bogus device and then recover. The gain runs from
// -10 to 119.
static void front_end_round(Shared &shared, int i)
{
    engine_set_mute(i % 7 == 3);
    engine_set_gain(i % 130 - 10);
    engine_set_fallback(i % 5 == 0);
    if (i % 11 == 4)
        engine_set_clip_set("cq-absent-set");
    else if (i % 11 == 5)
        use_own_clip_dir(shared);
    engine_set_hrtf_mode(i % 3);
    if (i % 13 == 6)
        engine_set_device(WAVE_DEVICE);
    if (i % 29 == 7)
        engine_set_device("cq bogus"); // fails and reopens the previous device
    if (i % 37 == 8)
        engine_recover_device();
    ask_every_getter();
}

static void front_end(Shared &shared)
{
    for (int i = 0; i < FRONT_END_ROUNDS && monotonic_seconds() < shared.deadline; i++) {
        front_end_round(shared, i);
        shared.rounds++;
    }
    shared.front_end_done = true;
}

static void player(Shared &shared)
{
    long n = 0;
    // Plays go on past the minimum until the front end is done, so its last rounds still meet a
    // busy engine; the maximum and the deadline bound the loop.
    while (n < MAX_PLAYS && monotonic_seconds() < shared.deadline &&
           (n < MIN_PLAYS || !shared.front_end_done)) {
        int code = PLAYED_CODES[n % std::size(PLAYED_CODES)];
        // The state flips after each full pass over the codes: n = 2 plays 0x20 with state 0, n =
        // 8 plays it with state 1.
        int result = engine_play(code, (int)(n / std::size(PLAYED_CODES)) % 2);
        if (result == 0)
            shared.started++;
        else if (result != -1)
            shared.bad_result = true;
        n++;
    }
    shared.plays = n;
    shared.player_done = true;
}

TEST(ControlThreads, FrontEndAndPlaysMeetWithoutHarm)
{
    std::string dir = make_temp_dir();
    setenv("ALSOFT_LOGLEVEL", "0", 1);
    use_openal_config(write_openal_config(dir, dir + "/out.wav", "stereo-mode = headphones",
                                          "sample-type = int16"));
    Shared shared;
    shared.clip_dir = make_temp_dir("cq-clips");
    for (int code : CLIP_CODES)
        for (int state = 0; state < 2; state++) {
            char name[32];
            snprintf(name, sizeof name, "/%02x-%d.wav", code, state);
            write_sound(shared.clip_dir + name, tone(300 + 100 * state, 0.05));
        }
    Options.clip_dir = shared.clip_dir.c_str();
    Options.device = audio_default_device_name();
    {
        std::lock_guard hold(engine_lock);
        // A failed assertion returns from the test here, while there is no running thread to join.
        ASSERT_EQ(audio_open(Options.device), 0);
    }

    shared.deadline = monotonic_seconds() + TIME_LIMIT;
    double start = monotonic_seconds();
    std::thread capture(player, std::ref(shared));
    std::thread settings(front_end, std::ref(shared));
    // Threads cannot be abandoned: a deadlock ends the process instead.
    while (!(shared.player_done && shared.front_end_done)) {
        // Both loops stop by themselves at the deadline, so 30 seconds more run out only if a call
        // is stuck.
        if (monotonic_seconds() > shared.deadline + 30) {
            fprintf(stderr, "deadlock: %d rounds, player %s\n", shared.rounds.load(),
                    shared.player_done ? "done" : "stuck");
            _exit(1);
        }
        usleep(10000);
    }
    capture.join();
    settings.join();
    printf("  %d front-end rounds, %ld plays (%ld started) in %.2f s\n", shared.rounds.load(),
           shared.plays.load(), shared.started.load(), monotonic_seconds() - start);

    EXPECT_FALSE(shared.bad_result);
    // Also fails when the deadline cut the front end short.
    EXPECT_EQ(shared.rounds, FRONT_END_ROUNDS);
    EXPECT_GE(shared.plays, MIN_PLAYS);
    EXPECT_GT(shared.started, 0);

    // Still a working engine afterwards.
    use_own_clip_dir(shared);
    engine_set_mute(0);
    EXPECT_EQ(engine_set_device(WAVE_DEVICE), 0);
    EXPECT_EQ(engine_device_connected(), 1);
    EXPECT_EQ(engine_play(0x1e, 1), 0);
}
