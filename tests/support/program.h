// Running the built program (or any command) as a child process.
#pragma once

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
};

// Starts argv (argv[0] defaults to the built program when empty) with the
// environment changes given as "NAME=VALUE" (or "NAME" alone to unset).
ProgramRun program_start(const std::vector<std::string> &args,
                         const std::vector<std::string> &env = {});
// Waits up to timeout seconds; kills the child with SIGKILL when it is late.
ProgramResult program_wait(ProgramRun &run, double timeout = 20);
// Start and wait.
ProgramResult program_run(const std::vector<std::string> &args,
                          const std::vector<std::string> &env = {}, double timeout = 20);
std::string read_file(const std::string &path);
// Polls a file until it holds text, or the timeout passes.
bool wait_for_text(const std::string &path, const std::string &text, double timeout = 10);
double monotonic_seconds();
