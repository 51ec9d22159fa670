#include "frame/catalogue.h"
#include "frame/openal_settings.h"

#include "frame/options.h"

#include <AL/alc.h>
#include <AL/alext.h>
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

char **audio_devices_list()
{
    openal_settings_settle(true); // the names a user may then name
    ALCenum which = alcIsExtensionPresent(nullptr, "ALC_ENUMERATE_ALL_EXT")
                        ? ALC_ALL_DEVICES_SPECIFIER
                        : ALC_DEVICE_SPECIFIER;
    const char *block = alcGetString(nullptr, which);
    size_t count = 0;
    for (const char *name = block; name && *name; name += strlen(name) + 1)
        count++;
    char **names = (char **)calloc(count + 1, sizeof *names);
    if (!names)
        return nullptr;
    size_t i = 0;
    for (const char *name = block; i < count; name += strlen(name) + 1, i++) {
        names[i] = strdup(name);
        if (!names[i])
            break;
    }
    return names;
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
