// The listing of OpenAL's devices, apart from the clip sets' so that a
// program that plays nothing (the pack importer) links no OpenAL.
#include "frame/catalogue.h"

#include "engine/audio.h"
#include "engine/pipewire.h"
#include "frame/openal_settings.h"

#include <AL/alc.h>
#include <AL/alext.h>
#include <cstdlib>
#include <cstring>

// A block of names, each ended by a 0 and the whole by another, copied
// into a list.
static char **names_list(const char *block)
{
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

// Where the output may play through PipeWire's own stream, PipeWire's
// sinks, by which -d and the tray name them.
char **audio_devices_list()
{
    openal_settings_settle(true); // the names a user may then name
    if (char **sinks = audio_pipewire_possible() ? pipewire_sinks_list() : nullptr)
        return sinks;
    ALCenum which = alcIsExtensionPresent(nullptr, "ALC_ENUMERATE_ALL_EXT")
                        ? ALC_ALL_DEVICES_SPECIFIER
                        : ALC_DEVICE_SPECIFIER;
    return names_list(alcGetString(nullptr, which));
}

char **capture_devices_list()
{
    return names_list(alcGetString(nullptr, ALC_CAPTURE_DEVICE_SPECIFIER));
}
