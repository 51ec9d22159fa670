/*
 * Turns the server's change events into a single in-use flag by listing everything again, not by
 * tracking each stream. A ready context subscribes and counts; each event starts another count,
 * which lists sources, then recordings, and ends in count_done, where tell passes on only a
 * changed answer. A failed or ended context reports no use and sets a timer that builds a new one.
 * All steps share the one static struct, whose loop pointer also marks that watching is on.
 */
#include "tray/microphone.h"

#include "frame/options.h"

#include <glib.h>
#include <pulse/glib-mainloop.h>
#include <pulse/pulseaudio.h>

// How long after the server went away (or was not there) to try again.
constexpr guint RECONNECT_SECONDS = 5;

static struct Microphone {
    pa_glib_mainloop *loop;
    pa_context *context;
    void (*changed)(bool in_use);
    bool in_use;       // as changed was last told
    guint retry;       // the timeout that connects again, or 0
    // A count under way: the sources that are monitors, by index, then the
    // recordings on the others.
    GHashTable *monitors;
    int recordings;
    bool counting, count_again;
} Microphone;

static void tell(bool in_use)
{
    if (in_use == Microphone.in_use)
        return;
    Microphone.in_use = in_use;
    debug_log("A microphone is %s", in_use ? "in use" : "no longer in use");
    Microphone.changed(in_use);
}

static void count();

static void count_done()
{
    Microphone.counting = false;
    tell(Microphone.recordings > 0);
    // Events during a count collapse into one more: three of them set the flag three times, and a
    // single recount follows.
    if (Microphone.count_again) {
        Microphone.count_again = false;
        count();
    }
}

static void on_source_output(pa_context *, const pa_source_output_info *info, int last, void *)
{
    // last is nonzero at the list's end and also on an error; info holds no entry then.
    if (last) {
        count_done();
        return;
    }
    // Keys are the index plus one, as on_source stores them, so source 0 is key 1 and no key is
    // null.
    bool monitor = g_hash_table_contains(Microphone.monitors, GUINT_TO_POINTER(info->source + 1));
    // A corked (paused) stream takes in no sound, so it does not count.
    if (!monitor && !info->corked)
        Microphone.recordings++;
}

static void on_source(pa_context *context, const pa_source_info *info, int last, void *)
{
    if (!last) {
        if (info->monitor_of_sink != PA_INVALID_INDEX)
            g_hash_table_add(Microphone.monitors, GUINT_TO_POINTER(info->index + 1));
        return;
    }
    pa_operation *listing = pa_context_get_source_output_info_list(context, on_source_output, nullptr);
    if (listing)
        pa_operation_unref(listing);
    else
        count_done();
}

// Counts the recordings anew: the sources first, to know the monitors.
static void count()
{
    if (Microphone.counting) {
        Microphone.count_again = true; // after the count under way, which may have missed it
        return;
    }
    Microphone.counting = true;
    Microphone.recordings = 0;
    g_hash_table_remove_all(Microphone.monitors);
    // Without an operation no callback will come, so the count is ended here; otherwise counting
    // would stay set and block later counts.
    pa_operation *listing = pa_context_get_source_info_list(Microphone.context, on_source, nullptr);
    if (listing)
        pa_operation_unref(listing);
    else
        count_done();
}

static void on_event(pa_context *, pa_subscription_event_type_t, uint32_t, void *)
{
    count();
}

static void connect_later();

static void on_state(pa_context *context, void *)
{
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
        debug_log("Following the sound server's recordings");
        pa_context_set_subscribe_callback(context, on_event, nullptr);
        pa_operation *subscribing = pa_context_subscribe(
            context, (pa_subscription_mask_t)(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SOURCE),
            nullptr, nullptr);
        if (subscribing)
            pa_operation_unref(subscribing);
        // Counted after subscribing, so that a recording begun in between still raises an event.
        count();
        break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        debug_log("No sound server to tell of microphones (%s); trying again in %u s",
                  pa_strerror(pa_context_errno(context)), RECONNECT_SECONDS);
        tell(false);
        connect_later();
        break;
    default:
        break;
    }
}

static void disconnect()
{
    if (!Microphone.context)
        return;
    // The callbacks go first: disconnecting ends the context, and on_state would answer that by
    // scheduling a retry.
    pa_context_set_state_callback(Microphone.context, nullptr, nullptr);
    pa_context_set_subscribe_callback(Microphone.context, nullptr, nullptr);
    pa_context_disconnect(Microphone.context);
    pa_context_unref(Microphone.context);
    Microphone.context = nullptr;
    // A count cut off here never reaches count_done; left set, the flag would stop the next
    // context from counting.
    Microphone.counting = Microphone.count_again = false;
}

static void connect_now()
{
    disconnect();
    Microphone.context = pa_context_new(pa_glib_mainloop_get_api(Microphone.loop), "clatterquill");
    if (!Microphone.context)
        return;
    pa_context_set_state_callback(Microphone.context, on_state, nullptr);
    // Never starts a server of its own.
    if (pa_context_connect(Microphone.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        on_state(Microphone.context, nullptr);
}

static gboolean on_retry(gpointer)
{
    // Cleared before connecting, since a failure there may set a new timer whose id must be kept.
    Microphone.retry = 0;
    connect_now();
    return G_SOURCE_REMOVE;
}

// From within a callback of the context: it is let go of from the main loop.
static void connect_later()
{
    // One timer at most, however often a failure is reported.
    if (!Microphone.retry)
        Microphone.retry = g_timeout_add_seconds(RECONNECT_SECONDS, on_retry, nullptr);
}

void microphone_watch(void (*changed)(bool in_use))
{
    if (Microphone.loop)
        return;
    Microphone.changed = changed;
    Microphone.loop = pa_glib_mainloop_new(nullptr);
    Microphone.monitors = g_hash_table_new(nullptr, nullptr);
    connect_now();
}

void microphone_unwatch()
{
    if (!Microphone.loop)
        return;
    if (Microphone.retry)
        g_source_remove(Microphone.retry);
    Microphone.retry = 0;
    // The context runs on the loop's API, so it is released before the loop is freed.
    disconnect();
    tell(false);
    g_clear_pointer(&Microphone.monitors, g_hash_table_destroy);
    pa_glib_mainloop_free(Microphone.loop);
    Microphone.loop = nullptr;
}
