#include "engine/audio.h"

#include "engine/pipewire.h"
#include "frame/options.h"

#include <AL/alext.h>
#include <chrono>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <thread>
#include <type_traits>

// The process may end from any thread with the lock held: nothing may
// destroy it at exit.
static_assert(std::is_trivially_destructible_v<std::mutex>);
constinit std::mutex engine_lock;
struct AudioState AudioState;

static LPALCDEVICEPAUSESOFT pause_device;
static LPALCDEVICERESUMESOFT resume_device;

double clock_seconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + now.tv_nsec / 1e9;
}

static void note_pause_support()
{
    AudioState.paused = false;
    AudioState.last_play = clock_seconds();
    AudioState.can_pause = alcIsExtensionPresent(AudioState.device, "ALC_SOFT_pause_device");
    if (AudioState.can_pause) {
        pause_device = (LPALCDEVICEPAUSESOFT)alcGetProcAddress(AudioState.device,
                                                               "alcDevicePauseSOFT");
        resume_device = (LPALCDEVICERESUMESOFT)alcGetProcAddress(AudioState.device,
                                                                 "alcDeviceResumeSOFT");
        AudioState.can_pause = pause_device && resume_device;
    }
}

static void clear_source_ids()
{
    for (ALuint &id : AudioState.source_pool)
        id = 0;
}

float audio_source_gain(int percent)
{
    return (float)((percent > 0 ? percent : 0) / 100.0);
}

const ALCint *audio_hrtf_attributes(int mode, bool reset, bool loopback,
                                    ALCint list[AUDIO_ATTRIBUTE_COUNT])
{
    int at = 0;
    if (loopback) {
        const ALCint format[] = {ALC_FREQUENCY, PIPEWIRE_RATE, ALC_FORMAT_CHANNELS_SOFT,
                                 ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT, ALC_FLOAT_SOFT};
        for (ALCint value : format)
            list[at++] = value;
    }
    // A new context with auto asks nothing, so OpenAL (and the user's
    // alsoft.conf) decide; a reset must name every attribute it changes.
    // Modes other than on, off and auto count as off when opening and as
    // auto in a reset.
    if (mode != HRTF_AUTO || reset) {
        ALCint request = mode == HRTF_ON                   ? ALC_TRUE
                         : reset && mode != HRTF_OFF       ? ALC_DONT_CARE_SOFT
                                                           : ALC_FALSE;
        list[at++] = ALC_HRTF_SOFT;
        list[at++] = request;
    }
    list[at] = 0;
    return at ? list : nullptr;
}

// What OpenAL says went wrong with the device, under -v.
static void log_alc_error(ALCdevice *device, const char *what)
{
    ALCenum error = alcGetError(device);
    debug_log("%s: %s", what, alcGetString(device, error));
}

// The listener and the sources of the new context, made current.
static int context_start()
{
    if (!alcMakeContextCurrent(AudioState.context)) {
        log_alc_error(AudioState.device, "OpenAL did not make the context current");
        return -1;
    }
    const ALfloat orientation[6] = {0, 0, -1, 0, 1, 0};
    alListener3f(AL_POSITION, 0, 0, 0);
    alListener3f(AL_VELOCITY, 0, 0, 0);
    alListenerfv(AL_ORIENTATION, orientation);
    alGetError();
    alGenSources(SOURCE_COUNT, AudioState.source_pool);
    ALenum error = alGetError();
    if (error != AL_NO_ERROR) {
        debug_log("OpenAL made no %d sources: %s", SOURCE_COUNT, alGetString(error));
        clear_source_ids();
        return -1;
    }
    AudioState.next_source = 0;
    return 0;
}

// Why PipeWire's own stream was not taken, for the -v line.
static const char *pipewire_refusal(PipewireOpened opened)
{
    switch (opened) {
    case PIPEWIRE_NO_SINK: return "PipeWire has no sink of that name";
    case PIPEWIRE_NO_CYCLE: return "its stream ran no cycle (no sink plays it)";
    case PIPEWIRE_NOT_REALTIME:
        return "its data thread is not real-time, and clicks would break under load "
               "(RLIMIT_RTPRIO, or RTKit on the session bus, grants it)";
    case PIPEWIRE_FAILED: return "PipeWire refused the stream";
    default: return "";
    }
}

// Without real-time scheduling once, not again in this run.
static bool pipewire_refused;

bool audio_pipewire_possible()
{
    return !pipewire_refused && pipewire_answers();
}

// PipeWire's own output, where a server answers: -1 leaves audio closed.
static int pipewire_output_open(const char *name)
{
    if (!audio_pipewire_possible())
        return -1;
    auto open_loopback = (LPALCLOOPBACKOPENDEVICESOFT)alcGetProcAddress(nullptr,
                                                                        "alcLoopbackOpenDeviceSOFT");
    AudioState.device = open_loopback ? open_loopback(nullptr) : nullptr;
    if (!AudioState.device)
        return -1;
    AudioState.loopback = true;
    ALCint list[AUDIO_ATTRIBUTE_COUNT];
    AudioState.context = alcCreateContext(
        AudioState.device, audio_hrtf_attributes(Options.hrtf_mode, false, true, list));
    PipewireOpened opened = PIPEWIRE_FAILED;
    if (AudioState.context && context_start() == 0)
        opened = pipewire_open(AudioState.device, name);
    if (opened == PIPEWIRE_OPENED) {
        debug_log("Playing through PipeWire's own stream, its data thread real-time, a graph "
                  "cycle of %s", PIPEWIRE_LATENCY);
        return 0;
    }
    audio_close();
    if (opened != PIPEWIRE_ABSENT)
        debug_log("Not playing through PipeWire's own stream: %s; using OpenAL's device",
                  pipewire_refusal(opened));
    pipewire_refused = opened == PIPEWIRE_NOT_REALTIME;
    return -1;
}

