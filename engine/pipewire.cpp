#include "engine/pipewire.h"

#include "frame/openal_settings.h"

#include <AL/alext.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pipewire/pipewire.h>
#include <pthread.h>
#include <sched.h>
#include <spa/param/audio/format-utils.h>
#include <string>
#include <unistd.h>
#include <vector>

// The stream of the open output; touched by the thread that opens and
// closes it, under the thread loop's lock where PipeWire's thread reads it,
// and by the data thread only through the atomics and device/render.
static struct PipewireState {
    pw_thread_loop *loop;
    pw_context *context;
    pw_core *core;
    pw_stream *stream;
    spa_hook stream_listener;
    pw_registry *registry; // tells when the sink named goes away
    spa_hook registry_listener;
    char target[256];      // its node name, "" for the default
    uint32_t target_id;    // its global id once seen, else SPA_ID_INVALID
    ALCdevice *device;
    LPALCRENDERSAMPLESSOFT render;
    std::atomic<int> first_cycle; // 0 none yet, 1 real-time, 2 not
    std::atomic<bool> failed;     // the stream's state went to error, or the sink named went away
    char description[256];        // of the sink named, "" for the default
} PipewireState;

static void pipewire_init_once()
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { pw_init(nullptr, nullptr); });
}

static std::string env_or(const char *name, const std::string &fallback)
{
    const char *value = getenv(name);
    return value && *value ? std::string(value) : fallback;
}

bool pipewire_answers()
{
    std::string name = env_or("PIPEWIRE_REMOTE", "pipewire-0");
    std::string dir = env_or("PIPEWIRE_RUNTIME_DIR", env_or("XDG_RUNTIME_DIR", ""));
    if (name.front() != '/' && dir.empty())
        return false;
    return socket_answers((name.front() == '/' ? name : dir + "/" + name).c_str());
}

// ---- the sinks, from the registry ----

struct SinkName {
    std::string name, description;
};

struct SinkListing {
    pw_main_loop *loop;
    std::vector<SinkName> sinks;
    int sync;
};

static void on_global(void *data, uint32_t, uint32_t, const char *type, uint32_t,
                      const spa_dict *props)
{
    auto *listing = (SinkListing *)data;
    if (!props || strcmp(type, PW_TYPE_INTERFACE_Node) != 0)
        return;
    const char *media_class = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    const char *name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    const char *description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
    if (!media_class || strcmp(media_class, "Audio/Sink") != 0 || !name)
        return;
    listing->sinks.push_back({name, description ? description : name});
}

static void on_core_done(void *data, uint32_t id, int seq)
{
    auto *listing = (SinkListing *)data;
    if (id == PW_ID_CORE && seq == listing->sync)
        pw_main_loop_quit(listing->loop);
}

static void on_core_error(void *data, uint32_t id, int, int, const char *)
{
    if (id == PW_ID_CORE)
        pw_main_loop_quit(((SinkListing *)data)->loop);
}

// The sinks PipeWire has now; false when no server answers.
static bool sinks_read(std::vector<SinkName> *sinks)
{
    pipewire_init_once();
    SinkListing listing = {pw_main_loop_new(nullptr), {}, 0};
    if (!listing.loop)
        return false;
    bool answered = false;
    pw_context *context = pw_context_new(pw_main_loop_get_loop(listing.loop), nullptr, 0);
    pw_core *core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
    if (core) {
        static const pw_registry_events registry_events = [] {
            pw_registry_events events = {};
            events.version = PW_VERSION_REGISTRY_EVENTS;
            events.global = on_global;
            return events;
        }();
        static const pw_core_events core_events = [] {
            pw_core_events events = {};
            events.version = PW_VERSION_CORE_EVENTS;
            events.done = on_core_done;
            events.error = on_core_error;
            return events;
        }();
        spa_hook registry_listener = {}, core_listener = {};
        pw_registry *registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(registry, &registry_listener, &registry_events, &listing);
        pw_core_add_listener(core, &core_listener, &core_events, &listing);
        listing.sync = pw_core_sync(core, PW_ID_CORE, 0);
        pw_main_loop_run(listing.loop);
        spa_hook_remove(&registry_listener);
        spa_hook_remove(&core_listener);
        pw_proxy_destroy((pw_proxy *)registry);
        pw_core_disconnect(core);
        answered = true;
    }
    if (context)
        pw_context_destroy(context);
    pw_main_loop_destroy(listing.loop);
    *sinks = std::move(listing.sinks);
    return answered;
}

