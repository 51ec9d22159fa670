// End-to-end measurements of the real program on a private Xvfb.
//
//   cq_latency latency [options]    key press (XTest) -> first audio in the FIFO
//   cq_latency resources [options]  resident memory and CPU use
//   cq_latency startup [options]    start -> recording enabled
//   cq_latency sink [options]       key press -> the tone reaching a sound
//                                   server's sink; lost and broken tones
//   cq_latency resume [options]     alcDeviceResumeSOFT + play -> the sink
//
// Options: --program PATH (default: the built program), --period FRAMES and
// --periods N (written into the OpenAL configuration; left out when not
// given, so that an alsoft.conf beside the program applies), --presses N,
// --spacing MS, --burst N (presses per burst; 0 spaces every press),
// --burst-gap MS, --clips DIR, --idle S, --typing S, --csv PATH (each press's
// figures), --driver NAME (resources and start-up: null by default, pulse to
// play through a sound server), --stderr PATH (keeps the program's output),
// --arg ARG (one more argument for the program, for instance --preferences
// for the tray build; repeatable), --beside COMMAND (a shell command run on
// the same display while latency, CPU and memory are measured: a tray host,
// or a loop that moves the window's controls).
// Sink and resume only: --server pulse|pipewire (how the sink's monitor is
// recorded), --driver NAME (OpenAL backend, pulse by default; "default"
// leaves it to OpenAL and to an alsoft.conf beside the program), --alsa-device
// NAME, --rt-prio N, --frequency HZ, --tone-ms MS, --warmup N (presses left
// out of the figures, 10 by default), --settle S (sink: seconds between the
// last tone and the idle CPU measure), --monitor-latency FRAMES (PipeWire:
// the graph cycle that the sink's recording asks for, which the graph keeps
// while the program's stream is paused), --monitor-passive 1 (PipeWire: the
// recording keeps no graph running, as where nothing else plays), --watch
// PID,PID (server processes whose idle CPU is reported), --no-rt 1 (the program runs
// without CAP_SYS_NICE, so that none of its threads can be real-time). By
// default it runs as root: OpenAL Soft's mixer thread stays at normal
// priority unless rt-prio asks for more (which a desktop user's limits
// refuse), and PipeWire's ALSA plugin makes its own thread real-time, as
// rtkit allows it on a desktop.
//
// Latency: OpenAL Soft's wave writer renders in real time into a FIFO, its
// stream made unbuffered by an LD_PRELOAD shim; a thread reads the FIFO and
// timestamps every block as it arrives. The program runs with -v, and a
// second thread timestamps its "scancode" lines, written on entry to
// engine_play, to split the figure into the X server's share and the rest.
#include "bench_support.h"
#include "sink_capture.h"
#include "support/xserver.h"

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <linux/capability.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

struct Settings {
    const char *mode = "latency";
    std::string program = CLATTERQUILL_BINARY;
    int period = 0, periods = 0;
    int presses = 200, warmup = 10;
    double spacing_ms = 150, burst_gap_ms = 20;
    int burst = 0;
    std::string clips;
    double idle_s = 30, typing_s = 10;
    double settle_s = 0; // sink: from the last tone to the idle CPU measure
    std::string csv;
    std::string driver = "null"; // resources and start-up: null, or pulse to watch for underruns
    std::string stderr_copy;     // where to keep the program's standard error
    std::vector<std::string> extra_args; // --arg, after the program's own
    std::string beside;                  // --beside
    // sink and resume
    std::string server = "pulse"; // how the sink's monitor is recorded
    int monitor_latency = 0;      // PipeWire: the graph cycle its recording asks for
    bool monitor_passive = false; // PipeWire: its recording keeps no graph running
    std::string alsa_device;
    int rt_prio = -1, frequency = 0;
    double tone_ms = 100;
    std::string watch; // server pids, comma-separated
    bool no_rt = false;
    bool driver_given = false;
};

static Settings settings;

// Injects the event and syncs at once (which also drops the events the
// window received); returns the CLOCK_MONOTONIC time taken just before the
// request was made.
static double inject_key(XServer &x, int keycode, bool press)
{
    double at = bench_now();
    xserver_key(x, keycode, press);
    xserver_sync(x);
    return at;
}

static void inject_button(XServer &x, int button, bool press)
{
    xserver_button(x, button, press);
    xserver_sync(x);
}

// ---- the program as a child, its standard error read line by line ----

struct Child {
    pid_t pid = -1;
    int err_fd = -1;
    std::thread reader;
    std::mutex lock;
    std::vector<double> scancode_times;
    std::string err_text;
};

