// The built program under Valgrind's memcheck: no invalid memory access and
// no lost block, on the run that ends through teardown (no display) and on
// one that records keys, loads clips and ends when its X server goes away.
#include "support/fixtures.h"
#include "support/openal_config.h"
#include "support/program.h"
#include "support/xserver.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sndfile.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZER_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZER_BUILD = true;
#else
constexpr bool SANITIZER_BUILD = false;
#endif
#else
constexpr bool SANITIZER_BUILD = false;
#endif

constexpr int VALGRIND_ERROR_STATUS = 99;
constexpr int KEYCODE_A = 38;   // code 30, 1e: has clips
constexpr int KEYCODE_S = 39;   // code 31, 1f: has clips
constexpr int KEYCODE_F12 = 96; // code 88: no clip, the warm-up key

struct MemcheckReport {
    long errors = -1;          // from the ERROR SUMMARY line
    long definitely_lost = -1; // bytes
    long in_use_at_exit = -1;  // bytes
    long invalid_accesses = 0; // "Invalid read", "Invalid write", "Invalid free"
};

// The number after the first occurrence of label, commas dropped; -1 when
// the log has no such line.
static long figure(const std::string &log, const std::string &label)
{
    size_t at = log.find(label);
    if (at == std::string::npos)
        return -1;
    std::string digits;
    for (at += label.size(); at < log.size() && (isdigit(log[at]) || log[at] == ','); at++)
        if (log[at] != ',')
            digits += log[at];
    return digits.empty() ? -1 : atol(digits.c_str());
}

static MemcheckReport read_report(const std::string &log)
{
    MemcheckReport report;
    report.errors = figure(log, "ERROR SUMMARY: ");
    report.definitely_lost = figure(log, "definitely lost: ");
    report.in_use_at_exit = figure(log, "in use at exit: ");
    // With no block lost, memcheck prints no LEAK SUMMARY at all.
    if (report.definitely_lost < 0 && log.find("All heap blocks were freed") != std::string::npos)
        report.definitely_lost = report.in_use_at_exit = 0;
    for (const char *kind : {"Invalid read", "Invalid write", "Invalid free"})
        report.invalid_accesses += (long)count_text(log, kind);
    return report;
}

// Bytes still reachable at exit that the program's run left, from the loss
// records of --show-leak-kinds=reachable: what libraries allocate while
// they are loaded (GLib's type system, which libinput and GIO bring, in
// their constructors under _dl_init) stays for the life of any process.
static long reachable_after_loading(const std::string &log)
{
    const std::string mark = " are still reachable in loss record ";
    long bytes = 0;
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        size_t line = log.rfind("== ", at);
        size_t next = log.find(mark, at + mark.size());
        std::string record = log.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (record.find("_dl_init") == std::string::npos)
            bytes += figure(log.substr(line, at - line), "== ");
    }
    return bytes;
}

struct MemcheckRun {
    std::string dir, clips, config, log;
};

static bool skip_reason(std::string *why)
{
    if (SANITIZER_BUILD)
        *why = "memcheck runs only on the build without sanitizers";
    else if (system("valgrind --version >/dev/null 2>&1") != 0)
        *why = "valgrind is not installed";
    return !why->empty();
}