// The sink that a name stands for: its description, its node name, or
// OpenAL's name of it (the description, with " #2" and so on after it
// where two sinks share one, as the tray saved it before).
static const SinkName *sink_named(const std::vector<SinkName> &sinks, const char *name)
{
    for (const SinkName &sink : sinks)
        if (sink.description == name || sink.name == name)
            return &sink;
    const char *mark = strstr(name, " #");
    if (!mark || !mark[2] || strspn(mark + 2, "0123456789") != strlen(mark + 2))
        return nullptr;
    std::string description(name, (size_t)(mark - name));
    int wanted = atoi(mark + 2), seen = 0;
    for (const SinkName &sink : sinks)
        if (sink.description == description && ++seen == wanted)
            return &sink;
    return nullptr;
}

char **pipewire_sinks_list()
{
    std::vector<SinkName> sinks;
    if (!sinks_read(&sinks))
        return nullptr;
    char **names = (char **)calloc(sinks.size() + 1, sizeof *names);
    for (size_t i = 0; names && i < sinks.size(); i++)
        names[i] = strdup(sinks[i].description.c_str());
    return names;
}

// ---- the stream ----

static bool thread_is_realtime()
{
    int policy;
    sched_param param;
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0)
        return false;
    policy &= ~SCHED_RESET_ON_FORK; // module-rt sets it
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

constexpr uint32_t FRAME_BYTES = 2 * sizeof(float);

// PipeWire's data thread, once a cycle: no lock, no allocation.
static void on_process(void *)
{
    auto &state = PipewireState;
    if (state.first_cycle.load(std::memory_order_relaxed) == 0)
        state.first_cycle.store(thread_is_realtime() ? 1 : 2);
    pw_buffer *buffer = pw_stream_dequeue_buffer(state.stream);
    if (!buffer)
        return;
    spa_data &data = buffer->buffer->datas[0];
    if (!data.data)
        return;
    // What the graph asks for, else (the first cycle after a start or a
    // resume may not say) the cycle asked for: a whole buffer would queue
    // many cycles ahead.
    uint32_t frames = buffer->requested ? (uint32_t)buffer->requested : PIPEWIRE_CYCLE_FRAMES;
    if (frames > data.maxsize / FRAME_BYTES)
        frames = data.maxsize / FRAME_BYTES;
    if (state.first_cycle.load(std::memory_order_relaxed) == 1)
        state.render(state.device, data.data, (ALCsizei)frames);
    else
        memset(data.data, 0, frames * FRAME_BYTES); // given up: silence until closed
    data.chunk->offset = 0;
    data.chunk->stride = FRAME_BYTES;
    data.chunk->size = frames * FRAME_BYTES;
    pw_stream_queue_buffer(state.stream, buffer);
}

static void on_state_changed(void *, pw_stream_state, pw_stream_state now, const char *)
{
    if (now == PW_STREAM_STATE_ERROR || now == PW_STREAM_STATE_UNCONNECTED)
        PipewireState.failed.store(true);
}

// On PipeWire's thread: the registry of the stream's own connection.
static void on_target_global(void *, uint32_t id, uint32_t, const char *type, uint32_t,
                             const spa_dict *props)
{
    const char *name = props ? spa_dict_lookup(props, PW_KEY_NODE_NAME) : nullptr;
    if (PipewireState.target[0] && name && strcmp(type, PW_TYPE_INTERFACE_Node) == 0 &&
        strcmp(name, PipewireState.target) == 0)
        PipewireState.target_id = id;
}

static void on_target_global_remove(void *, uint32_t id)
{
    if (id == PipewireState.target_id)
        PipewireState.failed.store(true);
}

static const pw_registry_events TARGET_EVENTS = [] {
    pw_registry_events events = {};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = on_target_global;
    events.global_remove = on_target_global_remove;
    return events;
}();

static const pw_stream_events STREAM_EVENTS = [] {
    pw_stream_events events = {};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = on_state_changed;
    events.process = on_process;
    return events;
}();