static void read_stderr(Child *child)
{
    std::string line;
    char chunk[4096];
    for (;;) {
        ssize_t got = read(child->err_fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        double at = bench_now();
        std::lock_guard hold(child->lock);
        for (ssize_t i = 0; i < got; i++) {
            if (chunk[i] != '\n') {
                line += chunk[i];
                continue;
            }
            if (line.compare(0, 9, "scancode ") == 0)
                child->scancode_times.push_back(at);
            if (child->err_text.size() < 65536)
                child->err_text += line + "\n";
            line.clear();
        }
    }
}

static bool child_start(Child &child, const std::vector<std::string> &args,
                        const std::vector<std::string> &env)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    child.pid = fork();
    if (child.pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        // Without CAP_SYS_NICE (and with root's RLIMIT_RTPRIO of 0) no
        // thread of the program can become real-time: a user's program
        // where no rtkit hands PipeWire's client threads real-time priority.
        if (strcmp(settings.mode, "sink") == 0 && settings.no_rt)
            prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
        for (const std::string &change : env) {
            size_t equals = change.find('=');
            setenv(change.substr(0, equals).c_str(), change.c_str() + equals + 1, 1);
        }
        std::vector<char *> argv;
        for (const std::string &arg : args)
            argv.push_back((char *)arg.c_str());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    child.err_fd = fds[0];
    child.reader = std::thread(read_stderr, &child);
    return child.pid > 0;
}

// Ends the program (it has no signal handlers) and waits for it; then its
// standard error reaches end of file.
static void child_stop(Child &child)
{
    if (child.pid > 0) {
        kill(child.pid, SIGTERM);
        int status;
        double deadline = bench_now() + 5;
        while (waitpid(child.pid, &status, WNOHANG) == 0 && bench_now() < deadline)
            usleep(5000);
        if (waitpid(child.pid, &status, WNOHANG) == 0) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
        }
        child.pid = -1;
    }
    if (child.reader.joinable())
        child.reader.join();
    if (child.err_fd >= 0)
        close(child.err_fd);
    child.err_fd = -1;
    if (!settings.stderr_copy.empty()) {
        FILE *copy = fopen(settings.stderr_copy.c_str(), "a");
        if (copy) {
            fputs(child.err_text.c_str(), copy);
            fclose(copy);
        }
    }
}

static size_t scancode_count(Child &child)
{
    std::lock_guard hold(child.lock);
    return child.scancode_times.size();
}

// Waits until the program has written count scancode lines.
static bool wait_scancodes(Child &child, size_t count, double timeout)
{
    double deadline = bench_now() + timeout;
    while (scancode_count(child) < count) {
        if (bench_now() > deadline)
            return false;
        usleep(1000);
    }
    return true;
}

// Taps the key until the program records, then lets it settle for settle_s;
// returns the scancode lines written so far (two per tap, but the first
// line recorded may be a release), 0 when it did not record.
static size_t tap_until_recording(XServer &x, Child &child, int keycode, double settle_s)
{
    bool recording = false;
    for (double deadline = bench_now() + 15; !recording && bench_now() < deadline;) {
        inject_key(x, keycode, true);
        inject_key(x, keycode, false);
        recording = wait_scancodes(child, 2, 0.1);
    }
    usleep((useconds_t)(settle_s * 1e6));
    return recording ? scancode_count(child) : 0;
}

// ---- the FIFO that the wave writer renders into ----

struct Arrival {
    size_t end;  // bytes received so far, after this block
    double time; // when the block arrived
};

struct FifoReader {
    std::string path;
    std::thread thread;
    std::vector<unsigned char> bytes;
    std::vector<Arrival> arrivals;
    std::atomic<bool> opened{false};
};

static void read_fifo(FifoReader *fifo)
{
    int fd = open(fifo->path.c_str(), O_RDONLY); // waits for the writer
    if (fd < 0)
        return;
    fifo->opened = true;
    std::vector<unsigned char> chunk(1 << 16);
    for (;;) {
        ssize_t got = read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; // the writer has closed: the program has ended
        double at = bench_now();
        fifo->bytes.insert(fifo->bytes.end(), chunk.begin(), chunk.begin() + got);
        fifo->arrivals.push_back({fifo->bytes.size(), at});
    }
    close(fd);
}

static void fifo_finish(FifoReader &fifo)
{
    if (!fifo.opened) {
        // The program never opened it: release the reader's open.
        int fd = open(fifo.path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
    }
    if (fifo.thread.joinable())
        fifo.thread.join();
}

// ---- finding each press's first audio in the rendered stream ----

struct Pulse {
    double time;   // arrival of the block holding its first non-silent frame
    double peak;
};

static uint32_t little(const unsigned char *p, int bytes)
{
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; i--)
        value = value << 8 | p[i];
    return value;
}

