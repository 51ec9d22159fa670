#include "support/private_root.h"

#include "frame/options.h"
#include "support/fixtures.h"
#include "support/program.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

extern char **environ;

const std::string &clip_data_dir()
{
    // Never deleted, so the reference stays valid even while other static objects are destroyed at
    // exit.
    static const std::string *dir = new std::string(fs::path(CLIPS_ROOT).parent_path());
    return *dir;
}

// Reads errno, so it has to come straight after the call that failed.
static std::string failed(const std::string &what)
{
    return what + ": " + strerror(errno);
}

static bool write_text(const char *path, const std::string &text)
{
    FILE *file = fopen(path, "w");
    if (!file)
        return false;
    bool written = fputs(text.c_str(), file) >= 0;
    // fclose comes first so that the file is closed even after a failed fputs. Its result counts
    // too: the buffered text is written only here, so this is where the kernel's refusal of an id
    // map shows.
    return fclose(file) == 0 && written;
}

// A mount namespace of this process; when it is not root, inside a user
// namespace that maps its own ids, so that it may mount there.
static bool enter_mount_namespace(std::string *why)
{
    if (unshare(CLONE_NEWNS) != 0) {
        // Read before the unshare, because inside a new user namespace the ids show as the
        // overflow id until they are mapped.
        uid_t uid = getuid();
        gid_t gid = getgid();
        // The kernel refuses CLONE_NEWUSER to a process with several threads, so this has to run
        // before others are started.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            *why = failed("unshare(CLONE_NEWNS), also in a user namespace");
            return false;
        }
        // Without privileges, gid_map can be written only after setgroups is denied. A map such as
        // "1000 1000 1" keeps one id, 1000, as itself.
        if (!write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
            *why = failed("mapping the ids of the user namespace");
            return false;
        }
    }
    // Where / is a shared mount, the mounts made later would otherwise spread back to the
    // namespace this process came from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = failed("making / private");
        return false;
    }
    return true;
}

// An empty tmpfs at dir, in this mount namespace. When dir does not exist,
// its nearest existing ancestor first gets an overlay whose changes go to a
// scratch tmpfs, so that dir can be made without touching the machine.
static bool mount_private_tmpfs(const std::string &dir, std::string *why)
{
    std::error_code error;
    fs::path ancestor = dir;
    // Stops at the nearest directory that exists: for /opt/a/b with only /opt there, ancestor
    // becomes /opt.
    while (!fs::is_directory(ancestor, error) && ancestor.has_relative_path())
        ancestor = ancestor.parent_path();
    if (ancestor != dir) {
        std::string scratch;
        // An overlay over / itself is not attempted; a dir with no closer ancestor is an error.
        if (ancestor == "/" || !temp_dir_create("cq-overlay", &scratch)) {
            *why = "no directory to hold " + dir;
            return false;
        }
        // overlayfs wants upperdir and workdir on the same file system, so both lie in the scratch
        // tmpfs.
        std::string options = "lowerdir=" + ancestor.string() + ",upperdir=" + scratch +
                              "/upper,workdir=" + scratch + "/work";
        if (mount("tmpfs", scratch.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
            mkdir((scratch + "/upper").c_str(), 0755) != 0 ||
            mkdir((scratch + "/work").c_str(), 0755) != 0 ||
            mount("overlay", ancestor.c_str(), "overlay", 0, options.c_str()) != 0) {
            *why = failed("an overlay over " + ancestor.string());
            return false;
        }
        umount2(scratch.c_str(), MNT_DETACH); // the overlay holds on to it
        // Lands in the overlay's upper layer, so the real ancestor does not get the new
        // directories.
        fs::create_directories(dir, error);
        if (error) {
            *why = dir + ": " + error.message();
            return false;
        }
    }
    // Asks the kernel what is at dir now, so that success means a tmpfs is really in place and not
    // just that mount returned 0.
    struct statfs mounted;
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
        statfs(dir.c_str(), &mounted) != 0 || mounted.f_type != TMPFS_MAGIC) {
        *why = failed("a tmpfs at " + dir);
        return false;
    }
    return true;
}

static bool make_clip_root_private(std::string *why)
{
    if (!enter_mount_namespace(why) || !mount_private_tmpfs(clip_data_dir(), why))
        return false;
    // OpenAL Soft's system-wide configuration.
    if (fs::is_directory("/etc/openal") && !mount_private_tmpfs("/etc/openal", why))
        return false;
    // logind's records of the machine's sessions; the process's own session
    // is read from its cgroup, which a cgroup namespace of its own puts at
    // the root, in no session. A test writes the records it needs.
    if (!mount_private_tmpfs(LOGIND_RECORDS, why))
        return false;
    unshare(CLONE_NEWCGROUP); // where it cannot be had, the cgroup stays as it is
    return true;
}

