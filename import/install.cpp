#include "import/install.h"

#include "frame/catalogue.h"
#include "import/audio.h"
#include "import/pack.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

// Why the name cannot be that of a directory in a clip root, or "".
static std::string set_directory_problem(const std::string &name)
{
    if (name.empty())
        return "it is empty";
    if (name.find('/') != std::string::npos)
        return "it holds a \"/\"";
    // This also refuses "." and "..", which together with the ban on "/" keeps the name a single
    // entry directly below the root.
    if (name[0] == '.')
        return "it begins with \".\", which hides it";
    return "";
}

std::string set_name_problem(const std::string &name)
{
    std::string problem = set_directory_problem(name);
    if (!problem.empty())
        return problem;
    // The unsigned type matters: as signed char, the bytes of UTF-8 letters would be negative and
    // count as control characters.
    for (unsigned char c : name)
        if (c <= ' ' || c == 0x7f)
            return c == ' ' ? "it holds a blank, which every command that names the set "
                              "would have to quote"
                            : "it holds a control character";
    return "";
}

static bool is_ascii_alnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string safe_set_name(const std::string &text)
{
    std::string name;
    // Each run of other bytes becomes one dash, and none is put at the start: "My  Pack (v2)!"
    // gives "my-pack-v2" once the trailing dash is trimmed, if the limit allows. A text without
    // ASCII letters or digits ends as "pack".
    for (unsigned char c : text) {
        if (name.size() >= SAFE_NAME_LIMIT)
            break;
        if (is_ascii_alnum(c))
            name += (char)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        else if (!name.empty() && name.back() != '-')
            name += '-';
    }
    while (!name.empty() && name.back() == '-')
        name.pop_back();
    return name.empty() ? "pack" : name;
}

std::string pack_base_name(const std::string &path)
{
    std::string name = path;
    // "packs/Blue.ZIP/" becomes "Blue". Trailing slashes go first, or the part after the last
    // slash would be empty; "/" alone does give an empty name. A bare ".zip" is kept, as nothing
    // would remain of it.
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".zip") == 0)
        name.resize(name.size() - 4);
    return name;
}

bool parents_make(const std::string &target, std::vector<std::string> *made, std::string *error)
{
    for (size_t slash = target.find('/', 1); slash != std::string::npos;
         slash = target.find('/', slash + 1)) {
        std::string dir = target.substr(0, slash);
        struct stat info;
        if (stat(dir.c_str(), &info) == 0)
            continue; // staging_check says what is wrong with one that is no directory
        bool made_here = errno == ENOENT && mkdir(dir.c_str(), 0777) == 0;
        // Another import (or anything else) may make it between the look
        // and the mkdir: then it is there, as wanted, but not ours to remove.
        if (!made_here && errno == EEXIST)
            continue;
        if (!made_here) {
            int cause = errno;
            *error = dir + ": " + strerror(cause);
            errno = cause;
            return false;
        }
        made->push_back(dir);
    }
    return true;
}

void parents_remove(const std::vector<std::string> &made)
{
    // Innermost first, since rmdir takes only empty directories and made lists parents before
    // children.
    for (size_t i = made.size(); i-- > 0;)
        rmdir(made[i].c_str()); // fails, as it should, when something else was put there
}

// A value as a key file keeps it on one line and whole: backslashes and
// line breaks escaped, a leading blank kept.
static std::string escaped(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = text[i];
        // The backslash needs escaping too, or a literal "\n" in the text would read back as a
        // line break.
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c == ' ' && i == 0)
            out += "\\s";
        else if (c >= ' ' && c != 0x7f)
            out += (char)c; // other control characters are dropped
    }
    return out;
}

std::string about_text(const std::string &name, const std::string &description,
                       int pitch_variation)
{
    std::string text = "[" + std::string(CLIP_SET_ABOUT_GROUP) + "]\n";
    if (!name.empty())
        text += "Name=" + escaped(name) + "\n";
    if (!description.empty())
        text += "Description=" + escaped(description) + "\n";
    // A variation of 0 writes no line, as empty texts write none; 4 writes the pitch key with
    // "=4".
    if (pitch_variation != 0)
        text += std::string(CLIP_SET_PITCH_KEY) + "=" + std::to_string(pitch_variation) + "\n";
    return text;
}

bool about_write(const std::string &dir, const std::string &name, int pitch_variation,
                 std::string *error)
{
    std::string path = dir + "/" + CLIP_SET_ABOUT_FILE;
    if (file_write(path, about_text(pack_excerpt(name), "", pitch_variation)))
        return true;
    *error = path + ": " + strerror(errno);
    return false;
}

bool user_set_remove(const std::string &name, std::string *error)
{
    // A set made by hand may bear a name that an import would not give.
    std::string problem = set_directory_problem(name);
    char *root = user_clips_root();
    std::string dir = root ? std::string(root) + "/" + name : "";
    free(root);
    struct stat info, linked;
    bool found = problem.empty() && !dir.empty() && lstat(dir.c_str(), &info) == 0;
    bool link = found && S_ISLNK(info.st_mode) && stat(dir.c_str(), &linked) == 0 &&
                S_ISDIR(linked.st_mode);
    if (!found || (!link && !S_ISDIR(info.st_mode))) {
        *error = "\"" + name + "\" is no clip set of your own";
        return false;
    }
    // A set linked into the root is the link alone: what it leads to stays.
    if (link) {
        if (unlink(dir.c_str()) == 0)
            return true;
        *error = dir + ": " + strerror(errno);
        return false;
    }
    // A fresh hidden name to rename it to: a directory onto an empty one.
    // The name is cut as the staging names are, so that the whole fits in
    // NAME_MAX bytes ("." stands in sizeof for the NUL).
    constexpr size_t ROOM = NAME_MAX - sizeof ".removed-XXXXXX";
    std::string hidden = dir.substr(0, dir.size() - name.size()) + "." + utf8_start(name, ROOM) +
                         ".removed-XXXXXX";
    if (!mkdtemp(hidden.data()) || rename(dir.c_str(), hidden.c_str()) != 0) {
        *error = dir + ": " + strerror(errno);
        rmdir(hidden.c_str());
        return false;
    }
    std::error_code failed;
    std::filesystem::remove_all(hidden, failed);
    if (failed) {
        *error = hidden + ": " + failed.message();
        return false;
    }
    return true;
}