static std::vector<Pulse> find_pulses(const FifoReader &fifo, int *period_frames_seen)
{
    std::vector<Pulse> pulses;
    const std::vector<unsigned char> &b = fifo.bytes;
    size_t at = 12, data = 0;
    int channels = 0, bits = 0, format = 0, rate = 0;
    while (at + 8 <= b.size()) {
        uint32_t length = little(&b[at + 4], 4);
        if (memcmp(&b[at], "fmt ", 4) == 0) {
            format = (int)little(&b[at + 8], 2);
            channels = (int)little(&b[at + 10], 2);
            rate = (int)little(&b[at + 12], 4);
            bits = (int)little(&b[at + 22], 2);
            if (format == 0xfffe)
                format = (int)little(&b[at + 32], 2);
        } else if (memcmp(&b[at], "data", 4) == 0) {
            data = at + 8;
            break;
        }
        at += 8 + length + (length & 1);
    }
    if (!data || !channels || (bits != 16 && bits != 32))
        return pulses;
    size_t frame_bytes = (size_t)channels * bits / 8;
    const double threshold = 1.0 / 256;
    const size_t gap = (size_t)(rate * 0.003); // silence that separates pulses
    size_t quiet = gap, arrival = 0;
    size_t frames = (b.size() - data) / frame_bytes;
    *period_frames_seen = 0;
    for (size_t f = 0; f < frames; f++) {
        const unsigned char *frame = &b[data + f * frame_bytes];
        double level = 0;
        for (int c = 0; c < channels; c++) {
            double s;
            if (bits == 16)
                s = (int16_t)little(frame + 2 * c, 2) / 32768.0;
            else if (format == 3) {
                float value;
                memcpy(&value, frame + 4 * c, sizeof value);
                s = value;
            } else
                s = (int32_t)little(frame + 4 * c, 4) / 2147483648.0;
            level = std::max(level, std::fabs(s));
        }
        if (level <= threshold) {
            quiet++;
            continue;
        }
        if (quiet >= gap) {
            size_t last_byte = data + (f + 1) * frame_bytes;
            while (arrival < fifo.arrivals.size() && fifo.arrivals[arrival].end < last_byte)
                arrival++;
            if (arrival == fifo.arrivals.size())
                break;
            pulses.push_back({fifo.arrivals[arrival].time, level});
        } else if (!pulses.empty()) {
            pulses.back().peak = std::max(pulses.back().peak, level);
        }
        quiet = 0;
    }
    if (fifo.arrivals.size() > 1)
        *period_frames_seen = (int)((fifo.arrivals[fifo.arrivals.size() / 2].end -
                                     fifo.arrivals[fifo.arrivals.size() / 2 - 1].end) /
                                    frame_bytes);
    return pulses;
}

// Presses that start in the same mix period sound as one pulse of the
// summed level: a pulse stands for round(peak / one press's peak) presses.
static std::vector<double> match_presses(const std::vector<Pulse> &pulses,
                                         const std::vector<double> &pressed, int calibration)
{
    std::vector<double> heard(pressed.size(), -1);
    std::vector<double> peaks;
    for (int i = 1; i < calibration && i < (int)pulses.size(); i++)
        peaks.push_back(pulses[i].peak);
    if (peaks.empty())
        return heard;
    std::sort(peaks.begin(), peaks.end());
    double unit = peaks[peaks.size() / 2];
    size_t press = 0;
    for (const Pulse &pulse : pulses) {
        long count = std::max(1L, std::lround(pulse.peak / unit));
        for (long i = 0; i < count && press < pressed.size(); i++, press++)
            heard[press] = pulse.time;
    }
    return heard;
}

static void print_figures(const char *what, const std::vector<double> &ms)
{
    Figures f = figures(ms);
    printf("  %-28s median %6.2f  p95 %6.2f  p99 %6.2f  max %6.2f ms  (n=%zu)\n", what, f.median,
           f.p95, f.p99, f.max, ms.size());
}

static std::string openal_config(const std::string &dir, const std::string &wave_file)
{
    std::string text = "[general]\n";
    std::string driver = wave_file.empty() ? settings.driver : std::string("wave");
    if (driver != "default")
        text += "drivers = " + driver + "\n";
    if (settings.period)
        text += "period_size = " + std::to_string(settings.period) + "\n";
    if (settings.periods)
        text += "periods = " + std::to_string(settings.periods) + "\n";
    if (settings.rt_prio >= 0)
        text += "rt-prio = " + std::to_string(settings.rt_prio) + "\n";
    if (settings.frequency)
        text += "frequency = " + std::to_string(settings.frequency) + "\n";
    if (!settings.alsa_device.empty())
        text += "[alsa]\ndevice = " + settings.alsa_device + "\n";
    if (!wave_file.empty())
        text += "[wave]\nfile = " + wave_file + "\n";
    std::string path = dir + "/alsoft.conf";
    FILE *file = fopen(path.c_str(), "w");
    if (file) {
        fputs(text.c_str(), file);
        fclose(file);
    }
    return path;
}

static std::string describe_period()
{
    if (!settings.period)
        return "unset";
    return std::to_string(settings.period) + "x" +
           (settings.periods ? std::to_string(settings.periods) : std::string("default"));
}

// The program's arguments, with those of --arg after them.
static std::vector<std::string> program_args(std::vector<std::string> args)
{
    args.insert(args.end(), settings.extra_args.begin(), settings.extra_args.end());
    return args;
}

// The --beside command, in a process group of its own; -1 without one.
static pid_t beside_start(const XServer &x)
{
    if (settings.beside.empty())
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        setenv("DISPLAY", x.display_name.c_str(), 1);
        execl("/bin/sh", "sh", "-c", settings.beside.c_str(), (char *)nullptr);
        _exit(127);
    }
    return pid;
}

static void beside_stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// ---- latency ----

static void sleep_until(double when)
{
    double wait = when - bench_now();
    if (wait > 0)
        usleep((useconds_t)(wait * 1e6));
}