int audio_open(const char *name)
{
    if (pipewire_output_open(name) == 0) {
        AudioState.paused = false;
        AudioState.last_play = clock_seconds();
        AudioState.can_pause = true;
        if (AudioState.idle_pause_s <= 0)
            AudioState.idle_pause_s = IDLE_PAUSE_S;
        return 0;
    }
    // Its callers say that no device opened (once, as recovery tries again
    // and again); OpenAL names no reason for it beyond "Invalid Value".
    AudioState.device = alcOpenDevice(name);
    if (!AudioState.device)
        return -1;

    ALCint list[AUDIO_ATTRIBUTE_COUNT];
    const ALCint *attributes = audio_hrtf_attributes(Options.hrtf_mode, false, false, list);

    AudioState.context = alcCreateContext(AudioState.device, attributes);
    if (!AudioState.context) {
        log_alc_error(AudioState.device, "OpenAL made no context on the device");
        alcCloseDevice(AudioState.device);
        AudioState.device = nullptr;
        return -1;
    }
    if (context_start() == 0) {
        note_pause_support();
        return 0;
    }
    audio_close();
    return -1;
}

void audio_close()
{
    if (AudioState.loopback)
        pipewire_close(); // no render after it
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
    AudioState.loopback = false;
}

// The idle pause: OpenAL's for its own device; on the loopback, which
// refuses alcDevicePauseSOFT, the stream's.
static void output_pause(bool pause)
{
    if (AudioState.loopback) {
        pipewire_set_active(!pause);
        debug_log(pause ? "Output paused, idle" : "Output resumed");
    } else if (pause)
        pause_device(AudioState.device);
    else
        resume_device(AudioState.device);
    AudioState.paused = pause;
}

void audio_note_play()
{
    AudioState.last_play = clock_seconds();
    if (AudioState.paused) {
        // The source started first, so the device's first mix holds it.
        output_pause(false);
    }
}

static bool any_source_sounds()
{
    for (ALuint source : AudioState.source_pool) {
        ALint state = AL_STOPPED;
        alGetSourcei(source, AL_SOURCE_STATE, &state);
        if (state == AL_PLAYING)
            return true;
    }
    return false;
}

// Under engine_lock: pauses the device if it has been idle long enough, and
// returns how long to wait before looking again.
static double pause_if_idle()
{
    const double sounding_recheck_s = 0.25;
    if (AudioState.idle_pause_s <= 0)
        return 1;
    if (!AudioState.device || !AudioState.can_pause || AudioState.paused)
        return AudioState.idle_pause_s;
    double left = AudioState.last_play + AudioState.idle_pause_s - clock_seconds();
    if (left > 0)
        return left;
    if (any_source_sounds())
        return sounding_recheck_s;
    output_pause(true);
    return AudioState.idle_pause_s;
}

static void *idle_watch(void *)
{
    for (;;) {
        double wait;
        {
            std::lock_guard hold(engine_lock);
            wait = pause_if_idle();
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
}

void audio_idle_watch_start()
{
    pthread_t thread;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&thread, &attributes, idle_watch, nullptr) != 0) {
        std::lock_guard hold(engine_lock);
        AudioState.idle_pause_s = 0; // without the thread, output keeps running
    }
    pthread_attr_destroy(&attributes);
}

int audio_hrtf_state()
{
    ALCint state = -1;
    std::lock_guard hold(engine_lock);
    if (AudioState.device && alcIsExtensionPresent(AudioState.device, "ALC_SOFT_HRTF"))
        alcGetIntegerv(AudioState.device, ALC_HRTF_SOFT, 1, &state);
    return state;
}

int audio_connected()
{
    if (AudioState.loopback) // its ALC_CONNECTED is always 1
        return pipewire_connected() ? 1 : 0;
    ALCint connected = -1;
    if (AudioState.device && alcIsExtensionPresent(AudioState.device, "ALC_EXT_disconnect"))
        alcGetIntegerv(AudioState.device, ALC_CONNECTED, 1, &connected);
    return connected;
}

const char *audio_device_name()
{
    if (AudioState.loopback)
        return pipewire_device_name();
    if (!AudioState.device)
        return nullptr;
    bool all = alcIsExtensionPresent(nullptr, "ALC_ENUMERATE_ALL_EXT");
    return alcGetString(AudioState.device, all ? ALC_ALL_DEVICES_SPECIFIER : ALC_DEVICE_SPECIFIER);
}

// OpenAL frees the string of its default device at its next query of that
// name, but Options.device may keep the name for the rest of the run: hand
// out a copy that is never freed. Without memory for it, null still names
// the default device. Where PipeWire answers, null: its own output follows
// the default sink, which a name would pin it to.
const char *audio_default_device_name()
{
    if (audio_pipewire_possible())
        return nullptr;
    const char *name;
    if (alcIsExtensionPresent(nullptr, "ALC_ENUMERATE_ALL_EXT"))
        name = alcGetString(nullptr, ALC_DEFAULT_ALL_DEVICES_SPECIFIER);
    else
        name = alcGetString(nullptr, ALC_DEFAULT_DEVICE_SPECIFIER);
    return name ? strdup(name) : nullptr;
}
