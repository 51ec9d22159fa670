#include "tray/quiet.h"

#include "engine/control.h"
#include "frame/options.h"
#include "tray/microphone.h"
#include "tray/settings.h"
#include "tray/toplevels.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <atspi/atspi.h>
#include <cstring>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

static constexpr const char *REASON_WORDS[QUIET_REASON_COUNT] = {
    "a full-screen window has focus", "an app on the list has focus",
    "a password field has focus", "a program records from a microphone"};

struct Quiet {
    bool enabled[QUIET_REASON_COUNT];
    bool holds[QUIET_REASON_COUNT]; // what has focus now gives that reason
    bool quiet;                     // as the engine was last told
    char **apps;                    // window classes, lower case
    Display *display;               // GDK's, on an X11 session; null otherwise
    Window root, active;            // the focused top-level window, or None
    Atom net_active_window, net_wm_state, net_wm_state_full_screen, net_client_list;
    Atom net_wm_window_type, net_wm_window_type_dock, net_wm_window_type_desktop;
    bool watching_x;
    AtspiEventListener *focus_listener;
    bool atspi_up;
    // Without X (Wayland): the compositor's list of windows where it offers
    // one, which tells the focused window's app and whether it is full
    // screen; else the app of the active window, from the accessibility bus.
    bool toplevels;
    AtspiEventListener *window_listener;
    char *active_app; // lower case, or null
};
static struct Quiet Quiet;

static void quiet_update()
{
    bool quiet = false;
    for (int i = 0; i < QUIET_REASON_COUNT; i++) {
        if (Quiet.enabled[i] && Quiet.holds[i]) {
            if (!Quiet.quiet)
                debug_log("Silent while %s", REASON_WORDS[i]);
            quiet = true;
            break;
        }
    }
    if (quiet == Quiet.quiet)
        return;
    if (!quiet)
        debug_log("Sound again: nothing silences it now");
    Quiet.quiet = quiet;
    engine_set_quiet(quiet);
}

// ---- The focused window, from the root window's _NET_ACTIVE_WINDOW ----

// The 32-bit items of a window's property into *items (for XFree), and how
// many there are: 0 when it has none or the window is gone.
static unsigned long property_items(Window window, Atom property, unsigned long **items)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    // The window may belong to another program and close at any moment; without the trap, the X
    // error would end this process.
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    // The length counts 32-bit units, so at most 1024 items come back and a longer property is cut
    // there.
    int status = XGetWindowProperty(Quiet.display, window, property, 0, 1024, False,
                                    AnyPropertyType, &type, &format, &count, &after, &data);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    // A missing property also answers Success, but with format 0, so the status alone does not
    // suffice.
    if (status != Success || format != 32 || !data) {
        if (data)
            XFree(data);
        *items = nullptr;
        return 0;
    }
    *items = (unsigned long *)data; // 32-bit items come as longs
    return count;
}

// The window's class in lower case, a new string for g_free; null when the window has none or is
// gone. quiet_set_apps lowers its entries the same way, so the two can be compared exactly.
static char *window_class(Window window)
{
    XClassHint hint = {nullptr, nullptr};
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    Status got = XGetClassHint(Quiet.display, window, &hint);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    if (!got)
        return nullptr;
    char *name = g_ascii_strdown(hint.res_class ? hint.res_class : "", -1);
    XFree(hint.res_name);
    XFree(hint.res_class);
    return name;
}

// Judges the window in Quiet.active afresh. With None there, both window reasons stop holding.
static void read_active_window()
{
    bool full_screen = false, listed = false;
    if (Quiet.active != None) {
        unsigned long *atoms = nullptr;
        unsigned long count = property_items(Quiet.active, Quiet.net_wm_state, &atoms);
        for (unsigned long i = 0; i < count; i++)
            full_screen |= atoms[i] == Quiet.net_wm_state_full_screen;
        if (atoms)
            XFree(atoms);
        char *name = window_class(Quiet.active);
        listed = name && Quiet.apps && g_strv_contains(Quiet.apps, name);
        g_free(name);
    }
    Quiet.holds[QUIET_FULL_SCREEN] = full_screen;
    Quiet.holds[QUIET_IN_APPS] = listed;
    quiet_update();
}

