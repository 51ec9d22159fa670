#include "import/staging.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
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
    if (lstat(target.c_str(), &info) == 0) {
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

bool staging_create(const std::string &target, std::string *staging, std::string *error)
{
    std::string pattern = parent_of(target) + "/." + base_of(target) + ".import-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        *error = pattern + ": " + strerror(errno);
        return false;
    }
    *staging = pattern;
    return true;
}

// Puts a directory's entries, and its own mode, on disk. A file system that
// cannot sync a directory says EINVAL: it has nothing to flush. A parent
// that may be written but not read (mode 0733) cannot be opened to sync;
// the import worked there before it synced, and still does.
static bool directory_sync(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno == EACCES;
    bool ok = fsync(fd) == 0 || errno == EINVAL;
    int sync_errno = errno;
    close(fd);
    errno = sync_errno;
    return ok;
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
        *error = staging + ": " + strerror(errno);
        return false;
    }
    // Every clip was synced as it was written; with the names on disk too,
    // the set is whole before any name points at it.
    if (!directory_sync(staging)) {
        *error = target + ": " + strerror(errno);
        return false;
    }
    if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return parent_sync(target, error);
    if (errno != EEXIST || !force) {
        *error = target + ": " + (errno == EEXIST ? "already exists (--force replaces it)"
                                                  : strerror(errno));
        return false;
    }
    struct stat info;
    if (lstat(target.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = target + ": exists and is not a directory";
        return false;
    }
    // One exchange, so that target names the whole old set or the whole
    // new one at every moment: moving the old one aside first would leave
    // no target for a while. The old set is removed only once the exchange
    // is on disk; removed before, a power cut could bring back the old name
    // on a directory already emptied.
    if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        *error = target + ": " + strerror(errno);
        return false;
    }
    bool ok = parent_sync(target, error);
    staging_remove(staging); // now the replaced directory
    return ok;
}

void staging_remove(const std::string &staging)
{
    std::error_code ignored;
    std::filesystem::remove_all(staging, ignored);
}