static int run_latency()
{
    const int keycode = 38; // code 0x1e
    std::string dir = bench_temp_dir("cq-latency");
    std::string clips = dir + "/clips";
    mkdir(clips.c_str(), 0755);
    // A 5 ms burst, full level on its first sample; releases have no clip,
    // so the stream is silent between presses.
    if (!write_clip(clips + "/1e-1.flac", 0.005, 0.25, 7))
        return 1;
    FifoReader fifo;
    fifo.path = dir + "/out.wav";
    if (mkfifo(fifo.path.c_str(), 0600) != 0)
        return 1;
    std::string conf = openal_config(dir, fifo.path);

    XServer x;
    if (!xserver_start(x, 15)) {
        fprintf(stderr, "cq_latency: Xvfb did not start\n");
        return 1;
    }
    fifo.thread = std::thread(read_fifo, &fifo);
    Child child;
    child_start(child, program_args({settings.program, "-v", "-p", clips}),
                {xserver_display_env(x), "ALSOFT_CONF=" + conf,
                 std::string("LD_PRELOAD=") + CQ_UNBUFFERED_FIFO});

    size_t lines_before = tap_until_recording(x, child, keycode, 0.3);
    if (!lines_before || lines_before % 2) {
        fprintf(stderr, "cq_latency: the program did not record\n%s\n", child.err_text.c_str());
        child_stop(child);
        fifo_finish(fifo);
        xserver_stop(x);
        return 1;
    }

    pid_t beside = beside_start(x);
    int total = settings.warmup + settings.presses;
    std::vector<double> pressed;
    double next = bench_now() + 0.2;
    for (int i = 0; i < total; i++) {
        sleep_until(next);
        pressed.push_back(inject_key(x, keycode, true));
        sleep_until(pressed.back() + 0.004);
        inject_key(x, keycode, false);
        bool in_burst = settings.burst > 0 && i >= settings.warmup &&
                        (i - settings.warmup) % settings.burst != settings.burst - 1;
        next = pressed.back() + (in_burst ? settings.burst_gap_ms : settings.spacing_ms) / 1000.0;
    }
    wait_scancodes(child, lines_before + 2 * (size_t)total, 5);
    usleep(400000); // the last clip reaches the FIFO
    beside_stop(beside);
    child_stop(child);
    fifo_finish(fifo);
    xserver_stop(x);

    int period_seen = 0;
    std::vector<Pulse> pulses = find_pulses(fifo, &period_seen);
    // The taps that waited for the recording made pulses of their own.
    size_t taps = lines_before / 2;
    if (pulses.size() < taps) {
        fprintf(stderr, "cq_latency: no audio from the program\n");
        return 1;
    }
    pulses.erase(pulses.begin(), pulses.begin() + (long)taps);
    std::vector<double> heard = match_presses(pulses, pressed, settings.warmup);

    std::vector<double> total_ms, xserver_ms, after_ms;
    int unmatched = 0, early = 0;
    FILE *csv = settings.csv.empty() ? nullptr : fopen(settings.csv.c_str(), "w");
    if (csv)
        fprintf(csv, "press,total_ms,xserver_ms,after_record_ms\n");
    for (int i = settings.warmup; i < total; i++) {
        size_t line = lines_before + 2 * (size_t)i;
        if (heard[i] < 0 || line >= child.scancode_times.size()) {
            unmatched++;
            continue;
        }
        double entered = child.scancode_times[line];
        if (heard[i] < pressed[i]) {
            early++;
            continue;
        }
        total_ms.push_back((heard[i] - pressed[i]) * 1000);
        xserver_ms.push_back((entered - pressed[i]) * 1000);
        after_ms.push_back((heard[i] - entered) * 1000);
        if (csv)
            fprintf(csv, "%d,%.3f,%.3f,%.3f\n", i - settings.warmup, total_ms.back(),
                    xserver_ms.back(), after_ms.back());
    }
    if (csv)
        fclose(csv);
    printf("latency: period %s, mix blocks of %d frames seen, %s, %d presses "
           "(%d unmatched, %d before their press)\n",
           describe_period().c_str(), period_seen,
           settings.burst ? ("bursts of " + std::to_string(settings.burst) + " at " +
                             std::to_string((int)settings.burst_gap_ms) + " ms")
                                .c_str()
                          : ("every " + std::to_string((int)settings.spacing_ms) + " ms").c_str(),
           settings.presses, unmatched, early);
    print_figures("XTest press -> audio", total_ms);
    print_figures("XTest -> engine_play", xserver_ms);
    print_figures("engine_play -> audio", after_ms);
    return unmatched || early ? 2 : 0;
}

// ---- resources and start-up ----

static void tap_code(XServer &x, int code)
{
    if (code == 0xff) {
        inject_button(x, 1, true);
        inject_button(x, 1, false);
    } else {
        inject_key(x, code + 8, true);
        inject_key(x, code + 8, false);
    }
}

// Types the codes in turn at the given rate for the given time; returns the
// program's CPU use in percent of one core.
static double typing_cpu(XServer &x, pid_t pid, const std::vector<int> &codes, double rate,
                         double seconds)
{
    double start = bench_now(), cpu = cpu_seconds(pid);
    size_t at = 0;
    for (double next = start; next < start + seconds; next += 1.0 / rate) {
        sleep_until(next);
        tap_code(x, codes[at++ % codes.size()]);
    }
    sleep_until(start + seconds);
    return 100 * (cpu_seconds(pid) - cpu) / (bench_now() - start);
}