static void follow_active_window()
{
    unsigned long *items = nullptr;
    // items[0] exists only when the count is not 0; without the property no window counts as
    // active.
    Window active = property_items(Quiet.root, Quiet.net_active_window, &items) ? items[0] : None;
    if (items)
        XFree(items);
    // Our own windows keep the event mask GDK gave them; none of them is
    // full screen or an app of the list.
    if (active != None && gdk_x11_window_lookup_for_display(gdk_display_get_default(), active))
        active = None;
    // Events are asked for before the state is read below, so a change between the two still
    // arrives. Windows left behind keep their mask; on_x_event drops their events because they are
    // no longer Quiet.active.
    if (active != Quiet.active && active != None) {
        gdk_x11_display_error_trap_push(gdk_display_get_default());
        XSelectInput(Quiet.display, active, PropertyChangeMask); // this client's mask alone
        gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    }
    Quiet.active = active;
    read_active_window();
}

// Only looks on: each path returns GDK_FILTER_CONTINUE, so GDK still handles the event itself.
static GdkFilterReturn on_x_event(GdkXEvent *native, GdkEvent *, gpointer)
{
    const XEvent *event = (const XEvent *)native;
    if (event->type != PropertyNotify)
        return GDK_FILTER_CONTINUE;
    const XPropertyEvent &change = event->xproperty;
    if (change.window == Quiet.root && change.atom == Quiet.net_active_window)
        follow_active_window();
    else if (change.window == Quiet.active && Quiet.active != None &&
             (change.atom == Quiet.net_wm_state || change.atom == XA_WM_CLASS))
        read_active_window();
    return GDK_FILTER_CONTINUE;
}

