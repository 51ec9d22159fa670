/*
 * Asks the running desktop how keys repeat and whether a touchpad tap clicks. The Wayland half
 * opens a short-lived connection of its own, on which one answer leads to the next: the registry
 * announces a seat, the seat its keyboard, and the keyboard sends its repeat rate, all gathered in
 * one WaylandQuery on the stack. The GNOME half reads GSettings after checking that the schema
 * exists. A null source tells the caller to look elsewhere.
 */
#include "capture/desktop.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

// --- The compositor ---------------------------------------------------------

struct WaylandQuery {
    wl_seat *seat;
    wl_keyboard *keyboard;
    bool answered;
    RepeatTiming timing;
};

// The compositor hands over a descriptor with the keymap, and the receiver owns it; left open, it
// would leak.
static void on_keymap(void *, wl_keyboard *, uint32_t, int32_t fd, uint32_t) { close(fd); }
static void on_enter(void *, wl_keyboard *, uint32_t, wl_surface *, wl_array *) {}
static void on_leave(void *, wl_keyboard *, uint32_t, wl_surface *) {}
static void on_key(void *, wl_keyboard *, uint32_t, uint32_t, uint32_t, uint32_t) {}
static void on_modifiers(void *, wl_keyboard *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

static void on_repeat_info(void *data, wl_keyboard *, int32_t rate, int32_t delay)
{
    // The protocol gives the rate in keys a second, while RepeatTiming wants the gap: 25 a second
    // becomes 1000 / 25 = 40 ms. A rate above 1000 divides down to 0, which repeat_key_event
    // raises to 1 ms.
    WaylandQuery *query = (WaylandQuery *)data;
    // A rate of 0 is the compositor's way to say that keys do not repeat.
    query->timing = {rate > 0, delay, rate > 0 ? 1000 / rate : 0};
    query->answered = true;
}

static const wl_keyboard_listener KEYBOARD_LISTENER = {on_keymap,    on_enter,       on_leave,
                                                       on_key,       on_modifiers,   on_repeat_info};

static void on_capabilities(void *data, wl_seat *seat, uint32_t capabilities)
{
    WaylandQuery *query = (WaylandQuery *)data;
    // Capabilities can be announced more than once; the check on the keyboard keeps a second
    // announcement from making a second object that nothing would destroy.
    if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && !query->keyboard) {
        query->keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(query->keyboard, &KEYBOARD_LISTENER, query);
    }
}
static void on_seat_name(void *, wl_seat *, const char *) {}
static const wl_seat_listener SEAT_LISTENER = {on_capabilities, on_seat_name};

static void on_global(void *data, wl_registry *registry, uint32_t id, const char *interface,
                      uint32_t version)
{
    WaylandQuery *query = (WaylandQuery *)data;
    // repeat_info came with version 4 of the seat.
    if (strcmp(interface, wl_seat_interface.name) == 0 && !query->seat && version >= 4) {
        query->seat = (wl_seat *)wl_registry_bind(registry, id, &wl_seat_interface, 4);
        wl_seat_add_listener(query->seat, &SEAT_LISTENER, query);
    }
}
static void on_global_remove(void *, wl_registry *, uint32_t) {}
static const wl_registry_listener REGISTRY_LISTENER = {on_global, on_global_remove};

// Dispatches what arrives within timeout_ms; false when the connection fails.
static bool dispatch_for(wl_display *display, int timeout_ms)
{
    // libwayland refuses to prepare a read while events wait in the queue, so those are dispatched
    // first. Once prepared, a read must be either done or cancelled, which is why the early exits
    // below cancel it.
    while (wl_display_prepare_read(display) != 0)
        if (wl_display_dispatch_pending(display) < 0)
            return false;
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display);
        return false;
    }
    pollfd ready = {wl_display_get_fd(display), POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) <= 0) {
        wl_display_cancel_read(display);
        return true;
    }
    if (wl_display_read_events(display) < 0)
        return false;
    return wl_display_dispatch_pending(display) >= 0;
}

DesktopTiming wayland_repeat_timing()
{
    const char *name = getenv("WAYLAND_DISPLAY");
    if (!name || !*name)
        return {{}, nullptr};
    wl_display *display = wl_display_connect(nullptr);
    if (!display)
        return {{}, nullptr};
    WaylandQuery query = {};
    wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &REGISTRY_LISTENER, &query);
    // A compositor that hangs costs the start a second, no more.
    constexpr int STEP_MS = 50, STEPS = 20;
    // The listeners run inside dispatch_for, and the requests they make go out with the flush of
    // the next turn, so the answer takes several turns. Twenty waits of 50 ms add up to 1000 ms.
    for (int i = 0; i < STEPS && !query.answered; i++)
        if (!dispatch_for(display, STEP_MS))
            break;
    // The listeners hold a pointer to the local query, so the connection must not outlive this
    // function.
    if (query.keyboard)
        wl_keyboard_destroy(query.keyboard);
    if (query.seat)
        wl_seat_destroy(query.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    if (!query.answered)
        return {{}, nullptr};
    return {query.timing, "the compositor"};
}

// --- GNOME ------------------------------------------------------------------

// The settings of a schema, or null where it is not installed (GSettings
// would abort the process for a schema it does not know).
static GSettings *settings_if_installed(const char *schema_id)
{
    GSettingsSchemaSource *source = g_settings_schema_source_get_default();
    if (!source)
        return nullptr;
    GSettingsSchema *schema = g_settings_schema_source_lookup(source, schema_id, TRUE);
    if (!schema)
        return nullptr;
    GSettings *settings = g_settings_new_full(schema, nullptr, nullptr);
    // The settings object holds its own reference to the schema, so the one from the lookup is
    // given back.
    g_settings_schema_unref(schema);
    return settings;
}

DesktopTiming gnome_repeat_timing()
{
    GSettings *keyboard = settings_if_installed("org.gnome.desktop.peripherals.keyboard");
    if (!keyboard)
        return {{}, nullptr};
    RepeatTiming timing = {(bool)g_settings_get_boolean(keyboard, "repeat"),
                           (int)g_settings_get_uint(keyboard, "delay"),
                           (int)g_settings_get_uint(keyboard, "repeat-interval")};
    g_object_unref(keyboard);
    return {timing, "GNOME's keyboard settings"};
}

int gnome_tap_to_click()
{
    GSettings *touchpad = settings_if_installed("org.gnome.desktop.peripherals.touchpad");
    if (!touchpad)
        return -1;
    int on = g_settings_get_boolean(touchpad, "tap-to-click");
    g_object_unref(touchpad);
    return on;
}