static bool stream_connect(const char *target)
{
    auto &state = PipewireState;
    // client-rt.conf loads module-rt, which makes the data thread real-time
    // (by RLIMIT_RTPRIO, or through RTKit on a desktop).
    state.context = pw_context_new(pw_thread_loop_get_loop(state.loop),
                                   pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    state.core = state.context ? pw_context_connect(state.context, nullptr, 0) : nullptr;
    if (!state.core)
        return false;
    pw_properties *props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Game",
        PW_KEY_APP_NAME, "clatterquill", PW_KEY_NODE_NAME, "clatterquill", PW_KEY_NODE_LATENCY,
        PIPEWIRE_LATENCY, nullptr);
    // A stream on its own target that is the default would follow the
    // default from then on, as PulseAudio's do, unless it may not be moved
    // by the session manager: a named sink keeps the stream. When it goes
    // away the stream is not linked elsewhere; the registry tells.
    snprintf(state.target, sizeof state.target, "%s", target ? target : "");
    state.target_id = SPA_ID_INVALID;
    if (target) {
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, target);
        pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
        state.registry = pw_core_get_registry(state.core, PW_VERSION_REGISTRY, 0);
        if (state.registry)
            pw_registry_add_listener(state.registry, &state.registry_listener, &TARGET_EVENTS,
                                     nullptr);
    }
    state.stream = pw_stream_new(state.core, "clatterquill", props);
    if (!state.stream)
        return false;
    pw_stream_add_listener(state.stream, &state.stream_listener, &STREAM_EVENTS, nullptr);
    uint8_t pod[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod, sizeof pod);
    spa_audio_info_raw info = {};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = PIPEWIRE_RATE;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod *params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    auto flags = (pw_stream_flags)(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                   PW_STREAM_FLAG_RT_PROCESS);
    return pw_stream_connect(state.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) == 0;
}

// Long enough for a server under load to link a new stream; short enough
// not to hold up a start where no sink takes it.
constexpr double FIRST_CYCLE_WAIT_S = 3;

static PipewireOpened first_cycle_wait()
{
    for (int waited_ms = 0; waited_ms < FIRST_CYCLE_WAIT_S * 1000; waited_ms++) {
        int first = PipewireState.first_cycle.load();
        if (first)
            return first == 1 ? PIPEWIRE_OPENED : PIPEWIRE_NOT_REALTIME;
        if (PipewireState.failed.load())
            return PIPEWIRE_FAILED;
        usleep(1000);
    }
    return PIPEWIRE_NO_CYCLE;
}

PipewireOpened pipewire_open(ALCdevice *device, const char *name)
{
    auto &state = PipewireState;
    std::vector<SinkName> sinks;
    if (!sinks_read(&sinks))
        return PIPEWIRE_ABSENT;
    const SinkName *sink = name ? sink_named(sinks, name) : nullptr;
    if (name && !sink)
        return PIPEWIRE_NO_SINK;
    snprintf(state.description, sizeof state.description, "%s", sink ? sink->description.c_str() : "");
    state.device = device;
    state.render = (LPALCRENDERSAMPLESSOFT)alcGetProcAddress(device, "alcRenderSamplesSOFT");
    state.first_cycle.store(0);
    state.failed.store(false);
    state.loop = pw_thread_loop_new("clatterquill-pw", nullptr);
    if (!state.render || !state.loop || pw_thread_loop_start(state.loop) != 0) {
        pipewire_close();
        return PIPEWIRE_FAILED;
    }
    pw_thread_loop_lock(state.loop);
    bool connected = stream_connect(sink ? sink->name.c_str() : nullptr);
    pw_thread_loop_unlock(state.loop);
    PipewireOpened opened = connected ? first_cycle_wait() : PIPEWIRE_FAILED;
    if (opened != PIPEWIRE_OPENED)
        pipewire_close();
    return opened;
}

void pipewire_close()
{
    auto &state = PipewireState;
    if (state.loop)
        pw_thread_loop_lock(state.loop);
    if (state.stream) {
        pw_stream_disconnect(state.stream); // the data thread renders no more
        pw_stream_destroy(state.stream);
        state.stream = nullptr;
    }
    if (state.registry) {
        spa_hook_remove(&state.registry_listener);
        pw_proxy_destroy((pw_proxy *)state.registry);
        state.registry = nullptr;
    }
    if (state.core) {
        pw_core_disconnect(state.core);
        state.core = nullptr;
    }
    if (state.loop) {
        pw_thread_loop_unlock(state.loop);
        pw_thread_loop_stop(state.loop);
    }
    if (state.context) {
        pw_context_destroy(state.context);
        state.context = nullptr;
    }
    if (state.loop) {
        pw_thread_loop_destroy(state.loop);
        state.loop = nullptr;
    }
    state.device = nullptr;
}

void pipewire_set_active(bool active)
{
    if (!PipewireState.stream)
        return;
    pw_thread_loop_lock(PipewireState.loop);
    pw_stream_set_active(PipewireState.stream, active);
    pw_thread_loop_unlock(PipewireState.loop);
}

bool pipewire_connected()
{
    return PipewireState.stream && !PipewireState.failed.load();
}

const char *pipewire_device_name()
{
    return PipewireState.description;
}
