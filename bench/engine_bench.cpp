// In-process benchmarks of the play path against real OpenAL Soft on its
// null backend: steady-state plays, the capture callback, first plays that
// search and decode, and flushing a fully loaded clip store.
#include "bench_support.h"
#include "malloc_count.h"
#include "record_free_stub.h"

#include "capture/record.h"
#include "engine/audio.h"
#include "engine/clips.h"
#include "engine/play.h"
#include "frame/options.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

// The two constants name one key and must change together: 0x1e is 30, and X keycodes sit 8
// higher. The file names in make_fixtures spell the same code as "1e".
constexpr int CODE_A = 0x1e;   // 'a', X keycode 38
constexpr int KEYCODE_A = 38;

// Options.clip_dir points into these strings, so they must not be reassigned once the engine has
// started.
static std::string set_dir, single_dir, variants_dir, empty_dir;

static void use_clip_dir(const std::string &dir)
{
    // One hold of the lock covers both steps, so no clip of the old directory can be loaded
    // between the flush and the switch.
    std::lock_guard hold(engine_lock);
    clips_flush();
    Options.clip_dir = dir.c_str();
}

// Call it after the timing loop, with counts taken just before the loop. The differences are
// divided by the iterations, so 500 allocations over 1000 plays show as 0.5.
static void report_allocations(benchmark::State &state, unsigned long thread_before,
                               unsigned long process_before)
{
    double plays = (double)state.iterations();
    state.counters["allocs/play"] = (double)(malloc_count_thread() - thread_before) / plays;
    state.counters["process_allocs/play"] =
        (double)(malloc_count_process() - process_before) / plays;
}

static void BM_play_steady(benchmark::State &state)
{
    use_clip_dir(set_dir);
    engine_play(CODE_A, 1); // loads the slot
    // Read after the loading play, so the allocations of that first search and decode stay out of
    // the figures.
    unsigned long thread_before = malloc_count_thread();
    unsigned long process_before = malloc_count_process();
    for (auto _ : state)
        benchmark::DoNotOptimize(engine_play(CODE_A, 1));
    report_allocations(state, thread_before, process_before);
}
BENCHMARK(BM_play_steady);

static void BM_capture_record_to_play(benchmark::State &state)
{
    use_clip_dir(set_dir);
    engine_play(CODE_A, 1);
    unsigned char event[32];
    unsigned long frees_before = record_free_calls;
    unsigned long thread_before = malloc_count_thread();
    unsigned long process_before = malloc_count_process();
    for (auto _ : state) {
        // The record is rebuilt in the same event buffer on each pass, and the building is part of
        // the measured time.
        XRecordInterceptData record = key_press_record(event, KEYCODE_A);
        capture_on_record(nullptr, &record);
    }
    report_allocations(state, thread_before, process_before);
    state.counters["frees/record"] =
        (double)(record_free_calls - frees_before) / (double)state.iterations();
}
BENCHMARK(BM_capture_record_to_play);

// The flush that makes every iteration a first play is left out of the
// timing with PauseTiming (which itself costs well under a microsecond).
static void first_play(benchmark::State &state, const std::string &dir)
{
    use_clip_dir(dir);
    for (auto _ : state) {
        state.PauseTiming();
        // Takes and releases engine_lock itself, so the lock is free again before engine_play
        // runs.
        engine_flush();
        state.ResumeTiming();
        benchmark::DoNotOptimize(engine_play(CODE_A, 1));
    }
}

static void BM_first_play_single_flac(benchmark::State &state)
{
    // The directory holds one file, 1e-1.flac, so each timed play finds and decodes a single 0.18
    // s clip.
    first_play(state, single_dir);
}
BENCHMARK(BM_first_play_single_flac);

static void BM_first_play_8_variants(benchmark::State &state)
{
    // Here the directory holds MAX_VARIANTS numbered files for the same key and state, and no
    // unnumbered one.
    first_play(state, variants_dir);
}
BENCHMARK(BM_first_play_8_variants);

// Every extension of the single name and of variant 0 is tried; the
// "No clip" message that follows goes to /dev/null meanwhile.
static void BM_first_play_no_files(benchmark::State &state)
{
    fflush(stderr);
    // Keeps the real stderr open under another descriptor so that it can be put back. The
    // redirection covers the whole process while the benchmark runs.
    int saved = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    first_play(state, empty_dir);
    // Anything still buffered must go out before descriptor 2 is restored, or it would land on the
    // real stderr.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(null);
}
BENCHMARK(BM_first_play_no_files);

static int load_whole_set()
{
    static int codes[CODE_LIMIT];
    // The directory is listed on the first call only, and later calls reuse the codes. Loading
    // itself reads from Options.clip_dir, so callers switch to set_dir with use_clip_dir first.
    static int count = set_codes(set_dir, codes, CODE_LIMIT);
    int buffers = 0;
    std::lock_guard hold(engine_lock);
    for (int i = 0; i < count; i++)
        for (int state = 0; state < 2; state++) {
            ClipEntry *slot = &clip_slot(codes[i], state);
            // Set by hand, because the slot is filled here directly and not through engine_play.
            slot->tried = 1;
            buffers += clip_load(slot, Options.clip_dir, codes[i], state);
        }
    return buffers;
}

static void BM_flush_whole_set(benchmark::State &state)
{
    use_clip_dir(set_dir);
    int buffers = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Assigned, not added up: the counter reports the buffers of one full load, not the sum
        // over all iterations.
        buffers = load_whole_set();
        state.ResumeTiming();
        engine_flush();
    }
    state.counters["buffers"] = buffers;
}
// The library would otherwise choose the count from timed work alone, while each iteration also
// pays for an untimed load of the whole set.
BENCHMARK(BM_flush_whole_set)->Unit(benchmark::kMicrosecond)->Iterations(20);

static void BM_load_whole_set(benchmark::State &state)
{
    use_clip_dir(set_dir);
    int buffers = 0;
    for (auto _ : state) {
        // The store is empty at this point in each pass: use_clip_dir flushed it before the first,
        // and the untimed flush below does so for the next.
        buffers = load_whole_set();
        state.PauseTiming();
        engine_flush();
        state.ResumeTiming();
    }
    state.counters["buffers"] = buffers;
}
BENCHMARK(BM_load_whole_set)->Unit(benchmark::kMillisecond)->Iterations(10);

static bool make_fixtures()
{
    set_dir = default_set_dir();
    single_dir = bench_temp_dir("cq-bench-single");
    variants_dir = bench_temp_dir("cq-bench-variants");
    empty_dir = bench_temp_dir("cq-bench-empty");
    if (set_dir.empty() || single_dir.empty() || variants_dir.empty() || empty_dir.empty())
        return false;
    if (!write_clip(single_dir + "/1e-1.flac", 0.18, 0.5, 1))
        return false;
    for (int variant = 0; variant < MAX_VARIANTS; variant++) {
        std::string name = variants_dir + "/1e-1-" + std::to_string(variant) + ".flac";
        // Each variant has its own seed, so the files hold different noise of equal length.
        if (!write_clip(name, 0.18, 0.5, 10 + variant))
            return false;
    }
    return true;
}

int main(int argc, char **argv)
{
    // The fixtures come first, since the engine starts on set_dir, which is still empty until they
    // are made.
    if (!make_fixtures() || !engine_start_null(set_dir)) {
        fprintf(stderr, "cq_bench: cannot set up fixtures or open the null device\n");
        return 1;
    }
    // Puts the directory in the report, because default_set_dir may pick different sets and their
    // figures are not comparable.
    benchmark::AddCustomContext("clip_set", set_dir);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    engine_stop();
    return 0;
}
