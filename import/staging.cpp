#include "import/staging.h"

#include "import/pack.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <filesystem>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

std::string target_path(const std::string &target)
{
    std::string path = target;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

static std::string parent_of(const std::string &target)
{
    std::string path = target_path(target);
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

static std::string base_of(const std::string &target)
{
    std::string path = target_path(target);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool staging_check(const std::string &target, bool force, std::string *error)
{
    std::string parent = parent_of(target);
    struct stat info;
    bool found = stat(parent.c_str(), &info) == 0;
    if (!found || !S_ISDIR(info.st_mode)) {
        int cause = found ? ENOTDIR : errno;
        *error = parent + ": " + (cause == ENOENT ? "no such directory" : strerror(cause));
        errno = cause;
        return false;
    }
    if (access(parent.c_str(), W_OK | X_OK) != 0) {
        int cause = errno;
        *error = parent + ": " + strerror(cause);
        errno = cause;
        return false;
    }
    bool exists = lstat(target.c_str(), &info) == 0;
    if (!exists && errno != ENOENT) {
        *error = target + ": " + strerror(errno); // a name too long, above all
        return false;
    }
    if (exists) {
        if (!S_ISDIR(info.st_mode)) {
            *error = target + ": exists and is not a directory";
            return false;
        }
        if (!force) {
            *error = target + ": already exists (--force replaces it)";
            return false;
        }
    }
    return true;
}

// ".NAME.import-" of ".NAME.import-XXXXXX": NAME is cut so that the whole
// fits in NAME_MAX bytes, and never inside a UTF-8 character.
static std::string staging_prefix(const std::string &target)
{
    // sizeof counts the terminating NUL, which stands for the dot before NAME.
    constexpr size_t ROOM = NAME_MAX - sizeof ".import-XXXXXX";
    return "." + utf8_start(base_of(target), ROOM) + ".import-";
}

// Whether path still names the directory that fd holds: another import's
// sweep may have removed it between its making and its locking.
static bool still_named(const std::string &path, int fd)
{
    struct stat held, named;
    return fstat(fd, &held) == 0 && held.st_nlink > 0 && lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void staging_sweep(const std::string &target, std::vector<std::string> *removed)
{
    std::string parent = parent_of(target), prefix = staging_prefix(target);
    DirOwner stream(opendir(parent.c_str()));
    while (struct dirent *entry = stream ? readdir(stream.get()) : nullptr) {
        std::string name = entry->d_name;
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string path = parent + "/" + name;
        FdOwner lock(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!lock || flock(lock.get(), LOCK_EX | LOCK_NB) != 0 || !still_named(path, lock.get()))
            continue; // a running import's, or gone
        // An empty one may be another import's, made a moment ago and not
        // locked yet (it then makes a new one): it goes without a word,
        // since nothing was left in it.
        if (rmdir(path.c_str()) == 0)
            continue;
        staging_remove(path);
        if (access(path.c_str(), F_OK) != 0)
            removed->push_back(path);
    }
}

bool staging_create(const std::string &target, Staging *staging, std::string *error)
{
    for (;;) {
        std::string pattern = parent_of(target) + "/" + staging_prefix(target) + "XXXXXX";
        if (!mkdtemp(pattern.data())) {
            *error = target + ": " + strerror(errno);
            return false;
        }
        FdOwner lock(open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Until it is locked, another import's sweep may take it away, as
        // after the lock (still_named): then a new one is made.
        if (!lock && errno == ENOENT)
            continue;
        if (!lock || flock(lock.get(), LOCK_EX) != 0) {
            *error = target + ": " + strerror(errno);
            staging_remove(pattern);
            return false;
        }
        if (still_named(pattern, lock.get())) {
            staging->path = pattern;
            staging->lock = std::move(lock);
            return true;
        }
    }
}

// Puts a directory's entries, and its own mode, on disk. A file system that
// cannot sync a directory says EINVAL: it has nothing to flush. A parent
// that may be written but not read (mode 0733) cannot be opened to sync;
// a set may be written there all the same, so that is no failure.
static bool directory_sync(const std::string &dir)
{
    FdOwner fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return errno == EACCES;
    return fsync(fd.get()) == 0 || errno == EINVAL;
}

// The rename is on disk; the set is in place all the same when it is not.
static bool parent_sync(const std::string &target, std::string *error)
{
    std::string parent = parent_of(target);
    if (directory_sync(parent))
        return true;
    *error = target + ": in place, but " + parent + " could not be put on disk: " +
             strerror(errno);
    return false;
}

bool staging_commit(const std::string &staging, const std::string &target, bool force,
                    std::string *error)
{
    // mkdtemp made it private; a clip set is read by everybody the umask lets.
    mode_t mask = umask(0);
    umask(mask);
    if (chmod(staging.c_str(), 0777 & ~mask) != 0) {
        *error = target + ": " + strerror(errno);
        return false;
    }
    // Every clip was synced as it was written; with the names on disk too,
    // the set is whole before any name points at it.
    if (!directory_sync(staging)) {
        *error = target + ": " + strerror(errno);
        return false;
    }
    for (;;) {
        if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return parent_sync(target, error);
        if (errno != EEXIST || !force) {
            *error = target + ": " + (errno == EEXIST ? "already exists (--force replaces it)"
                                                      : strerror(errno));
            return false;
        }
        // The set swapped out takes the staging name, where another import's
        // sweep would take it for a leftover: it is locked before the
        // exchange and stays locked until it is removed. Another import
        // replacing the same set waits that long.
        FdOwner replaced(open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!replaced && errno == ENOENT)
            continue; // removed meanwhile
        if (!replaced) {
            *error = target + ": " + (errno == ENOTDIR || errno == ELOOP
                                          ? std::string("exists and is not a directory")
                                          : strerror(errno));
            return false;
        }
        if (flock(replaced.get(), LOCK_EX) != 0) {
            *error = target + ": " + strerror(errno);
            return false;
        }
        if (!still_named(target, replaced.get()))
            continue; // replaced by another import while this one waited
        // One exchange, so that target names the whole old set or the whole
        // new one at every moment: moving the old one aside first would
        // leave no target for a while. The old set is removed only once the
        // exchange is on disk; removed before, a power cut could bring back
        // the old name on a directory already emptied.
        if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) !=
            0) {
            *error = target + ": " + strerror(errno);
            return false;
        }
        bool ok = parent_sync(target, error);
        staging_remove(staging); // now the replaced directory
        return ok;
    }
}

void staging_remove(const std::string &staging)
{
    std::error_code ignored;
    std::filesystem::remove_all(staging, ignored);
}
