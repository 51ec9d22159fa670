#include "support/private_root.h"

#include "support/fixtures.h"
#include "support/program.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

static const char *const share_dir = "/usr/local/share";

constexpr int CHILD_UNAVAILABLE = 77;
constexpr int CHILD_FAILED = 2;

static void write_result(const std::string &path, const std::string &text)
{
    if (FILE *file = fopen(path.c_str(), "w")) {
        fputs(text.c_str(), file);
        fclose(file);
    }
}

static std::string failed(const char *what)
{
    return std::string(what) + ": " + strerror(errno);
}

static int private_child(const std::string &result_path, const std::function<bool()> &populate,
                         const std::function<std::string()> &probe)
{
    struct stat share;
    if (stat(share_dir, &share) != 0 || !S_ISDIR(share.st_mode)) {
        write_result(result_path, std::string(share_dir) + " is not a directory here");
        return CHILD_UNAVAILABLE;
    }
    if (unshare(CLONE_NEWNS) != 0) {
        write_result(result_path, failed("unshare(CLONE_NEWNS)"));
        return CHILD_UNAVAILABLE;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        write_result(result_path, failed("making / private"));
        return CHILD_UNAVAILABLE;
    }
    if (mount("tmpfs", share_dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        write_result(result_path, failed("mounting a tmpfs on /usr/local/share"));
        return CHILD_UNAVAILABLE;
    }
    struct statfs mounted;
    if (statfs(share_dir, &mounted) != 0 || mounted.f_type != TMPFS_MAGIC) {
        write_result(result_path, "/usr/local/share is not the private tmpfs");
        return CHILD_FAILED;
    }
    if (!populate()) {
        write_result(result_path, failed("building the clip tree"));
        return CHILD_FAILED;
    }
    write_result(result_path, probe());
    return 0;
}

PrivateRun in_private_clip_root(const std::function<bool()> &populate,
                                const std::function<std::string()> &probe, double timeout)
{
    std::string result_path = make_temp_dir("cq-private") + "/result";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int status = private_child(result_path, populate, probe);
        remove_temp_dirs();
        _exit(status);
    }
    if (pid < 0)
        return {PRIVATE_FAILED, failed("fork")};
    int status = 0;
    pid_t done = 0;
    double deadline = monotonic_seconds() + timeout;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && monotonic_seconds() < deadline)
        usleep(5000);
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return {PRIVATE_FAILED, "the child in the private namespace took too long"};
    }
    std::string text = read_file(result_path);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {PRIVATE_DONE, text};
    if (WIFEXITED(status) && WEXITSTATUS(status) == CHILD_UNAVAILABLE)
        return {PRIVATE_UNAVAILABLE, text};
    return {PRIVATE_FAILED, "child status " + std::to_string(status) + ": " + text};
}
