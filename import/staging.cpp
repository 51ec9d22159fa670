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
    if (stat(parent.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = parent + ": " + (errno == ENOENT ? "no such directory" : strerror(errno));
        return false;
    }
    if (access(parent.c_str(), W_OK | X_OK) != 0) {
        *error = parent + ": " + strerror(errno);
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
    if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return true;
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
    if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        *error = target + ": " + strerror(errno);
        return false;
    }
    staging_remove(staging); // now the replaced directory
    return true;
}

void staging_remove(const std::string &staging)
{
    std::error_code ignored;
    std::filesystem::remove_all(staging, ignored);
}
