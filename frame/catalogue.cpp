#include "frame/catalogue.h"

#include "frame/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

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

char **clip_sets_list()
{
    DIR *root = opendir(CLIPS_ROOT);
    if (!root)
        return nullptr;
    char **names = nullptr;
    size_t count = 0;
    while (const struct dirent *entry = readdir(root)) {
        if (!is_clip_set(entry))
            continue;
        char **grown = (char **)realloc(names, (count + 2) * sizeof *names);
        if (!grown)
            break;
        names = grown;
        names[count] = strdup(entry->d_name);
        if (!names[count])
            break; // the null entry ends the list
        names[++count] = nullptr;
    }
    closedir(root);
    if (names)
        qsort(names, count, sizeof *names, compare_names);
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

char *clip_set_path(const char *name)
{
    if (!*name || strchr(name, '/'))
        return nullptr;
    size_t size = strlen(name) + sizeof CLIPS_ROOT + 1; // the slash and the NUL
    char *dir = (char *)malloc(size);
    if (dir)
        snprintf(dir, size, "%s/%s", CLIPS_ROOT, name);
    return dir;
}