static MemcheckRun prepare()
{
    MemcheckRun run;
    run.dir = make_temp_dir("cq-memcheck");
    run.clips = run.dir + "/clips";
    run.log = run.dir + "/memcheck.log";
    std::filesystem::create_directory(run.clips);
    write_sound(run.clips + "/1e-1.wav", tone(1000, 0.02));
    write_sound(run.clips + "/1e-0.flac", tone(2000, 0.02), 1, 48000,
                SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    for (int variant = 0; variant < 3; variant++) // stereo, down-mixed on load
        write_sound(run.clips + "/1f-1-" + std::to_string(variant) + ".wav",
                    std::vector<short>(1920, (short)(1000 * (variant + 1))), 2);
    run.config = write_openal_config(run.dir, "");
    return run;
}

static std::vector<std::string> under_memcheck(const MemcheckRun &run,
                                               const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {
        "valgrind", "--tool=memcheck", "--leak-check=full", "--errors-for-leak-kinds=none",
        "--show-leak-kinds=definite,indirect,possible,reachable", "--num-callers=40",
        "--error-exitcode=" + std::to_string(VALGRIND_ERROR_STATUS),
        "--suppressions=" TESTS_SOURCE_DIR "/memcheck.supp", "--log-file=" + run.log,
        CLATTERQUILL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

static bool wait_for_count(const std::string &path, const std::string &what, size_t count,
                           double timeout)
{
    return wait_until([&] { return count_text(read_file(path), what) >= count; }, timeout, 0.05);
}

static void expect_clean(const MemcheckReport &report, const std::string &log)
{
    EXPECT_EQ(report.invalid_accesses, 0) << log;
    EXPECT_EQ(report.errors, 0) << log;
    EXPECT_EQ(report.definitely_lost, 0) << log;
}

// Start-up, "Unable to open display", then the whole teardown: what is left
// at exit, beside what the libraries took as they loaded, is only the copy
// of the default device's name kept for the run.
TEST(Memcheck, StartUpAndTeardownWithoutADisplay)
{
    std::string why;
    if (skip_reason(&why))
        GTEST_SKIP() << why;
    MemcheckRun run = prepare();
    ProgramResult result =
        program_run(under_memcheck(run, {"-v", "-p", run.clips}),
                    {"DISPLAY", "CLATTERQUILL_WAV_DIR", "ALSOFT_CONF=" + run.config}, 120);
    std::string log = read_file(run.log);
    MemcheckReport report = read_report(log);
    printf("memcheck: %ld errors, %ld bytes definitely lost, %ld bytes in use at exit\n",
           report.errors, report.definitely_lost, report.in_use_at_exit);
    EXPECT_EQ(result.status, 0) << result.err << log;
    EXPECT_NE(result.err.find("Unable to open display\n"), std::string::npos) << result.err;
    expect_clean(report, log);
    EXPECT_GE(report.in_use_at_exit, 0) << log;
    long left = reachable_after_loading(log);
    printf("of which %ld bytes were allocated after the libraries had loaded\n", left);
    EXPECT_LE(left, 256) << "teardown left memory behind\n" << log;
    std::filesystem::remove_all(run.dir);
}

// Keys recorded and their clips decoded (WAV, FLAC, stereo variants), then
// the X server killed: the program ends through Xlib's I/O error handler
// without teardown, so memory still reachable then is expected; none may be
// lost and no access invalid.
TEST(Memcheck, RecordingKeysUntilTheDisplayGoes)
{
    std::string why;
    if (skip_reason(&why))
        GTEST_SKIP() << why;
    MemcheckRun run = prepare();
    XServer server;
    ASSERT_TRUE(xserver_start(server));
    ProgramRun program =
        program_start(under_memcheck(run, {"-v", "-p", run.clips}),
                      {"CLATTERQUILL_WAV_DIR", "ALSOFT_CONF=" + run.config,
                       xserver_display_env(server)});
    bool recording =
        xserver_wait_recording(server, program.err_path, "scancode 88/", KEYCODE_F12, 90);
    EXPECT_TRUE(recording) << read_file(program.err_path);
    for (int i = 0; recording && i < 20; i++) {
        xserver_tap_key(server, i % 2 ? KEYCODE_A : KEYCODE_S);
        xserver_sync(server);
        usleep(20000);
    }
    // Every event has reached the play operation.
    EXPECT_TRUE(wait_for_count(program.err_path, "scancode 30/", 20, 60));
    EXPECT_TRUE(wait_for_count(program.err_path, "scancode 31/", 20, 60));
    xserver_stop(server);
    ProgramResult result = program_wait(program, 60);
    std::string log = read_file(run.log);
    MemcheckReport report = read_report(log);
    printf("memcheck: %ld errors, %ld bytes definitely lost, %ld bytes in use at exit\n",
           report.errors, report.definitely_lost, report.in_use_at_exit);
    EXPECT_EQ(result.status, 1) << result.err << log;
    EXPECT_NE(result.err.find("Loaded \"" + run.clips + "/1e-0.flac\""), std::string::npos)
        << result.err;
    expect_clean(report, log);
    std::filesystem::remove_all(run.dir);
}
