#include "frame/catalogue.h"

#include "frame/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static constexpr char USER_ROOT_BELOW_DATA_HOME[] = "/clatterquill/clips";
static constexpr char DATA_HOME_BELOW_HOME[] = "/.local/share";

// A directory of the root is a set, and in the user's root a link to one
// too (a set kept elsewhere and linked in by its user); a hidden name is
// none.
static bool is_clip_set(DIR *root, const struct dirent *entry, bool links)
{
    if (entry->d_name[0] == '.')
        return false;
    struct stat info;
    if (entry->d_type == DT_LNK)
        return links && fstatat(dirfd(root), entry->d_name, &info, 0) == 0 &&
               S_ISDIR(info.st_mode);
    // File systems that report no types list every name.
    return entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN;
}

static int compare_names(const void *a, const void *b)
{
    return strcmp(*(char *const *)a, *(char *const *)b);
}

// The user's data home and what follows it in the environment's terms: the
// XDG base directory rules take an absolute XDG_DATA_HOME, else HOME's
// ~/.local/share; a relative one is ignored.
struct DataHome {
    const char *base;   // null: there is none
    const char *suffix; // "" or DATA_HOME_BELOW_HOME
};

static DataHome data_home()
{
    const char *xdg = getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/')
        return {xdg, ""};
    const char *home = getenv("HOME");
    if (home && home[0] == '/')
        return {home, DATA_HOME_BELOW_HOME};
    return {nullptr, ""};
}

char *user_clips_root()
{
    DataHome home = data_home();
    if (!home.base)
        return nullptr;
    size_t size = strlen(home.base) + strlen(home.suffix) + sizeof USER_ROOT_BELOW_DATA_HOME;
    char *root = (char *)malloc(size);
    if (root)
        snprintf(root, size, "%s%s%s", home.base, home.suffix, USER_ROOT_BELOW_DATA_HOME);
    return root;
}

// What follows prefix at the start of text, or null.
static const char *after_prefix(const char *text, const char *prefix)
{
    size_t length = strlen(prefix);
    return strncmp(text, prefix, length) == 0 ? text + length : nullptr;
}

// What follows the user's root and its slash in dir, or null.
static const char *below_user_root(const char *dir)
{
    DataHome home = data_home();
    const char *rest = home.base && dir ? after_prefix(dir, home.base) : nullptr;
    rest = rest ? after_prefix(rest, home.suffix) : nullptr;
    rest = rest ? after_prefix(rest, USER_ROOT_BELOW_DATA_HOME) : nullptr;
    return rest && *rest == '/' ? rest + 1 : nullptr;
}

bool in_user_clips_root(const char *dir)
{
    return below_user_root(dir) != nullptr;
}

const char *clip_set_name_in(const char *dir)
{
    if (!dir)
        return nullptr;
    const char *rest = after_prefix(dir, CLIPS_ROOT);
    if (rest && *rest == '/')
        return rest + 1;
    return below_user_root(dir);
}

// Adds the set names of the root to the list of *count names (which may be
// null), links to directories too when links says so; the list stays
// ended by a null entry. False when memory ran out:
// the names gathered so far stay.
static bool gather_sets(const char *root_path, bool links, char ***names, size_t *count)
{
    DIR *root = root_path ? opendir(root_path) : nullptr;
    if (!root)
        return true;
    bool ok = true;
    while (const struct dirent *entry = readdir(root)) {
        if (!is_clip_set(root, entry, links))
            continue;
        char **grown = (char **)realloc(*names, (*count + 2) * sizeof **names);
        if (!grown) {
            ok = false;
            break;
        }
        *names = grown;
        grown[*count] = strdup(entry->d_name);
        if (!grown[*count]) {
            ok = false;
            break; // the null entry ends the list
        }
        grown[++*count] = nullptr;
    }
    closedir(root);
    return ok;
}

// Sorts the names and leaves one of each: a user's set shadows the
// installed one of its name.
static void sort_unique(char **names, size_t count)
{
    qsort(names, count, sizeof *names, compare_names);
    size_t kept = 0;
    for (size_t i = 0; i < count; i++) {
        if (kept > 0 && strcmp(names[kept - 1], names[i]) == 0)
            free(names[i]);
        else
            names[kept++] = names[i];
    }
    names[kept] = nullptr;
}

char *user_clips_unreadable()
{
    char *root = user_clips_root();
    DIR *listed = root ? opendir(root) : nullptr;
    char *line = nullptr;
    if (root && !listed && errno != ENOENT) {
        const char *why = strerror(errno);
        const char *after = "; your own clip sets cannot be listed";
        size_t size = strlen(root) + strlen(why) + strlen(after) + 3;
        line = (char *)malloc(size);
        if (line)
            snprintf(line, size, "%s: %s%s", root, why, after);
    }
    if (listed)
        closedir(listed);
    free(root);
    return line;
}

char **clip_sets_list()
{
    char **names = nullptr;
    size_t count = 0;
    if (gather_sets(CLIPS_ROOT, false, &names, &count)) {
        char *user_root = user_clips_root();
        gather_sets(user_root, true, &names, &count);
        free(user_root);
    }
    if (names)
        sort_unique(names, count);
    return names; // null when no name was taken
}

void string_list_free(char **list)
{
    if (!list)
        return;
    for (char **name = list; *name; name++)
        free(*name);
    free(list);
}

// root/name in a new heap string of exactly the needed size.
static char *joined(const char *root, const char *name)
{
    size_t size = strlen(root) + strlen(name) + 2; // the slash and the NUL
    char *dir = (char *)malloc(size);
    if (dir)
        snprintf(dir, size, "%s/%s", root, name);
    return dir;
}

