/*
 * Keeps one record for each window the compositor lists and reports through a callback which one
 * has focus. toplevels_start finds and binds the manager, on_toplevel makes a record per window,
 * and the handle events fill it in. Nothing is reported until a window's done event, so app id and
 * states go out together. The records and the focused one are shared, without a lock, by the event
 * handlers and toplevels_app_ids.
 */
#include "tray/toplevels.h"

#include "wlr-foreign-toplevel-client.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gdk/gdkwayland.h>
#include <glib.h>

// The version whose states hold full screen.
constexpr uint32_t MANAGER_VERSION = 2;

// One window: its app id, and what its latest states say, taken at its
// done event.
struct Toplevel {
    // Owned by the record; null until the first app id event.
    char *app_id;
    bool activated, full_screen;
};

static struct Toplevels {
    // Null until on_global binds it and again after on_finished, so it also tells whether the list
    // was found.
    zwlr_foreign_toplevel_manager_v1 *manager;
    GPtrArray *windows;     // of Toplevel, open now
    const Toplevel *active; // the focused window, or null
    void (*changed)(const char *app_id, bool full_screen);
} Toplevels;

// The callback gets the record's own string, which the next app id event or the window's closing
// frees: it must copy what it keeps.
static void tell(const Toplevel *active)
{
    Toplevels.active = active;
    Toplevels.changed(active ? active->app_id : nullptr, active && active->full_screen);
}

static void on_title(void *, zwlr_foreign_toplevel_handle_v1 *, const char *) {}

static void on_app_id(void *data, zwlr_foreign_toplevel_handle_v1 *, const char *app_id)
{
    Toplevel *window = (Toplevel *)data;
    g_free(window->app_id);
    window->app_id = g_strdup(app_id);
}
static void on_output(void *, zwlr_foreign_toplevel_handle_v1 *, wl_output *) {}

// Each event carries the full set of states, so both flags start at false and a state not listed
// is off. An array of 8 bytes holds two states; an empty one clears both flags.
static void on_state(void *data, zwlr_foreign_toplevel_handle_v1 *, wl_array *states)
{
    Toplevel *window = (Toplevel *)data;
    window->activated = window->full_screen = false;
    const uint32_t *state = (const uint32_t *)states->data;
    for (size_t i = 0; i < states->size / sizeof *state; i++) {
        window->activated |= state[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
        window->full_screen |= state[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_FULLSCREEN;
    }
}

// When focus goes from A to B, A's done may come first: null is told, then B. If B's comes first,
// B is already the active one and A's done tells nothing.
static void on_done(void *data, zwlr_foreign_toplevel_handle_v1 *)
{
    const Toplevel *window = (const Toplevel *)data;
    if (window->activated)
        tell(window);
    else if (Toplevels.active == window)
        tell(nullptr);
}

static void on_closed(void *data, zwlr_foreign_toplevel_handle_v1 *handle)
{
    Toplevel *window = (Toplevel *)data;
    // Must come before the record is freed, or active would point to freed memory.
    if (Toplevels.active == window)
        tell(nullptr);
    g_ptr_array_remove(Toplevels.windows, window);
    zwlr_foreign_toplevel_handle_v1_destroy(handle);
    g_free(window->app_id);
    g_free(window);
}

// In the protocol's event order; on_output stands for both entering and leaving an output.
static const zwlr_foreign_toplevel_handle_v1_listener TOPLEVEL_LISTENER = {
    on_title, on_app_id, on_output, on_output, on_state, on_done, on_closed,
};

static void on_toplevel(void *, zwlr_foreign_toplevel_manager_v1 *,
                        zwlr_foreign_toplevel_handle_v1 *handle)
{
    Toplevel *window = g_new0(Toplevel, 1);
    g_ptr_array_add(Toplevels.windows, window);
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &TOPLEVEL_LISTENER, window);
}

static void on_finished(void *, zwlr_foreign_toplevel_manager_v1 *manager)
{
    zwlr_foreign_toplevel_manager_v1_destroy(manager);
    Toplevels.manager = nullptr;
}

static const zwlr_foreign_toplevel_manager_v1_listener MANAGER_LISTENER = {on_toplevel,
                                                                          on_finished};

static void on_global(void *, wl_registry *registry, uint32_t name, const char *interface,
                      uint32_t version)
{
    if (Toplevels.manager || strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) != 0)
        return;
    // Binding above the offered version is a protocol error: an offer of 1 binds 1, an offer of 3
    // binds 2.
    Toplevels.manager = (zwlr_foreign_toplevel_manager_v1 *)wl_registry_bind(
        registry, name, &zwlr_foreign_toplevel_manager_v1_interface,
        std::min(version, MANAGER_VERSION));
}

static void on_global_remove(void *, wl_registry *, uint32_t) {}

static const wl_registry_listener REGISTRY_LISTENER = {on_global, on_global_remove};

bool toplevels_start(void (*changed)(const char *app_id, bool full_screen))
{
    GdkDisplay *gdk = gdk_display_get_default();
    if (!GDK_IS_WAYLAND_DISPLAY(gdk))
        return false;
    wl_display *display = gdk_wayland_display_get_wl_display(gdk);
    // The globals are asked on a queue of our own, so that the round trip
    // dispatches none of GDK's events; the list then joins GDK's queue,
    // which GDK's main loop dispatches.
    wl_event_queue *queue = wl_display_create_queue(display);
    wl_display *wrapper = (wl_display *)wl_proxy_create_wrapper(display);
    wl_proxy_set_queue((wl_proxy *)wrapper, queue);
    wl_registry *registry = wl_display_get_registry(wrapper);
    wl_registry_add_listener(registry, &REGISTRY_LISTENER, nullptr);
    // Returns after the registry has announced its globals, so a manager still null means none is
    // offered.
    wl_display_roundtrip_queue(display, queue);
    if (Toplevels.manager) {
        // Must precede the destruction of our queue; handles the manager creates inherit its
        // queue.
        wl_proxy_set_queue((wl_proxy *)Toplevels.manager, nullptr);
        Toplevels.changed = changed;
        Toplevels.windows = g_ptr_array_new();
        zwlr_foreign_toplevel_manager_v1_add_listener(Toplevels.manager, &MANAGER_LISTENER, nullptr);
    }
    wl_registry_destroy(registry);
    wl_proxy_wrapper_destroy(wrapper);
    wl_event_queue_destroy(queue);
    return Toplevels.manager != nullptr;
}

// Compares with each entry, so the closing null may be added only after the last id.
void app_id_add_once(GPtrArray *ids, char *id)
{
    bool seen = !id || !*id;
    for (guint i = 0; i < ids->len && !seen; i++)
        seen = strcmp((char *)ids->pdata[i], id) == 0;
    if (seen)
        g_free(id);
    else
        g_ptr_array_add(ids, id);
}

char **toplevels_app_ids()
{
    GPtrArray *ids = g_ptr_array_new();
    // A window without an app id yields null here and is skipped; before a successful start the
    // list is empty.
    for (guint i = 0; Toplevels.windows && i < Toplevels.windows->len; i++)
        app_id_add_once(ids, g_strdup(((const Toplevel *)Toplevels.windows->pdata[i])->app_id));
    g_ptr_array_add(ids, nullptr);
    return (char **)g_ptr_array_free(ids, FALSE);
}