static void watch_windows()
{
    if (Quiet.watching_x || !Quiet.display)
        return;
    Quiet.watching_x = true;
    GdkWindow *root = gdk_get_default_root_window();
    // gdk_window_set_events replaces the mask, so the events already chosen are put back in with
    // the new one.
    gdk_window_set_events(root, (GdkEventMask)(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
    // A null window means a filter for all events; other programs' windows have no GdkWindow here
    // to attach one to.
    gdk_window_add_filter(nullptr, on_x_event, nullptr);
    // Events tell of changes only, so the window that is active already has to be read once.
    follow_active_window();
}

// ---- The focused accessible, from the accessibility bus ----

static void on_focus(AtspiEvent *event, void *)
{
    // Only a gain of focus (detail1 not 0) is judged. A loss changes nothing; the next gain
    // replaces the answer.
    if (event->detail1 && event->source) {
        // A question to our own process would wait on this very thread.
        GError *error = nullptr;
        guint pid = atspi_accessible_get_process_id(event->source, &error);
        // A process that cannot be identified is treated as our own: its role is not asked for,
        // and it does not count as a password field.
        bool own = error || pid == (guint)getpid();
        g_clear_error(&error);
        AtspiRole role = own ? ATSPI_ROLE_INVALID : atspi_accessible_get_role(event->source, nullptr);
        Quiet.holds[QUIET_PASSWORD] = role == ATSPI_ROLE_PASSWORD_TEXT;
        quiet_update();
    }
    // The event is the callback's to free, including one that was ignored above.
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

// ---- The app of the active window, from the accessibility bus ----

// The app of an accessible in lower case, or null for one of our own
// process, whom a question would wait on this very thread.
static char *app_of(AtspiAccessible *accessible)
{
    GError *error = nullptr;
    guint pid = atspi_accessible_get_process_id(accessible, &error);
    bool own = error || pid == (guint)getpid();
    g_clear_error(&error);
    if (own)
        return nullptr;
    AtspiAccessible *app = atspi_accessible_get_application(accessible, nullptr);
    char *name = app ? atspi_accessible_get_name(app, nullptr) : nullptr;
    char *lower = name && *name ? g_ascii_strdown(name, -1) : nullptr;
    g_free(name);
    g_clear_object(&app);
    return lower;
}

static void read_active_app()
{
    Quiet.holds[QUIET_IN_APPS] = Quiet.active_app && Quiet.apps &&
                                 g_strv_contains(Quiet.apps, Quiet.active_app);
    quiet_update();
}

static void on_window(AtspiEvent *event, void *)
{
    if (event->source) {
        char *app = app_of(event->source);
        if (strcmp(event->type, "window:activate") == 0) {
            g_free(Quiet.active_app);
            Quiet.active_app = app;
        } else {
            if (app && Quiet.active_app && strcmp(app, Quiet.active_app) == 0)
                g_clear_pointer(&Quiet.active_app, g_free);
            g_free(app);
        }
        read_active_app();
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

static bool atspi_ready()
{
    if (!Quiet.atspi_up && atspi_init() <= 1) // 1: already initialised
        Quiet.atspi_up = true;
    return Quiet.atspi_up;
}

static void watch_active_app()
{
    if (Quiet.window_listener || !atspi_ready())
        return;
    Quiet.window_listener = atspi_event_listener_new(on_window, nullptr, nullptr);
    // A window closed while it was active says so by its destroy alone.
    for (const char *type : {"window:activate", "window:deactivate", "window:destroy"}) {
        GError *error = nullptr;
        if (!atspi_event_listener_register(Quiet.window_listener, type, &error)) {
            fprintf(stderr, "Cannot follow the active window on the accessibility bus (%s); "
                            "the apps of the list are not kept silent\n",
                    error ? error->message : "no reason given");
            g_clear_error(&error);
        }
    }
}

static void on_toplevel_focus(const char *app_id, bool full_screen)
{
    g_free(Quiet.active_app);
    Quiet.active_app = app_id && *app_id ? g_ascii_strdown(app_id, -1) : nullptr;
    Quiet.holds[QUIET_FULL_SCREEN] = full_screen;
    read_active_app();
}

static void watch_focus()
{
    if (Quiet.focus_listener)
        return;
    if (!atspi_ready())
        return;
    Quiet.focus_listener = atspi_event_listener_new(on_focus, nullptr, nullptr);
    GError *error = nullptr;
    if (!atspi_event_listener_register(Quiet.focus_listener, "object:state-changed:focused",
                                       &error)) {
        fprintf(stderr, "Cannot follow the focus on the accessibility bus (%s); "
                        "password fields are not kept silent\n",
                error ? error->message : "no reason given");
        g_clear_error(&error);
        g_clear_object(&Quiet.focus_listener);
    }
}

static void unwatch_focus()
{
    if (!Quiet.focus_listener)
        return;
    atspi_event_listener_deregister(Quiet.focus_listener, "object:state-changed:focused", nullptr);
    g_clear_object(&Quiet.focus_listener);
    // No event will correct this once the listener is gone; a stale true would silence the program
    // as soon as the reason is enabled again.
    Quiet.holds[QUIET_PASSWORD] = false;
}

// ---- The choices ----

static void on_microphone(bool in_use)
{
    Quiet.holds[QUIET_MICROPHONE] = in_use;
    quiet_update();
}

static void watch_what_is_enabled()
{
    if (Quiet.enabled[QUIET_MICROPHONE])
        microphone_watch(on_microphone);
    else
        microphone_unwatch();
    if (Quiet.display && (Quiet.enabled[QUIET_FULL_SCREEN] || Quiet.enabled[QUIET_IN_APPS]))
        watch_windows();
    if (!Quiet.display && !Quiet.toplevels && Quiet.enabled[QUIET_IN_APPS])
        watch_active_app();
    if (Quiet.enabled[QUIET_PASSWORD])
        watch_focus();
    else
        unwatch_focus();
    quiet_update();
}

void quiet_start()
{
    GdkDisplay *display = gdk_display_get_default();
    if (GDK_IS_X11_DISPLAY(display)) {
        Quiet.display = GDK_DISPLAY_XDISPLAY(display);
        Quiet.root = DefaultRootWindow(Quiet.display);
        Quiet.net_active_window = XInternAtom(Quiet.display, "_NET_ACTIVE_WINDOW", False);
        Quiet.net_wm_state = XInternAtom(Quiet.display, "_NET_WM_STATE", False);
        Quiet.net_wm_state_full_screen = XInternAtom(Quiet.display, "_NET_WM_STATE_FULLSCREEN", False);
        Quiet.net_client_list = XInternAtom(Quiet.display, "_NET_CLIENT_LIST", False);
        Quiet.net_wm_window_type = XInternAtom(Quiet.display, "_NET_WM_WINDOW_TYPE", False);
        Quiet.net_wm_window_type_dock =
            XInternAtom(Quiet.display, "_NET_WM_WINDOW_TYPE_DOCK", False);
        Quiet.net_wm_window_type_desktop =
            XInternAtom(Quiet.display, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
    } else {
        Quiet.toplevels = toplevels_start(on_toplevel_focus);
    }
    Quiet.apps = settings_get_list(KEY_QUIET_APPS);
    for (int i = 0; i < QUIET_REASON_COUNT; i++)
        Quiet.enabled[i] =
            !quiet_unavailable((QuietReason)i) && settings_get_bool(QUIET_REASON_KEYS[i]);
    watch_what_is_enabled();
}

const char *quiet_unavailable(QuietReason reason)
{
    // Without X the accessibility bus tells the app that has focus, and
    // only some compositors which window is full screen.
    if (reason == QUIET_FULL_SCREEN && !Quiet.display && !Quiet.toplevels)
        return "This desktop tells programs nothing of full-screen windows (GNOME offers "
               "no way to), so silence while one has focus cannot work here.";
    return nullptr;
}

bool quiet_enabled(QuietReason reason)
{
    return Quiet.enabled[reason];
}

void quiet_enable(QuietReason reason, bool on)
{
    Quiet.enabled[reason] = on && !quiet_unavailable(reason);
    settings_save_bool(QUIET_REASON_KEYS[reason], Quiet.enabled[reason]);
    watch_what_is_enabled();
}

// Borrowed from the record: quiet_set_apps frees this list, so the pointer must not be kept across
// that call.
const char *const *quiet_apps()
{
    return Quiet.apps;
}

void quiet_set_apps(const char *const *classes)
{
    char **apps = g_new0(char *, g_strv_length((char **)classes) + 1);
    for (int i = 0; classes[i]; i++)
        apps[i] = g_ascii_strdown(classes[i], -1);
    g_strfreev(Quiet.apps);
    Quiet.apps = apps;
    settings_save_list(KEY_QUIET_APPS, Quiet.apps);
    if (Quiet.watching_x)
        read_active_window();
    else
        read_active_app();
}

// Takes name (a new string, or null) into names, unless it is empty or
// there already.
// The apps on the accessibility bus but our own.
static char **running_accessible_apps()
{
    GPtrArray *names = g_ptr_array_new();
    AtspiAccessible *desktop = atspi_ready() ? atspi_get_desktop(0) : nullptr;
    int count = desktop ? atspi_accessible_get_child_count(desktop, nullptr) : 0;
    for (int i = 0; i < count; i++) {
        AtspiAccessible *app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        app_id_add_once(names, app ? app_of(app) : nullptr);
        g_clear_object(&app);
    }
    g_clear_object(&desktop);
    g_ptr_array_add(names, nullptr);
    return (char **)g_ptr_array_free(names, FALSE);
}

// A panel, a dock or the desktop's own window: no app to be silent in.
static bool of_the_desktop(Window window)
{
    unsigned long *types = nullptr;
    unsigned long count = property_items(window, Quiet.net_wm_window_type, &types);
    bool desktop = false;
    for (unsigned long i = 0; i < count; i++)
        desktop |= types[i] == Quiet.net_wm_window_type_dock ||
                   types[i] == Quiet.net_wm_window_type_desktop;
    if (types)
        XFree(types);
    return desktop;
}

char **quiet_running_apps()
{
    if (Quiet.toplevels)
        return toplevels_app_ids();
    if (!Quiet.display)
        return running_accessible_apps();
    GPtrArray *names = g_ptr_array_new();
    unsigned long *windows = nullptr;
    unsigned long count = property_items(Quiet.root, Quiet.net_client_list, &windows);
    for (unsigned long i = 0; i < count; i++) {
        // Nor this program's own windows.
        if (gdk_x11_window_lookup_for_display(gdk_display_get_default(), windows[i]) ||
            of_the_desktop(windows[i]))
            continue;
        app_id_add_once(names, window_class(windows[i]));
    }
    if (windows)
        XFree(windows);
    g_ptr_array_add(names, nullptr);
    return (char **)g_ptr_array_free(names, FALSE);
}