static int run_resources()
{
    std::string clips = settings.clips.empty() ? default_set_dir() : settings.clips;
    int all[768];
    int count = set_codes(clips, all, 768);
    std::vector<int> codes;
    for (int i = 0; i < count; i++)
        if ((all[i] < 248 || all[i] == 0xff) && all[i] != 0x46) // not the mute key
            codes.push_back(all[i]);
    if (codes.empty()) {
        fprintf(stderr, "cq_latency: no clips in %s\n", clips.c_str());
        return 1;
    }
    std::string dir = bench_temp_dir("cq-resources");
    std::string conf = openal_config(dir, "");
    XServer x;
    if (!xserver_start(x, 15))
        return 1;
    Child child;
    child_start(child, program_args({settings.program, "-p", clips}),
                {xserver_display_env(x), "ALSOFT_CONF=" + conf});
    pid_t beside = beside_start(x);
    usleep(2000000); // well past start-up (see the start-up mode)
    long started = status_kib(child.pid, "VmRSS");
    for (int code : codes)
        tap_code(x, code);
    usleep(1000000);
    long all_loaded = status_kib(child.pid, "VmRSS");
    for (int i = 0; i < 5000; i++)
        tap_code(x, codes[(size_t)i % codes.size()]);
    usleep(1000000);
    long after_burst = status_kib(child.pid, "VmRSS");

    double idle_start = bench_now(), idle_cpu = cpu_seconds(child.pid);
    usleep((useconds_t)(settings.idle_s * 1e6));
    double idle = 100 * (cpu_seconds(child.pid) - idle_cpu) / (bench_now() - idle_start);
    double at10 = typing_cpu(x, child.pid, codes, 10, settings.typing_s);
    double at50 = typing_cpu(x, child.pid, codes, 50, settings.typing_s);
    bool alive = waitpid(child.pid, nullptr, WNOHANG) == 0;
    beside_stop(beside);
    child_stop(child);
    xserver_stop(x);

    printf("resources: period %s, %s backend, %zu codes of %s\n", describe_period().c_str(),
           settings.driver.c_str(), codes.size(), clips.c_str());
    printf("  VmRSS after start-up           %7ld KiB\n", started);
    printf("  VmRSS after every key once     %7ld KiB\n", all_loaded);
    printf("  VmRSS after 10,000 events      %7ld KiB\n", after_burst);
    printf("  CPU idle for %.0f s              %7.2f %% of a core\n", settings.idle_s, idle);
    printf("  CPU typing 10 keys/s (%.0f s)    %7.2f %%\n", settings.typing_s, at10);
    printf("  CPU typing 50 keys/s (%.0f s)    %7.2f %%\n", settings.typing_s, at50);
    if (!alive)
        printf("  the program ended during the run:\n%s\n", child.err_text.c_str());
    return alive ? 0 : 1;
}

static int run_startup()
{
    std::string clips = settings.clips.empty() ? default_set_dir() : settings.clips;
    std::string dir = bench_temp_dir("cq-startup");
    std::string conf = openal_config(dir, "");
    XServer x;
    if (!xserver_start(x, 15))
        return 1;
    std::vector<double> enabled_ms;
    for (int run = 0; run < 10; run++) {
        Child child;
        double start = bench_now();
        child_start(child, {settings.program, "-v", "-p", clips},
                    {xserver_display_env(x), "ALSOFT_CONF=" + conf});
        // Taps every millisecond; the first one recorded bounds the moment
        // the recording was enabled from above, within a millisecond.
        double first = -1;
        for (double deadline = start + 10; bench_now() < deadline;) {
            double tapped = inject_key(x, 38, true);
            inject_key(x, 38, false);
            if (scancode_count(child) > 0) {
                std::lock_guard hold(child.lock);
                first = std::min(tapped, child.scancode_times[0]);
                break;
            }
            usleep(1000);
        }
        child_stop(child);
        if (first > 0)
            enabled_ms.push_back((first - start) * 1000);
    }
    xserver_stop(x);
    printf("startup: period %s, %s backend, %s\n", describe_period().c_str(),
           settings.driver.c_str(), clips.c_str());
    print_figures("start -> recording", enabled_ms);
    return enabled_ms.size() == 10 ? 0 : 1;
}

// ---- at the sound server's sink ----

struct Tone {
    double onset;       // when the block holding its first frame reached the sink
    size_t first, last; // frames
    int gaps;           // silences inside it: the server or the mixer ran dry
    size_t gap_at, gap_frames; // the longest of them: where it began in the tone, how long
};

// Tones are at least 30 ms apart; a silence of half a millisecond or more
// inside one is a gap.
static std::vector<Tone> find_tones(SinkCapture &capture)
{
    std::lock_guard hold(capture.lock);
    const std::vector<short> &s = capture.samples;
    const int threshold = 128; // 1/256 of full scale
    const size_t gap = 24, apart = 1440;
    std::vector<Tone> tones;
    size_t quiet = apart, block = 0;
    for (size_t f = 0; f < s.size() / 2; f++) {
        if (std::abs(s[2 * f]) <= threshold && std::abs(s[2 * f + 1]) <= threshold) {
            quiet++;
            continue;
        }
        if (quiet >= apart) {
            while (block < capture.blocks.size() && capture.blocks[block].end <= f)
                block++;
            if (block == capture.blocks.size())
                break;
            tones.push_back({capture.blocks[block].time, f, f, 0, 0, 0});
        } else if (quiet >= gap) {
            Tone &tone = tones.back();
            tone.gaps++;
            if (quiet > tone.gap_frames) {
                tone.gap_frames = quiet;
                tone.gap_at = f - quiet - tone.first;
            }
        }
        tones.back().last = f;
        quiet = 0;
    }
    return tones;
}

