#include "sink_capture.h"
#include "bench_support.h"

#include <cstdio>
#include <cstring>

#if !CQ_SINK_CAPTURE

bool sink_capture_start(SinkCapture &, const char *)
{
    fprintf(stderr, "cq_latency: built without libpulse-dev and libpipewire-0.3-dev, so it "
                    "cannot record a sound server's sink\n");
    return false;
}

void sink_capture_stop() {}

#else

#include <algorithm>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <unistd.h>

static const int RATE = 48000;
// Both back ends ask for this format, so a frame is two shorts, or 4 bytes, in all the arithmetic
// below.
static const int CHANNELS = 2;

// The callbacks get no user data and find everything here. A null loop pointer marks a back end
// that is not running, which is what the stop functions test.
static struct {
    SinkCapture *capture;
    bool realtime_tried;
    // PulseAudio
    pa_threaded_mainloop *pa_loop;
    pa_context *pa_ctx;
    pa_stream *pa_rec;
    // PipeWire
    pw_thread_loop *pw_loop;
    pw_stream *pw_rec;
    spa_hook pw_listener;
} rec;

// The recorder's own thread must not be what makes a block look late.
static void make_realtime()
{
    // Must be called from the audio callback, as it raises whichever thread runs it. It tries once
    // per recording: the flag is set before the attempt and the result is ignored, so where the
    // system refuses, recording goes on at normal priority.
    if (rec.realtime_tried)
        return;
    rec.realtime_tried = true;
    sched_param param = {};
    param.sched_priority = 70;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// Adds one block of bytes, stamped with time. A null data pointer stands for a gap, filled with
// silence of the same length so that later frames keep their place in time.
static void append(const void *data, size_t bytes, double time)
{
    std::lock_guard hold(rec.capture->lock);
    std::vector<short> &s = rec.capture->samples;
    size_t count = bytes / sizeof(short);
    if (data)
        s.insert(s.end(), (const short *)data, (const short *)data + count);
    else
        s.resize(s.size() + count, 0); // a hole the server reported
    // The end is taken after the samples are added: a first block of 256 bytes is 128 shorts, so
    // its end is 64 frames. A block thus covers the frames from the previous block's end up to its
    // own.
    rec.capture->blocks.push_back({s.size() / CHANNELS, time});
}

// ---- PulseAudio ----

static void pa_read(pa_stream *stream, size_t, void *)
{
    make_realtime();
    // Taken once before the loop, so fragments that were already waiting together share one
    // arrival time.
    double now = bench_now();
    const void *data;
    size_t bytes;
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0) {
        // Zero bytes means the buffer is empty, and then there is nothing to drop. A hole differs:
        // it has a length but null data, and must be dropped like any other fragment.
        if (bytes == 0)
            break;
        append(data, bytes, now);
        pa_stream_drop(stream);
    }
}

static void pa_signal_state(pa_context *, void *)
{
    // Wakes pa_start, which sleeps in pa_threaded_mainloop_wait until the state changes.
    pa_threaded_mainloop_signal(rec.pa_loop, 0);
}

static void pa_signal_stream(pa_stream *, void *)
{
    pa_threaded_mainloop_signal(rec.pa_loop, 0);
}

