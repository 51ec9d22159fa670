#include "engine/audio.h"

#include "frame/options.h"

#include <AL/alext.h>
#include <cstring>
#include <type_traits>

// The process may end from any thread with the lock held: nothing may
// destroy it at exit.
static_assert(std::is_trivially_destructible_v<std::mutex>);
constinit std::mutex engine_lock;
struct AudioState AudioState;

static void clear_source_ids()
{
    for (ALuint &id : AudioState.source_pool)
        id = 0;
}

int audio_open(const char *name)
{
    AudioState.device = alcOpenDevice(name);
    if (!AudioState.device)
        return -1;

    const ALCint hrtf_on[] = {ALC_HRTF_SOFT, ALC_TRUE, 0};
    const ALCint hrtf_off[] = {ALC_HRTF_SOFT, ALC_FALSE, 0};
    const ALCint *attributes = nullptr; // auto: leave it to OpenAL
    if (Options.hrtf_mode == HRTF_ON)
        attributes = hrtf_on;
    else if (Options.hrtf_mode != HRTF_AUTO)
        attributes = hrtf_off;

    AudioState.context = alcCreateContext(AudioState.device, attributes);
    if (!AudioState.context) {
        alcCloseDevice(AudioState.device);
        AudioState.device = nullptr;
        return -1;
    }
    if (!alcMakeContextCurrent(AudioState.context)) {
        alcDestroyContext(AudioState.context);
        alcCloseDevice(AudioState.device);
        AudioState.context = nullptr;
        AudioState.device = nullptr;
        return -1;
    }

    const ALfloat orientation[6] = {0, 0, -1, 0, 1, 0};
    alListener3f(AL_POSITION, 0, 0, 0);
    alListener3f(AL_VELOCITY, 0, 0, 0);
    alListenerfv(AL_ORIENTATION, orientation);

    alGetError();
    alGenSources(SOURCE_COUNT, AudioState.source_pool);
    if (alGetError() == AL_NO_ERROR) {
        AudioState.next_source = 0;
        return 0;
    }
    clear_source_ids();
    audio_close();
    return -1;
}

void audio_close()
{
    if (AudioState.context) {
        alDeleteSources(SOURCE_COUNT, AudioState.source_pool);
        clear_source_ids();
    }
    alcMakeContextCurrent(nullptr);
    if (AudioState.context) {
        alcDestroyContext(AudioState.context);
        AudioState.context = nullptr;
    }
    if (AudioState.device) {
        alcCloseDevice(AudioState.device);
        AudioState.device = nullptr;
    }
}

int audio_hrtf_state()
{
    ALCint state = -1;
    std::lock_guard hold(engine_lock);
    if (AudioState.device && alcIsExtensionPresent(AudioState.device, "ALC_SOFT_HRTF"))
        alcGetIntegerv(AudioState.device, ALC_HRTF_SOFT, 1, &state);
    return state;
}

// OpenAL frees the string of its default device at its next query of that
// name, but Options.device may keep the name for the rest of the run: hand
// out a copy that is never freed. Without memory for it, null still names
// the default device.
const char *audio_default_device_name()
{
    const char *name;
    if (alcIsExtensionPresent(nullptr, "ALC_ENUMERATE_ALL_EXT"))
        name = alcGetString(nullptr, ALC_DEFAULT_ALL_DEVICES_SPECIFIER);
    else
        name = alcGetString(nullptr, ALC_DEFAULT_DEVICE_SPECIFIER);
    return name ? strdup(name) : nullptr;
}
