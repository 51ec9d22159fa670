// The kernel back end measured on a real kernel, inside the input VM
// (tools/bench.sh kernel boots it): a uinput keyboard types, the program
// reads it through libinput, and its -v lines say how long each event took
// from the kernel's timestamp to alSourcePlay.
//
//   cq_kernel_bench [--presses N] [--spacing MS] [--idle S] [--program PATH]
//
// The program takes the events from clatterquill-inputd where
// CLATTERQUILL_INPUTD_SOCKET names a service that serves it
// (bench/inputd_world.sh), else from /dev/input itself; the figures say
// which.
//
// Its CPU use with no input at all for --idle seconds, after start-up and
// again after the typing; its resident memory. OpenAL Soft's null backend plays.
#include "bench_support.h"
#include "support/program.h"
#include "support/uinput.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/input.h>
#include <string>
#include <unistd.h>
#include <vector>

static std::vector<double> event_to_play(const std::string &log)
{
    std::vector<double> delays;
    const std::string mark = "event to play: ";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
        delays.push_back(atof(log.c_str() + at + mark.size()));
    return delays;
}

int main(int argc, char **argv)
{
    int presses = 200, spacing_ms = 50, idle_s = 20;
    std::string program = CLATTERQUILL_BINARY;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--presses")
            presses = atoi(argv[i + 1]);
        else if (option == "--spacing")
            spacing_ms = atoi(argv[i + 1]);
        else if (option == "--idle")
            idle_s = atoi(argv[i + 1]);
        else if (option == "--program")
            program = argv[i + 1];
    }
    UinputDevice keyboard = uinput_make("cq-bench keyboard", UINPUT_KEYBOARD);
    if (keyboard.fd < 0)
        return 1;
    std::string config = bench_null_openal_config();
    if (config.empty())
        return 1;
    ProgramRun run = program_start({program, "-v"}, {"ALSOFT_CONF=" + config, "CLATTERQUILL_INPUT=kernel",
                                                     "CLATTERQUILL_WAV_DIR=" + default_set_dir()});
    if (!wait_for_text(run.err_path, "Reading \"cq-bench keyboard\"", 60)) {
        fprintf(stderr, "the program did not read the keyboard:\n%s", read_file(run.err_path).c_str());
        return 1;
    }
    bool through_service = read_file(run.err_path).find("Input through clatterquill-inputd") !=
                           std::string::npos;
    printf("== events %s\n", through_service ? "through the input service" : "from /dev/input itself");
    sleep_ms(2000);
    printf("memory after start-up: VmRSS %ld kB\n", status_kib(run.pid, "VmRSS"));
    double idle_before = cpu_seconds(run.pid);
    sleep_ms(idle_s * 1000);
    printf("idle after start-up, no input, %d s: CPU %.2f %% of one core\n", idle_s,
           100 * (cpu_seconds(run.pid) - idle_before) / idle_s);
    // Letters of the home row in turn: each key's clips load on its first
    // press, which the figures leave out.
    const int keys[] = {KEY_A, KEY_S, KEY_D, KEY_F, KEY_J, KEY_K, KEY_L};
    for (int key : keys)
        uinput_tap(keyboard, key, 20), sleep_ms(spacing_ms);
    // Loading a key's recordings takes long under emulation: every warm-up
    // event has been played before the measure starts.
    size_t warm = 2 * std::size(keys);
    wait_until([&] { return event_to_play(read_file(run.err_path)).size() >= warm; }, 120, 0.1);
    sleep_ms(500);
    for (int i = 0; i < presses; i++) {
        uinput_tap(keyboard, keys[i % 7], 20);
        sleep_ms(spacing_ms);
    }
    sleep_ms(500);
    std::vector<double> all = event_to_play(read_file(run.err_path));
    std::vector<double> delays(all.begin() + (long)std::min(warm, all.size()), all.end());
    Figures f = figures(delays);
    printf("kernel event -> alSourcePlay, %zu events (presses and releases): median %.3f ms, "
           "p99 %.3f ms, max %.3f ms\n",
           delays.size(), f.median, f.p99, f.max);
    for (size_t i = 0; i < delays.size(); i++)
        if (delays[i] > 10)
            printf("  event %zu: %.1f ms\n", i, delays[i]);
    sleep_ms(2000);
    double before = cpu_seconds(run.pid);
    sleep_ms(idle_s * 1000);
    double used = cpu_seconds(run.pid) - before;
    printf("idle after typing, no input, %d s: CPU %.2f %% of one core\n", idle_s,
           100 * used / idle_s);
    printf("memory after the typing: VmRSS %ld kB, VmHWM %ld kB\n", status_kib(run.pid, "VmRSS"),
           status_kib(run.pid, "VmHWM"));
    kill(run.pid, SIGTERM);
    ProgramResult result = program_wait(run, 30);
    uinput_destroy(keyboard);
    printf("ended with status %d\n", result.status);
    return result.status == 0 ? 0 : 1;
}