static bool pa_start()
{
    rec.pa_loop = pa_threaded_mainloop_new();
    rec.pa_ctx = pa_context_new(pa_threaded_mainloop_get_api(rec.pa_loop), "cq_latency");
    pa_context_set_state_callback(rec.pa_ctx, pa_signal_state, nullptr);
    // Locked before the loop thread starts, so no callback can run until the wait below releases
    // the lock. A state change therefore cannot slip in between reading the state and going to
    // sleep.
    pa_threaded_mainloop_lock(rec.pa_loop);
    pa_threaded_mainloop_start(rec.pa_loop);
    bool ok = pa_context_connect(rec.pa_ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0;
    pa_context_state_t state;
    while (ok && (state = pa_context_get_state(rec.pa_ctx)) != PA_CONTEXT_READY) {
        // A failed or terminated context will never become ready, so waiting on would hang.
        if (!PA_CONTEXT_IS_GOOD(state))
            ok = false;
        else
            pa_threaded_mainloop_wait(rec.pa_loop);
    }
    if (ok) {
        pa_sample_spec format = {PA_SAMPLE_S16LE, RATE, CHANNELS};
        // No latency request: a small one would make PulseAudio's sink
        // render in smaller blocks for the monitor's sake, and so change
        // what is measured. fragsize only says how soon data is handed on.
        pa_buffer_attr attr;
        // All bits set is PulseAudio's value for "server's default", so only fragsize is asked
        // for: 64 frames, 256 bytes, about 1.3 ms.
        memset(&attr, 0xff, sizeof attr);
        attr.fragsize = 64 * CHANNELS * sizeof(short);
        rec.pa_rec = pa_stream_new(rec.pa_ctx, "sink monitor", &format, nullptr);
        pa_stream_set_read_callback(rec.pa_rec, pa_read, nullptr);
        pa_stream_set_state_callback(rec.pa_rec, pa_signal_stream, nullptr);
        ok = pa_stream_connect_record(rec.pa_rec, "@DEFAULT_MONITOR@", &attr,
                                      PA_STREAM_NOFLAGS) == 0;
        pa_stream_state_t s;
        while (ok && (s = pa_stream_get_state(rec.pa_rec)) != PA_STREAM_READY) {
            if (!PA_STREAM_IS_GOOD(s))
                ok = false;
            else
                pa_threaded_mainloop_wait(rec.pa_loop);
        }
    }
    pa_threaded_mainloop_unlock(rec.pa_loop);
    if (!ok)
        fprintf(stderr, "cq_latency: cannot record the sink's monitor through PulseAudio: %s\n",
                pa_strerror(pa_context_errno(rec.pa_ctx)));
    return ok;
}

static void pa_stop()
{
    if (!rec.pa_loop)
        return;
    pa_threaded_mainloop_lock(rec.pa_loop);
    if (rec.pa_rec) {
        pa_stream_disconnect(rec.pa_rec);
        pa_stream_unref(rec.pa_rec);
    }
    pa_context_disconnect(rec.pa_ctx);
    pa_context_unref(rec.pa_ctx);
    pa_threaded_mainloop_unlock(rec.pa_loop);
    // Stopping waits for the loop thread to end, and that thread needs the lock, so the lock must
    // be released first.
    pa_threaded_mainloop_stop(rec.pa_loop);
    pa_threaded_mainloop_free(rec.pa_loop);
    rec.pa_loop = nullptr;
    rec.pa_ctx = nullptr;
    rec.pa_rec = nullptr;
}

// ---- PipeWire ----

static void pw_process(void *)
{
    make_realtime();
    double now = bench_now();
    pw_buffer *buffer = pw_stream_dequeue_buffer(rec.pw_rec);
    if (!buffer)
        return;
    spa_data &d = buffer->buffer->datas[0];
    if (d.data && d.chunk) {
        // Clamping the offset first keeps maxsize - offset from wrapping below zero, so the range
        // read stays inside the mapped buffer.
        uint32_t offset = std::min(d.chunk->offset, d.maxsize);
        uint32_t bytes = std::min(d.chunk->size, d.maxsize - offset);
        int frames = (int)(bytes / (CHANNELS * sizeof(short)));
        rec.capture->quantum = frames;
        // Moves the stamp back by one cycle: 4096 bytes are 1024 frames, so about 21.3 ms are
        // subtracted.
        append((const char *)d.data + offset, bytes, now - (double)frames / RATE);
    }
    // Handed back even when it held no data, as the stream has a limited set of buffers and would
    // run dry.
    pw_stream_queue_buffer(rec.pw_rec, buffer);
}

static const pw_stream_events pw_events = [] {
    pw_stream_events events = {};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.process = pw_process;
    return events;
}();

static bool pw_start()
{
    pw_init(nullptr, nullptr);
    rec.pw_loop = pw_thread_loop_new("cq-capture", nullptr);
    // No node.latency unless asked: the program's stream alone decides the
    // graph's cycle while it plays; while it is paused the graph runs at the
    // server's default for the recording, as for any other stream.
    pw_properties *props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                             "Capture", PW_KEY_STREAM_CAPTURE_SINK, "true",
                                             nullptr);
    if (rec.capture->latency)
        pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%d/%d", rec.capture->latency, RATE);
    if (rec.capture->passive)
        pw_properties_set(props, PW_KEY_NODE_PASSIVE, "true");
    pw_thread_loop_lock(rec.pw_loop);
    pw_thread_loop_start(rec.pw_loop);
    rec.pw_rec = pw_stream_new_simple(pw_thread_loop_get_loop(rec.pw_loop), "sink monitor",
                                         props, &pw_events, nullptr);
    uint8_t pod[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod, sizeof pod);
    spa_audio_info_raw info = {};
    info.format = SPA_AUDIO_FORMAT_S16_LE;
    info.rate = RATE;
    info.channels = CHANNELS;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod *params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    int result = rec.pw_rec
                     ? pw_stream_connect(rec.pw_rec, PW_DIRECTION_INPUT, PW_ID_ANY,
                                         (pw_stream_flags)(PW_STREAM_FLAG_AUTOCONNECT |
                                                           PW_STREAM_FLAG_MAP_BUFFERS |
                                                           PW_STREAM_FLAG_RT_PROCESS),
                                         params, 1)
                     : -1;
    pw_thread_loop_unlock(rec.pw_loop);
    if (result < 0) {
        fprintf(stderr, "cq_latency: cannot record the sink's monitor through PipeWire\n");
        return false;
    }
    return true;
}

static void pw_stop()
{
    if (!rec.pw_loop)
        return;
    pw_thread_loop_lock(rec.pw_loop);
    if (rec.pw_rec)
        pw_stream_destroy(rec.pw_rec);
    pw_thread_loop_unlock(rec.pw_loop);
    pw_thread_loop_stop(rec.pw_loop);
    pw_thread_loop_destroy(rec.pw_loop);
    rec.pw_loop = nullptr;
    rec.pw_rec = nullptr;
}

bool sink_capture_start(SinkCapture &capture, const char *server)
{
    rec.capture = &capture;
    rec.realtime_tried = false;
    capture.samples.reserve((size_t)(capture.room_s * RATE * CHANNELS));
    capture.blocks.reserve((size_t)(capture.room_s * RATE / 64));
    bool ok = strcmp(server, "pipewire") == 0 ? pw_start() : pa_start();
    // Waits until the monitor runs (a passive one runs only while something plays).
    for (double deadline = bench_now() + 5; ok && !capture.passive; usleep(10000)) {
        std::lock_guard hold(capture.lock);
        if (!capture.blocks.empty())
            break;
        if (bench_now() > deadline) {
            fprintf(stderr, "cq_latency: the sink's monitor gives no audio\n");
            ok = false;
        }
    }
    if (!ok)
        sink_capture_stop();
    return ok;
}

void sink_capture_stop()
{
    // Both are called without asking which one ran: the other returns at its null loop, and so
    // does a repeated stop.
    pa_stop();
    pw_stop();
}

#endif
