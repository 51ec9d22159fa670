/*
 * Runs commands as child processes whose output goes to files in a fresh temporary directory, so a
 * child never blocks on an unread pipe and a caller can poll the files while it runs.
 * program_start makes the directory, forks and execs; program_wait reaps the child, reads both
 * files and then deletes the directory, so the output must be taken from its result. The
 * directories are also kept in a list owned by one process, which an exit handler empties.
 * Failures come back as a pid or status of -1.
 */
#include "support/program.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Directories made by this process, removed when it exits normally. A forked
// child that exits must not remove what its parent still uses.
static std::vector<std::string> *temp_dirs;
static pid_t temp_dirs_owner;

// A forked child inherits both the list and the exit handler, so the pid decides: a child that
// made no directory of its own returns here without touching its parent's.
void remove_temp_dirs()
{
    if (!temp_dirs || getpid() != temp_dirs_owner)
        return;
    std::error_code ignored;
    for (const std::string &dir : *temp_dirs)
        std::filesystem::remove_all(dir, ignored);
    // Makes a second call harmless, as when the handler runs after an explicit call or is
    // registered both by the parent and again in its child.
    temp_dirs->clear();
}

bool temp_dir_create(const char *tag, std::string *dir)
{
    const char *base = getenv("TMPDIR");
    *dir = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
    // mkdtemp overwrites the six X's in place, so *dir holds the final name afterwards.
    if (!mkdtemp(dir->data())) {
        fprintf(stderr, "mkdtemp %s: %s\n", dir->c_str(), strerror(errno));
        return false;
    }
    // In a forked child the inherited list still names the parent's directories. The child starts
    // a list of its own, so it removes only what it made.
    if (!temp_dirs || temp_dirs_owner != getpid()) {
        temp_dirs = new std::vector<std::string>; // lives until exit
        temp_dirs_owner = getpid();
        atexit(remove_temp_dirs);
    }
    temp_dirs->push_back(*dir);
    return true;
}

double monotonic_seconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

bool program_running(const ProgramRun &run)
{
    // With WNOHANG, waitid succeeds and leaves si_pid at 0 while the child runs, hence the zeroed
    // struct. WNOWAIT leaves an ended child's status for program_wait to collect.
    siginfo_t info = {};
    return run.pid > 0 &&
           waitid(P_PID, (id_t)run.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened reads as empty text, so pollers need not wait for it to exist
    // first.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

ProgramRun program_start(const std::vector<std::string> &args, const std::vector<std::string> &env,
                         const std::string &stdin_path)
{
    std::string dir;
    if (!temp_dir_create("cq-run", &dir))
        return ProgramRun{-1, "", ""};
    ProgramRun run{-1, dir + "/stdout", dir + "/stderr"};
    std::vector<std::string> argv = args;
    if (argv.empty() || argv[0].empty()) {
        if (argv.empty())
            argv.push_back("");
        argv[0] = CLATTERQUILL_BINARY;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(run.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(run.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int input = open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
        dup2(input, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Splits at the first '=' only: "A=b=c" sets A to "b=c", and "A=" sets it to the empty
        // string. This comes before execvp, so a changed PATH also decides which program is found.
        for (const std::string &change : env) {
            size_t equals = change.find('=');
            if (equals == std::string::npos)
                unsetenv(change.c_str());
            else
                setenv(change.substr(0, equals).c_str(), change.c_str() + equals + 1, 1);
        }
        std::vector<char *> raw;
        for (std::string &arg : argv)
            raw.push_back(arg.data());
        raw.push_back(nullptr);
        execvp(raw[0], raw.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent. 127 is the
        // shell's status for a command not found.
        _exit(127);
    }
    if (pid < 0) {
        fprintf(stderr, "fork: %s\n", strerror(errno));
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        return ProgramRun{-1, "", ""};
    }
    run.pid = pid;
    return run;
}

ProgramResult program_wait(ProgramRun &run, double timeout)
{
    ProgramResult result{-1, "", ""};
    // A pid of -1 must not reach the calls below: wait4 would take it as any child, and kill as
    // every process it may signal.
    if (run.pid <= 0)
        return result;
    double deadline = monotonic_seconds() + timeout;
    int status = 0;
    pid_t done = 0;
    struct rusage usage = {};
    // The child is checked before the clock, so one that has already ended is collected even with
    // a timeout of 0.
    while ((done = wait4(run.pid, &status, WNOHANG, &usage)) == 0 &&
           monotonic_seconds() < deadline)
        usleep(5000);
    // Late: status stays -1, and the second wait4 blocks until the killed child is reaped, so no
    // zombie is left.
    if (done == 0) {
        kill(run.pid, SIGKILL);
        wait4(run.pid, &status, 0, &usage);
    } else if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A child ended by SIGTERM (15) gives 143.
        result.status = 128 + WTERMSIG(status);
    }
    result.peak_kib = usage.ru_maxrss;
    result.out = read_file(run.out_path);
    result.err = read_file(run.err_path);
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(run.out_path).parent_path(), ignored);
    return result;
}

ProgramResult program_run(const std::vector<std::string> &args, const std::vector<std::string> &env,
                          double timeout)
{
    ProgramRun run = program_start(args, env);
    return program_wait(run, timeout);
}

bool wait_until(const std::function<bool()> &done, double timeout, double step)
{
    double deadline = monotonic_seconds() + timeout;
    // done is tried at least once, even with a timeout of 0. The time it takes itself is not cut
    // short.
    do {
        if (done())
            return true;
        usleep((useconds_t)(step * 1e6));
    } while (monotonic_seconds() < deadline);
    return false;
}

bool wait_for_text(const std::string &path, const std::string &text, double timeout)
{
    return wait_until([&] { return read_file(path).find(text) != std::string::npos; }, timeout);
}
