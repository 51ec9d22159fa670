// Running the built program (or any command) as a child process, and
// temporary directories. Free of GoogleTest, for the benchmarks' harnesses
// too: failures come back as results.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct ProgramRun {
    pid_t pid;
    std::string out_path, err_path; // its standard output and error
};

struct ProgramResult {
    int status;      // exit status; 128 + signal when killed; -1 on timeout
    std::string out, err;
    long peak_kib = 0; // the child's peak resident memory (ru_maxrss)
};

// Starts argv (argv[0] defaults to the built program when empty) with the
// environment changes given as "NAME=VALUE" (or "NAME" alone to unset).
// The pid is -1 when no child could be started. Its standard input is
// /dev/null, or the file (a FIFO the caller holds open) at stdin_path.
ProgramRun program_start(const std::vector<std::string> &args,
                         const std::vector<std::string> &env = {},
                         const std::string &stdin_path = "");
// Waits up to timeout seconds; kills the child with SIGKILL when it is late.
// A run that never started gives status -1.
ProgramResult program_wait(ProgramRun &run, double timeout = 20);
// Start and wait.
ProgramResult program_run(const std::vector<std::string> &args,
                          const std::vector<std::string> &env = {}, double timeout = 20);
// Whether the child is still running; it stays waitable.
bool program_running(const ProgramRun &run);
std::string read_file(const std::string &path);
// Polls done every step seconds until it holds or timeout seconds pass;
// whether it held.
bool wait_until(const std::function<bool()> &done, double timeout, double step = 0.01);
// Polls a file until it holds text, or the timeout passes.
bool wait_for_text(const std::string &path, const std::string &text, double timeout = 10);
double monotonic_seconds();

// Makes a fresh directory $TMPDIR/tag-XXXXXX (/tmp without TMPDIR) into
// *dir, to be removed with everything in it when the process that made it
// exits normally. False, with a message on standard error, when mkdtemp
// fails; *dir then names no directory.
bool temp_dir_create(const char *tag, std::string *dir);
// Removes them now: for a forked child that ends with _exit.
void remove_temp_dirs();
