// How long clatterquill-record takes to cut a session, and how much memory
// it holds meanwhile: a 2-minute session made here (48 kHz, some 3 strokes
// a second of decaying bursts over noise at -50 dBFS, each event's sound
// 35 ms after it, give or take 3, with a drift of 0.05 % between the
// clocks), cut as the program cuts it (to floats, high-pass, onsets, offset
// search, cutter, variants) and then written as a set to tmpfs. Each run is
// a child process, so that its peak resident memory is the cut's alone.
//   cq_record_bench [--runs N] [--seconds S]
#include "record/session.h"
#include "record/writer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Letters, Space and Enter, as typing gives them.
constexpr int CODES[] = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30, 31, 32, 33, 34, 35, 36,
                         37, 38, 44, 45, 46, 47, 48, 49, 50, 57, 57, 57, 28};

static void session_make(RecordSession *session, double seconds)
{
    std::mt19937 random(1);
    std::uniform_real_distribution<double> noise(-1, 1), gap(0.12, 0.3), hold(0.06, 0.1),
        jitter(-0.003, 0.003);
    // Made as 16-bit samples straight away, as the microphone gives them:
    // the child's memory before the cut is the recording's alone.
    std::vector<short> &audio = session->samples;
    audio.resize((size_t)(seconds * CAPTURE_RATE));
    for (short &s : audio)
        s = (short)std::lround(0.0055 * 32767 * noise(random)); // -50 dBFS RMS
    auto strike = [&](double at, double peak) {
        size_t first = (size_t)(at * CAPTURE_RATE);
        for (size_t i = first; i < audio.size() && i < first + CAPTURE_RATE / 10; i++) {
            double burst = peak * std::exp(-(double)(i - first) / (0.006 * CAPTURE_RATE)) *
                           noise(random);
            audio[i] = (short)std::clamp(audio[i] + burst * 32767, -32768.0, 32767.0);
        }
    };
    for (double t = 0.5; t < seconds - 1; t += gap(random)) {
        int code = CODES[random() % (sizeof CODES / sizeof CODES[0])];
        double held = hold(random);
        for (int state : {1, 0}) {
            double event = t + (state ? 0 : held);
            session->events.push_back({code, state, 5000 + event * 1.0005});
            strike(event + 0.035 + jitter(random), state ? 0.4 : 0.2);
        }
        t += held;
    }
    session->microphone.name = "bench";
}

struct Run {
    double cut_ms, write_ms;
    long peak_kib, before_kib;
    size_t events, strikes;
};

static long rss_kib()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

static double since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// In the child: make the session, then cut and write it; the figures go
// back through the pipe.
static void run_child(int out, double seconds, const std::string &target, bool out_notes)
{
    RecordSession *session = new RecordSession{};
    session_make(session, seconds);
    Run run = {0, 0, 0, rss_kib(), session->events.size(), 0};
    auto start = std::chrono::steady_clock::now();
    SessionCut cut;
    std::string error;
    if (!session_cut(session, &cut, &error)) {
        fprintf(stderr, "cut: %s\n", error.c_str());
        _exit(1);
    }
    run.cut_ms = since(start);
    run.strikes = cut.strikes.size();
    if (out_notes)
        for (const std::string &note : cut.notes)
            fprintf(stderr, "%s\n", note.c_str());
    start = std::chrono::steady_clock::now();
    RecordedSet set = {target, "Bench", "", false, false};
    std::vector<std::string> lines;
    if (!recorded_set_write(cut.audio.data(), CAPTURE_RATE, cut.strikes, cut.borrowed, set,
                            &lines, &error)) {
        fprintf(stderr, "write: %s\n", error.c_str());
        _exit(1);
    }
    run.write_ms = since(start);
    run.peak_kib = rss_kib();
    if (write(out, &run, sizeof run) != sizeof run)
        _exit(1);
    _exit(0);
}

int main(int argc, char **argv)
{
    int runs = 5;
    double seconds = 120;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--runs") == 0)
            runs = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--seconds") == 0)
            seconds = atof(argv[i + 1]);
    }
    std::vector<Run> done;
    for (int r = 0; r < runs; r++) {
        std::string target = "/dev/shm/cq-record-bench-" + std::to_string(getpid());
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0)
            return 1;
        pid_t child = fork();
        if (child == 0) {
            close(pipe_ends[0]);
            run_child(pipe_ends[1], seconds, target, r == 0);
        }
        close(pipe_ends[1]);
        Run run;
        bool got = read(pipe_ends[0], &run, sizeof run) == sizeof run;
        close(pipe_ends[0]);
        int status;
        waitpid(child, &status, 0);
        std::string remove = "rm -rf '" + target + "'";
        if (system(remove.c_str()) != 0 || !got)
            return 1;
        done.push_back(run);
    }
    std::vector<double> cuts, writes;
    long peak = 0, before = 0;
    for (const Run &run : done) {
        cuts.push_back(run.cut_ms);
        writes.push_back(run.write_ms);
        peak = std::max(peak, run.peak_kib);
        before = std::max(before, run.before_kib);
    }
    std::sort(cuts.begin(), cuts.end());
    std::sort(writes.begin(), writes.end());
    printf("%.0f s session, %zu key events, %zu strikes kept, %d runs\n", seconds,
           done[0].events, done[0].strikes, runs);
    printf("cut:   median %.1f ms, max %.1f ms\n", cuts[cuts.size() / 2], cuts.back());
    printf("write: median %.1f ms, max %.1f ms (tmpfs)\n", writes[writes.size() / 2], writes.back());
    printf("peak RSS %.1f MiB, %.1f MiB of it before the cut (the recording as captured)\n",
           peak / 1024.0, before / 1024.0);
    return 0;
}
