#include "frame/catalogue.h"

#include "frame/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

static constexpr char USER_ROOT_BELOW_DATA_HOME[] = "/clatterquill/clips";
static constexpr char DATA_HOME_BELOW_HOME[] = "/.local/share";

static bool is_clip_set(const struct dirent *entry)
{
    if (entry->d_name[0] == '.')
        return false;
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
// null); the list stays ended by a null entry. False when memory ran out:
// the names gathered so far stay.
static bool gather_sets(const char *root_path, char ***names, size_t *count)
{
    DIR *root = root_path ? opendir(root_path) : nullptr;
    if (!root)
        return true;
    bool ok = true;
    while (const struct dirent *entry = readdir(root)) {
        if (!is_clip_set(entry))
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

char **clip_sets_list()
{
    char **names = nullptr;
    size_t count = 0;
    if (gather_sets(CLIPS_ROOT, &names, &count)) {
        char *user_root = user_clips_root();
        gather_sets(user_root, &names, &count);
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

// The user's set of that name, when it is a directory of its own (a link is
// no set in the listing, so it is none here either).
static char *user_set_path(const char *name)
{
    char *root = user_clips_root();
    char *dir = root ? joined(root, name) : nullptr;
    free(root);
    struct stat info;
    if (dir && (lstat(dir, &info) != 0 || !S_ISDIR(info.st_mode))) {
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