struct ToneMatch {
    std::vector<double> onset; // per start, -1 when no tone came
    int lost = 0, broken = 0, extra = 0;
    // Which start lost or broke its tone and how, or had it stamped before it.
    std::vector<std::pair<size_t, std::string>> faults;
};

// What broke a tone: a gap (where, how long), or its end cut short.
static std::string tone_fault(const Tone &tone, size_t full)
{
    char text[128];
    if (tone.gaps)
        snprintf(text, sizeof text, "%d gap(s), the longest %.2f ms at %.2f ms into the tone",
                 tone.gaps, tone.gap_frames / 48.0, tone.gap_at / 48.0);
    else
        snprintf(text, sizeof text, "cut: %.2f ms of %.0f", (tone.last - tone.first) / 48.0,
                 (full + 48) / 48.0);
    return text;
}

// Each start owns the first tone that reached the sink after it and before
// the next start (or within limit seconds, for the last). A tone with a gap,
// or shorter than the clip, is broken; tones that no start owns are extra.
// PipeWire's recording is stamped one graph cycle before it arrives, which
// it does a cycle after the sink took it, mostly: now and then a whole tone
// came stamped before its press, so a tone may come up to a cycle (early_s)
// before its start.
static ToneMatch match_tones(const std::vector<Tone> &tones, const std::vector<double> &starts,
                             double limit, double early_s)
{
    ToneMatch m;
    const size_t full = (size_t)(settings.tone_ms * 48 - 48); // a millisecond's slack
    size_t t = 0;
    for (size_t i = 0; i < starts.size(); i++) {
        double until = i + 1 < starts.size() ? starts[i + 1] : starts[i] + limit;
        while (t < tones.size() && tones[t].onset < starts[i] - early_s) {
            char text[96];
            snprintf(text, sizeof text, "an extra tone at the sink %.2f ms before it, %.2f ms long",
                     (starts[i] - tones[t].onset) * 1000, (tones[t].last - tones[t].first) / 48.0);
            m.faults.push_back({i, text});
            m.extra++;
            t++;
        }
        if (t < tones.size() && tones[t].onset < until) {
            m.onset.push_back(tones[t].onset);
            if (tones[t].onset < starts[i]) {
                char text[96];
                snprintf(text, sizeof text, "its tone stamped %.2f ms before it",
                         (starts[i] - tones[t].onset) * 1000);
                m.faults.push_back({i, text});
            }
            if (tones[t].gaps || tones[t].last - tones[t].first < full) {
                m.broken++;
                char late[48];
                snprintf(late, sizeof late, "at the sink %.2f ms after it, ",
                         (tones[t].onset - starts[i]) * 1000);
                m.faults.push_back({i, late + tone_fault(tones[t], full)});
            }
            t++;
        } else {
            m.onset.push_back(-1);
            m.lost++;
            m.faults.push_back({i, "lost"});
        }
    }
    return m;
}

static std::vector<pid_t> watched_pids()
{
    std::vector<pid_t> pids;
    for (const char *at = settings.watch.c_str(); *at;) {
        char *end;
        long pid = strtol(at, &end, 10);
        if (end == at)
            break;
        pids.push_back((pid_t)pid);
        at = *end == ',' ? end + 1 : end;
    }
    return pids;
}

static double watched_cpu_seconds(const std::vector<pid_t> &pids)
{
    double total = 0;
    for (pid_t pid : pids)
        total += cpu_seconds(pid);
    return total;
}

static std::string describe_output()
{
    std::string text = settings.server + " sink, OpenAL " + settings.driver;
    if (!settings.alsa_device.empty())
        text += " on " + settings.alsa_device;
    text += ", period " + describe_period();
    if (settings.rt_prio >= 0)
        text += ", rt-prio " + std::to_string(settings.rt_prio);
    if (settings.frequency)
        text += ", " + std::to_string(settings.frequency) + " Hz";
    return text;
}

// The recording as asked for, with room for seconds of presses (and the
// taps that wait for the recording, and the last tone).
static void capture_prepare(SinkCapture &capture, double seconds)
{
    capture.latency = settings.monitor_latency;
    capture.passive = settings.monitor_passive;
    capture.room_s = seconds + 30;
}