static bool isolated;
static const std::string *isolation_failure;

bool clip_root_is_private(std::string *why)
{
    // An empty reason goes with success. With neither static set, isolation was never tried.
    if (why)
        *why = isolated ? "" : isolation_failure ? *isolation_failure : "test_process_isolate() did not run";
    return isolated;
}

// What OpenAL Soft and the program read from the environment, and what
// would reach a display or configuration of the user's.
static void isolate_environment()
{
    std::vector<std::string> names;
    for (char **entry = environ; *entry; entry++) {
        std::string name(*entry, strcspn(*entry, "="));
        if (name.starts_with("ALSOFT_") || name.starts_with("__ALSOFT_"))
            names.push_back(name);
    }
    for (const char *name : {"CLATTERQUILL_WAV_DIR", "DISPLAY", "POSIXLY_CORRECT", "XDG_CONFIG_HOME",
                             "XDG_DATA_HOME", "LANGUAGE", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
                             "XDG_SEAT", "XDG_SESSION_ID", "XDG_RUNTIME_DIR", "GSETTINGS_BACKEND"})
        names.push_back(name);
    for (const std::string &name : names)
        unsetenv(name.c_str());
    // Neither of the machine's buses: a test starts the one it needs.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
    // ~/.alsoftrc, ~/.config/alsoft.conf, /etc/xdg/alsoft.conf and
    // ~/.local/share/openal/hrtf are all looked up through these.
    std::string home, config_dirs;
    if (temp_dir_create("cq-home", &home) && temp_dir_create("cq-xdg", &config_dirs)) {
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_DIRS", config_dirs.c_str(), 1);
    }
    setenv("LC_ALL", "C", 1);
    // X RECORD, whatever the machine: without a display, a program run by a
    // test ends at once, even where /dev/input holds devices. The kernel
    // back end's tests ask for it.
    setenv("CLATTERQUILL_INPUT", "x11", 1);
}

void test_process_isolate()
{
    isolate_environment();
    std::string why;
    isolated = make_clip_root_private(&why);
    if (!isolated)
        isolation_failure = new std::string(why);
}

// Exit statuses by which the child tells its parent whether the machine refuses the namespace or a
// later step went wrong.
constexpr int CHILD_UNAVAILABLE = 77;
constexpr int CHILD_FAILED = 2;

static int private_child(const std::string &result_path, const std::function<bool()> &populate,
                         const std::function<std::string()> &probe)
{
    std::string why;
    if (!enter_mount_namespace(&why)) {
        write_text(result_path.c_str(), why);
        return CHILD_UNAVAILABLE;
    }
    if (!mount_private_tmpfs(clip_data_dir(), &why)) {
        write_text(result_path.c_str(), why);
        return CHILD_FAILED;
    }
    if (!populate()) {
        // The reason is taken from errno as populate left it.
        write_text(result_path.c_str(), failed("building the clip tree"));
        return CHILD_FAILED;
    }
    write_text(result_path.c_str(), probe());
    return 0;
}

PrivateRun in_private_clip_root(const std::function<bool()> &populate,
                                const std::function<std::string()> &probe, double timeout)
{
    std::string result_path = make_temp_dir("cq-private") + "/result";
    // Output still in the buffers would be copied into the child by fork and could then be written
    // twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int status = private_child(result_path, populate, probe);
        // _exit skips the exit handlers, so the child has to remove its temporary directories
        // itself.
        remove_temp_dirs();
        _exit(status);
    }
    if (pid < 0)
        return {PRIVATE_FAILED, failed("fork")};
    int status = 0;
    pid_t done = 0;
    double deadline = monotonic_seconds() + timeout;
    // Polls every 5 ms, since a plain waitpid could not keep to the deadline.
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && monotonic_seconds() < deadline)
        usleep(5000);
    if (done == 0) {
        kill(pid, SIGKILL);
        // Collects the killed child, which would otherwise remain as a zombie.
        waitpid(pid, &status, 0);
        return {PRIVATE_FAILED, "the child in the private namespace took too long"};
    }
    std::string text = read_file(result_path);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {PRIVATE_DONE, text};
    if (WIFEXITED(status) && WEXITSTATUS(status) == CHILD_UNAVAILABLE)
        return {PRIVATE_UNAVAILABLE, text};
    // Also reached when a signal ended the child. The number is the raw wait status: an exit with
    // 2 reads as 512.
    return {PRIVATE_FAILED, "child status " + std::to_string(status) + ": " + text};
}