// The user's set of that name, when it is a directory or a link to one,
// as the listing takes it.
static char *user_set_path(const char *name)
{
    char *root = user_clips_root();
    char *dir = root ? joined(root, name) : nullptr;
    free(root);
    struct stat info;
    if (dir && (stat(dir, &info) != 0 || !S_ISDIR(info.st_mode))) {
        free(dir);
        dir = nullptr;
    }
    return dir;
}

char *clip_set_path(const char *name)
{
    if (!*name || strchr(name, '/'))
        return nullptr;
    if (char *dir = user_set_path(name))
        return dir;
    return joined(CLIPS_ROOT, name);
}

// Undoes the escapes of a key file's value: \\s \\n \\t \\r and \\\\.
static char *unescaped(const char *value, size_t length)
{
    char *out = (char *)malloc(length + 1);
    if (!out)
        return nullptr;
    size_t n = 0;
    for (size_t i = 0; i < length; i++) {
        char c = value[i];
        if (c == '\\' && i + 1 < length) {
            char next = value[++i];
            c = next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
        }
        out[n++] = c;
    }
    out[n] = '\0';
    return out;
}

// The value of "key=" on the line, or null; keys of other languages
// (Name[de]=) are not this key.
static char *line_value(const char *line, size_t length, const char *key)
{
    size_t key_length = strlen(key);
    if (length <= key_length + 1 || strncmp(line, key, key_length) != 0 || line[key_length] != '=')
        return nullptr; // an empty value gives nothing either
    return unescaped(line + key_length + 1, length - key_length - 1);
}


// The variation that the value asks for; one that is no whole number from
// 0 to PITCH_VARIATION_LIMIT is kept in pitch_refused instead.
static void pitch_variation_read(ClipSetAbout *about, char *value)
{
    // Blanks around the number are no part of it, as around "=" in a key
    // file: strtol passes over those before it, and those after are cut.
    size_t length = strlen(value);
    while (length > 0 && (value[length - 1] == ' ' || value[length - 1] == '\t'))
        value[--length] = '\0';
    char *end;
    errno = 0;
    long percent = strtol(value, &end, 10);
    if (errno == 0 && end != value && *end == '\0' && percent >= 0 &&
        percent <= PITCH_VARIATION_LIMIT) {
        about->pitch_variation = (int)percent;
        free(value);
    } else {
        about->pitch_refused = value;
    }
}

// Takes what one line of the group gives; the first of each key counts.
static void about_line_take(ClipSetAbout *about, bool *pitch_seen, const char *line,
                            size_t length)
{
    if (!about->name)
        about->name = line_value(line, length, "Name");
    if (!about->description)
        about->description = line_value(line, length, "Description");
    if (!*pitch_seen) {
        char *pitch = line_value(line, length, CLIP_SET_PITCH_KEY);
        if (pitch)
            pitch_variation_read(about, pitch);
        *pitch_seen = pitch != nullptr;
    }
}

static bool is_about_group(const char *line, size_t length)
{
    return length == strlen(CLIP_SET_ABOUT_GROUP) + 2 &&
           strncmp(line + 1, CLIP_SET_ABOUT_GROUP, length - 2) == 0 && line[length - 1] == ']';
}

// Reads the start of the about file into text (CLIP_SET_ABOUT_SIZE_LIMIT
// bytes); its size, 0 when there is none. A file that runs longer is cut
// after its last whole line there (a value cut short would be another
// value), and *cut says so. Only a regular file is read: a FIFO or a
// device of that name in a set would otherwise hold up the start, a change
// of set or the window's listing for good.
static size_t about_file_read(const char *path, char *text, bool *cut)
{
    *cut = false;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return 0;
    struct stat st;
    ssize_t size = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        size = read(fd, text, CLIP_SET_ABOUT_SIZE_LIMIT);
    char more;
    *cut = size == (ssize_t)CLIP_SET_ABOUT_SIZE_LIMIT && read(fd, &more, 1) == 1;
    close(fd);
    if (*cut)
        while (size > 0 && text[size - 1] != '\n')
            size--;
    return size > 0 ? (size_t)size : 0;
}

ClipSetAbout clip_dir_about(const char *dir)
{
    ClipSetAbout about = {nullptr, nullptr, 0, nullptr, false};
    char *path = dir ? joined(dir, CLIP_SET_ABOUT_FILE) : nullptr;
    char *text = path ? (char *)malloc(CLIP_SET_ABOUT_SIZE_LIMIT) : nullptr;
    bool cut = false;
    size_t size = text ? about_file_read(path, text, &cut) : 0;
    bool in_group = false, pitch_seen = false;
    for (size_t start = 0; start < size;) {
        const char *line = text + start;
        const char *end = (const char *)memchr(line, '\n', size - start);
        size_t length = end ? (size_t)(end - line) : size - start;
        start += length + 1;
        if (length > 0 && line[length - 1] == '\r')
            length--;
        if (length > 0 && line[0] == '[')
            in_group = is_about_group(line, length);
        else if (in_group)
            about_line_take(&about, &pitch_seen, line, length);
    }
    about.pitch_unread = cut && !pitch_seen;
    free(text);
    free(path);
    return about;
}

ClipSetAbout clip_set_about(const char *set_name)
{
    char *dir = set_name ? clip_set_path(set_name) : nullptr;
    ClipSetAbout about = clip_dir_about(dir);
    free(dir);
    return about;
}

void clip_set_about_free(ClipSetAbout *about)
{
    free(about->name);
    free(about->description);
    free(about->pitch_refused);
    about->name = about->description = about->pitch_refused = nullptr;
    about->pitch_variation = 0;
    about->pitch_unread = false;
}