static int run_sink()
{
    const int keycode = 38; // code 0x1e
    std::string dir = bench_temp_dir("cq-sink");
    std::string clips = dir + "/clips";
    mkdir(clips.c_str(), 0755);
    if (!write_tone(clips + "/1e-1.flac", settings.tone_ms / 1000, 0.25))
        return 1;
    std::string conf = openal_config(dir, "");
    SinkCapture capture;
    capture_prepare(capture, (settings.warmup + settings.presses) * settings.spacing_ms / 1000);
    if (!sink_capture_start(capture, settings.server.c_str()))
        return 1;
    XServer x;
    if (!xserver_start(x, 15)) {
        fprintf(stderr, "cq_latency: Xvfb did not start\n");
        sink_capture_stop();
        return 1;
    }
    // With nothing to set, no ALSOFT_CONF: the program as a user starts it.
    bool as_installed = settings.driver == "default" && !settings.period && !settings.periods &&
                        settings.rt_prio < 0 && !settings.frequency && settings.alsa_device.empty();
    std::vector<std::string> env = {xserver_display_env(x)};
    if (!as_installed)
        env.push_back("ALSOFT_CONF=" + conf);
    Child child;
    child_start(child, {settings.program, "-v", "-p", clips}, env);
    // Through PulseAudio the first two seconds or so of a new stream did
    // not reach the sink: the presses wait for that.
    size_t lines_before = tap_until_recording(x, child, keycode, 3);
    if (!lines_before) {
        fprintf(stderr, "cq_latency: the program did not record\n%s\n", child.err_text.c_str());
        child_stop(child);
        sink_capture_stop();
        xserver_stop(x);
        return 1;
    }
    std::vector<double> pressed;
    int total = settings.warmup + settings.presses;
    double next = bench_now() + 0.2;
    for (int i = 0; i < total; i++) {
        sleep_until(next);
        pressed.push_back(inject_key(x, keycode, true));
        sleep_until(pressed.back() + 0.004);
        inject_key(x, keycode, false);
        next = pressed.back() + settings.spacing_ms / 1000.0;
    }
    wait_scancodes(child, lines_before + 2 * (size_t)total, 5);
    usleep(500000); // the last tone reaches the sink
    sink_capture_stop(); // the recording would add to the server's idle CPU
    usleep((useconds_t)(settings.settle_s * 1e6));

    std::vector<pid_t> servers = watched_pids();
    double idle_start = bench_now(), program_cpu = cpu_seconds(child.pid);
    double server_cpu = watched_cpu_seconds(servers);
    usleep((useconds_t)(settings.idle_s * 1e6));
    double seconds = bench_now() - idle_start;
    program_cpu = 100 * (cpu_seconds(child.pid) - program_cpu) / seconds;
    server_cpu = 100 * (watched_cpu_seconds(servers) - server_cpu) / seconds;
    bool alive = waitpid(child.pid, nullptr, WNOHANG) == 0;
    child_stop(child);
    xserver_stop(x);

    // Leaves out the taps that waited for the recording.
    std::vector<Tone> tones = find_tones(capture);
    double early_s = (double)capture.quantum / 48000;
    while (!tones.empty() && tones.front().onset < pressed.front() - early_s)
        tones.erase(tones.begin());
    ToneMatch m = match_tones(tones, pressed, settings.spacing_ms / 1000.0, early_s);
    std::vector<double> total_ms, after_ms;
    for (int i = settings.warmup; i < total; i++) {
        size_t line = lines_before + 2 * (size_t)i;
        if (m.onset[i] < 0 || line >= child.scancode_times.size())
            continue;
        total_ms.push_back((m.onset[i] - pressed[i]) * 1000);
        after_ms.push_back((m.onset[i] - child.scancode_times[line]) * 1000);
    }
    printf("sink: %s; %d presses every %d ms of a %d ms tone: %d lost, %d broken, %d extra "
           "tones\n",
           describe_output().c_str(), total, (int)settings.spacing_ms, (int)settings.tone_ms,
           m.lost, m.broken, m.extra);
    if (capture.quantum)
        printf("  graph cycle %d frames\n", capture.quantum);
    for (const auto &[i, fault] : m.faults) {
        size_t line = lines_before + 2 * i;
        double play_ms = line < child.scancode_times.size()
                             ? (child.scancode_times[line] - pressed[i]) * 1000 : -1;
        printf("  press %zu at %.3f s, CLOCK_MONOTONIC %.3f (XTest -> engine_play %.2f ms): %s\n",
               i, pressed[i] - pressed[0], pressed[i], play_ms, fault.c_str());
    }
    print_figures("XTest press -> sink", total_ms);
    print_figures("engine_play -> sink", after_ms);
    if (settings.idle_s > 0)
        printf("  CPU idle for %.0f s from %.1f s after the last tone: program %.2f %%, server "
               "%.2f %% of a core\n",
               settings.idle_s, settings.settle_s + 0.5, program_cpu, server_cpu);
    if (!alive)
        printf("  the program ended during the run:\n%s\n", child.err_text.c_str());
    return alive && !total_ms.empty() ? 0 : 1;
}

// OpenAL in this process: a tone played while the device runs, then the
// device paused for a second, resumed, and the tone played at once; each
// start timed to the tone's arrival at the sink.
static int run_resume()
{
    std::string dir = bench_temp_dir("cq-resume");
    setenv("ALSOFT_CONF", openal_config(dir, "").c_str(), 1);
    SinkCapture capture;
    capture_prepare(capture, settings.presses * 1.6); // two plays and a pause each
    if (!sink_capture_start(capture, settings.server.c_str()))
        return 1;
    ALCdevice *device = alcOpenDevice(nullptr);
    ALCcontext *context = device ? alcCreateContext(device, nullptr) : nullptr;
    if (!context || !alcMakeContextCurrent(context) ||
        !alcIsExtensionPresent(device, "ALC_SOFT_pause_device")) {
        fprintf(stderr, "cq_latency: no OpenAL device that can pause\n");
        sink_capture_stop();
        return 1;
    }
    auto pause = (LPALCDEVICEPAUSESOFT)alcGetProcAddress(device, "alcDevicePauseSOFT");
    auto resume = (LPALCDEVICERESUMESOFT)alcGetProcAddress(device, "alcDeviceResumeSOFT");
    std::vector<short> tone = tone_samples(settings.tone_ms / 1000, 0.25);
    ALuint buffer, source;
    alGenBuffers(1, &buffer);
    alBufferData(buffer, AL_FORMAT_MONO16, tone.data(), (ALsizei)(tone.size() * sizeof(short)),
                 48000);
    alGenSources(1, &source);
    alSourcei(source, AL_BUFFER, buffer);
    usleep(500000);
    const double paused_s = 1.0, settle_s = 0.3;
    std::vector<double> starts, resume_ms;
    for (int i = 0; i < settings.presses; i++) {
        starts.push_back(bench_now());
        alSourcePlay(source);
        usleep((useconds_t)(settle_s * 1e6));
        pause(device);
        usleep((useconds_t)(paused_s * 1e6));
        starts.push_back(bench_now());
        resume(device);
        resume_ms.push_back((bench_now() - starts.back()) * 1000);
        alSourcePlay(source);
        usleep((useconds_t)(settle_s * 1e6));
    }
    alDeleteSources(1, &source);
    alDeleteBuffers(1, &buffer);
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context);
    alcCloseDevice(device);
    sink_capture_stop();

    ToneMatch m = match_tones(find_tones(capture), starts, settle_s,
                              (double)capture.quantum / 48000);
    std::vector<double> steady_ms, resumed_ms;
    for (size_t i = 0; i < starts.size(); i++)
        if (m.onset[i] >= 0)
            (i % 2 ? resumed_ms : steady_ms).push_back((m.onset[i] - starts[i]) * 1000);
    printf("resume: %s; %d plays while running and %d right after a resume from a %.0f s "
           "pause: %d lost, %d broken, %d extra tones\n",
           describe_output().c_str(), settings.presses, settings.presses, paused_s, m.lost,
           m.broken, m.extra);
    print_figures("running: play -> sink", steady_ms);
    print_figures("resumed: resume -> sink", resumed_ms);
    print_figures("alcDeviceResumeSOFT call", resume_ms);
    return steady_ms.empty() || resumed_ms.empty() ? 1 : 0;
}

static bool parse(int argc, char **argv)
{
    if (argc > 1 && argv[1][0] != '-')
        settings.mode = argv[1];
    for (int i = argc > 1 && argv[1][0] != '-' ? 2 : 1; i < argc; i++) {
        std::string name = argv[i];
        if (i + 1 >= argc)
            return false;
        const char *value = argv[++i];
        if (name == "--program")
            settings.program = value;
        else if (name == "--period")
            settings.period = atoi(value);
        else if (name == "--periods")
            settings.periods = atoi(value);
        else if (name == "--presses")
            settings.presses = atoi(value);
        else if (name == "--spacing")
            settings.spacing_ms = atof(value);
        else if (name == "--burst")
            settings.burst = atoi(value);
        else if (name == "--burst-gap")
            settings.burst_gap_ms = atof(value);
        else if (name == "--clips")
            settings.clips = value;
        else if (name == "--idle")
            settings.idle_s = atof(value);
        else if (name == "--settle")
            settings.settle_s = atof(value);
        else if (name == "--warmup")
            settings.warmup = atoi(value);
        else if (name == "--typing")
            settings.typing_s = atof(value);
        else if (name == "--csv")
            settings.csv = value;
        else if (name == "--driver") {
            settings.driver = value;
            settings.driver_given = true;
        } else if (name == "--server")
            settings.server = value;
        else if (name == "--monitor-latency")
            settings.monitor_latency = atoi(value);
        else if (name == "--monitor-passive")
            settings.monitor_passive = atoi(value) != 0;
        else if (name == "--alsa-device")
            settings.alsa_device = value;
        else if (name == "--rt-prio")
            settings.rt_prio = atoi(value);
        else if (name == "--frequency")
            settings.frequency = atoi(value);
        else if (name == "--tone-ms")
            settings.tone_ms = atof(value);
        else if (name == "--watch")
            settings.watch = value;
        else if (name == "--no-rt")
            settings.no_rt = atoi(value) != 0;
        else if (name == "--stderr")
            settings.stderr_copy = value;
        else if (name == "--arg")
            settings.extra_args.push_back(value);
        else if (name == "--beside")
            settings.beside = value;
        else
            return false;
    }
    return true;
}

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (!parse(argc, argv)) {
        fprintf(stderr, "usage: cq_latency [latency|resources|startup] [--OPTION VALUE]...\n");
        return 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (strcmp(settings.mode, "latency") == 0)
        return run_latency();
    if (strcmp(settings.mode, "resources") == 0)
        return run_resources();
    if (strcmp(settings.mode, "startup") == 0)
        return run_startup();
    if (!settings.driver_given)
        settings.driver = "pulse";
    if (strcmp(settings.mode, "sink") == 0)
        return run_sink();
    if (strcmp(settings.mode, "resume") == 0)
        return run_resume();
    fprintf(stderr, "cq_latency: unknown mode %s\n", settings.mode);
    return 1;
}
