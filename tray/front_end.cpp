#include "tray/front_end.h"

#include "engine/control.h"
#include "frame/options.h"
#include "tray/quiet.h"
#include "tray/settings.h"
#include "tray/sound_server.h"
#include "tray/window.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <pthread.h>

static const char APPLICATION_ID[] = "org.clatterquill.Tray";
static const char ICON_NAME[] = "clatterquill";
static const char ICON_MUTED_NAME[] = "clatterquill-muted";
static const char ICON_NO_SOUND_NAME[] = "clatterquill-nosound";
constexpr guint WATCH_INTERVAL_MS = 1000;

struct FrontEnd {
    bool want_window = false; // --preferences
    bool no_tray = false;     // --no-tray
    // The hand-over between the main thread and the front end's thread, in
    // POSIX primitives, which ThreadSanitizer sees (GLib's own use futexes).
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    int verdict = -1;           // a FrontEndStart, or -1 while undecided
    bool engine_ready = false;  // start-up is done: the control interface may be called
    bool started_silent = false; // no device opened at start-up
    GtkApplication *app = nullptr;
    GSimpleAction *mute = nullptr; // app.mute: its state is the one mute state shown
    char *icon_theme = nullptr; // the icon theme directory that holds our icons
    AppIndicator *indicator = nullptr;
    bool device_lost = false;   // no device open, or lost and not yet replaced
    bool restart_failed = false; // a fresh start for a sound server that came later did not run
    int recovery_failures = 0;
    guint ticks = 0;
    int remote_status = 0;      // what the running instance answered a later start
};
static struct FrontEnd FrontEnd;

void front_end_want_window() { FrontEnd.want_window = true; }
void front_end_no_tray() { FrontEnd.no_tray = true; }

void front_end_engine_ready()
{
    sound_server_first_attempt_done();
    pthread_mutex_lock(&FrontEnd.mutex);
    FrontEnd.engine_ready = true;
    pthread_cond_broadcast(&FrontEnd.changed);
    pthread_mutex_unlock(&FrontEnd.mutex);
}

// On the main thread, before engine_ready: only a front end that runs can
// bring sound back later; without one the program ends as clatterquill does.
bool front_end_start_without_audio()
{
    sound_server_first_attempt_done();
    pthread_mutex_lock(&FrontEnd.mutex);
    bool running = FrontEnd.verdict == FRONT_END_PRIMARY;
    FrontEnd.started_silent = running;
    pthread_mutex_unlock(&FrontEnd.mutex);
    return running;
}

static void announce(FrontEndStart verdict)
{
    pthread_mutex_lock(&FrontEnd.mutex);
    FrontEnd.verdict = verdict;
    pthread_cond_broadcast(&FrontEnd.changed);
    pthread_mutex_unlock(&FrontEnd.mutex);
}

static void wait_for_engine()
{
    pthread_mutex_lock(&FrontEnd.mutex);
    while (!FrontEnd.engine_ready)
        pthread_cond_wait(&FrontEnd.changed, &FrontEnd.mutex);
    FrontEnd.device_lost = FrontEnd.started_silent;
    pthread_mutex_unlock(&FrontEnd.mutex);
}

static bool holds_icon(const char *theme)
{
    char *icon = g_strdup_printf("%s/hicolor/scalable/apps/%s.svg", theme, ICON_NAME);
    bool found = g_file_test(icon, G_FILE_TEST_EXISTS);
    g_free(icon);
    return found;
}

// The icons lie in the installed hicolor theme, and beside the executable
// in a build tree. The one that holds them is also named to the
// StatusNotifier host, which draws the icon in a process of its own and
// sees neither path otherwise.
static void add_icon_paths()
{
    char *exe = g_file_read_link("/proc/self/exe", nullptr);
    if (!exe)
        return;
    char *dir = g_path_get_dirname(exe);
    char *installed = g_build_filename(dir, "..", "..", "share", "icons", nullptr);
    char *built = g_build_filename(dir, "icons", nullptr);
    GtkIconTheme *theme = gtk_icon_theme_get_default();
    gtk_icon_theme_append_search_path(theme, installed);
    gtk_icon_theme_append_search_path(theme, built);
    const char *candidates[] = {installed, built};
    for (const char *candidate : candidates)
        if (!FrontEnd.icon_theme && holds_icon(candidate))
            FrontEnd.icon_theme = g_canonicalize_filename(candidate, nullptr);
    g_free(built);
    g_free(installed);
    g_free(dir);
    g_free(exe);
}

static bool muted_now()
{
    GVariant *state = g_action_get_state(G_ACTION(FrontEnd.mute));
    bool muted = g_variant_get_boolean(state);
    g_variant_unref(state);
    return muted;
}

// The icon shows the worst of: no output device, muted, sound on; its
// title, which panels show as its tooltip, the set and the gain.
static void show_state_in_icon()
{
    if (!FrontEnd.indicator)
        return;
    char *summary = window_summary();
    if (g_strcmp0(app_indicator_get_title(FrontEnd.indicator), summary) != 0)
        app_indicator_set_title(FrontEnd.indicator, summary);
    g_free(summary);
    if (FrontEnd.device_lost)
        app_indicator_set_icon_full(FrontEnd.indicator, ICON_NO_SOUND_NAME,
                                    "clatterquill, no output device");
    else if (muted_now())
        app_indicator_set_icon_full(FrontEnd.indicator, ICON_MUTED_NAME, "clatterquill, muted");
    else
        app_indicator_set_icon_full(FrontEnd.indicator, ICON_NAME, "clatterquill, sound on");
}

// Whatever changed mute (the menu, the window, the key), the state is
// shown everywhere and saved.
static void show_and_save_mute(bool muted)
{
    g_simple_action_set_state(FrontEnd.mute, g_variant_new_boolean(muted));
    settings_save_bool(KEY_MUTE, muted);
    show_state_in_icon();
}

void front_end_mute_changed()
{
    show_and_save_mute(engine_get_mute());
}

static void on_mute_change(GSimpleAction *, GVariant *value, gpointer)
{
    bool muted = g_variant_get_boolean(value);
    engine_set_mute(muted);
    show_and_save_mute(muted);
}

static gboolean on_key_muted(gpointer muted)
{
    show_and_save_mute(GPOINTER_TO_INT(muted));
    return G_SOURCE_REMOVE;
}

// On the capture thread, engine_lock held: only hands the news over.
static void on_mute_key(int muted)
{
    g_idle_add(on_key_muted, GINT_TO_POINTER(muted));
}

void front_end_quit()
{
    settings_flush();
    engine_quit();
}

// The ending that a session's logout or a kill asks for saves as Quit does.
static gboolean on_end_signal(gpointer)
{
    front_end_quit();
}

static void on_replies_sent(GObject *, GAsyncResult *, gpointer) { front_end_quit(); }

// The program ends once what it has queued for the bus is written, or a
// second later at the latest (a bus that takes nothing more does not keep
// it from ending).
constexpr guint QUIT_REPLY_WAIT_MS = 1000;
static gboolean on_quit_due(gpointer)
{
    g_timeout_add(QUIT_REPLY_WAIT_MS, on_end_signal, nullptr);
    if (GDBusConnection *bus = g_application_get_dbus_connection(G_APPLICATION(FrontEnd.app)))
        g_dbus_connection_flush(bus, nullptr, on_replies_sent, nullptr);
    else
        front_end_quit();
    return G_SOURCE_REMOVE;
}

// Over the bus the application replies once the action has run, and
// queues that reply after this returns.
static void on_quit_action(GSimpleAction *, GVariant *, gpointer)
{
    g_idle_add(on_quit_due, nullptr);
}

static void on_preferences_action(GSimpleAction *, GVariant *, gpointer) { window_present(); }

void front_end_end_requested()
{
    g_idle_add(on_end_signal, nullptr);
}

static gboolean show_input_unreadable(gpointer why)
{
    window_set_note(WINDOW_NOTE_INPUT, (const char *)why);
    window_present();
    front_end_notify("clatterquill cannot hear the keyboard", (const char *)why);
    g_free(why);
    return G_SOURCE_REMOVE;
}

void front_end_input_unreadable(const char *why)
{
    g_idle_add(show_input_unreadable, g_strdup(why));
}

// Which way the keys come (the input service, or the devices themselves),
// as the window's input note, unless there is nothing to say.
static gboolean show_input_path(gpointer text)
{
    if (*(const char *)text)
        window_set_note(WINDOW_NOTE_INPUT, (const char *)text);
    g_free(text);
    return G_SOURCE_REMOVE;
}

void front_end_input_path(const char *text)
{
    g_idle_add(show_input_path, g_strdup(text));
}

static void add_action(GSimpleAction *action, const char *signal, GCallback handler)
{
    g_signal_connect(action, signal, handler, nullptr);
    g_action_map_add_action(G_ACTION_MAP(FrontEnd.app), G_ACTION(action));
    g_object_unref(action);
}

// What the menu and the window share: app.mute (its state is mute),
// app.preferences and app.quit; and the window's own.
static void add_actions()
{
    FrontEnd.mute = g_simple_action_new_stateful("mute", nullptr, g_variant_new_boolean(false));
    add_action(FrontEnd.mute, "change-state", G_CALLBACK(on_mute_change));
    add_action(g_simple_action_new("preferences", nullptr), "activate",
               G_CALLBACK(on_preferences_action));
    add_action(g_simple_action_new("quit", nullptr), "activate", G_CALLBACK(on_quit_action));
    window_add_actions(G_ACTION_MAP(FrontEnd.app));
}

static GtkWidget *menu_item(GtkWidget *menu, GtkWidget *item, const char *action)
{
    gtk_actionable_set_action_name(GTK_ACTIONABLE(item), action);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

static void make_indicator()
{
    GtkWidget *menu = gtk_menu_new();
    // A menu of the tray is in no window of the application: it is given
    // the application's actions itself.
    gtk_widget_insert_action_group(menu, "app", G_ACTION_GROUP(FrontEnd.app));
    GtkWidget *mute = menu_item(menu, gtk_check_menu_item_new_with_mnemonic("_Mute"), "app.mute");
    menu_item(menu, gtk_menu_item_new_with_mnemonic("_Preferences…"), "app.preferences");
    menu_item(menu, gtk_menu_item_new_with_mnemonic("_Quit"), "app.quit");
    gtk_widget_show_all(menu);

    FrontEnd.indicator = app_indicator_new("clatterquill", ICON_NAME,
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // Without a StatusNotifier host the indicator falls back to an XEmbed
    // icon, which only an X display has: elsewhere the fallback would only
    // fail (with a GTK critical at each start); the window stands in for the
    // icon then.
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
        AppIndicatorClass *indicator_class = APP_INDICATOR_GET_CLASS(FrontEnd.indicator);
        indicator_class->fallback = nullptr;
        indicator_class->unfallback = nullptr;
    }
    if (FrontEnd.icon_theme)
        app_indicator_set_icon_theme_path(FrontEnd.indicator, FrontEnd.icon_theme);
    app_indicator_set_menu(FrontEnd.indicator, GTK_MENU(menu));
    // A middle click on the icon.
    app_indicator_set_secondary_activate_target(FrontEnd.indicator, mute);
    app_indicator_set_status(FrontEnd.indicator, APP_INDICATOR_STATUS_ACTIVE);
    show_state_in_icon();
}

void front_end_notify(const char *summary, const char *body)
{
    GDBusConnection *bus = g_application_get_dbus_connection(G_APPLICATION(FrontEnd.app));
    if (!bus)
        return;
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susssasa{sv}i)", "clatterquill", 0u, ICON_NAME,
                                         summary, body, nullptr, nullptr, -1),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr,
                           nullptr);
}

// After failures, try less often: every second at first, then every ten.
static bool recovery_due()
{
    return FrontEnd.recovery_failures < 5 || FrontEnd.ticks % 10 == 0;
}

static void sound_back(const char *note, const char *summary)
{
    FrontEnd.device_lost = false;
    FrontEnd.recovery_failures = 0;
    window_show_device_note(note);
    front_end_notify(summary, note);
    show_state_in_icon();
}

static bool bus_call(const char *method, GVariant *parameters)
{
    GDBusConnection *bus = g_application_get_dbus_connection(G_APPLICATION(FrontEnd.app));
    if (!bus)
        return false;
    GVariant *reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply)
        g_variant_unref(reply);
    return reply != nullptr;
}

static bool window_shown()
{
    for (GList *window = gtk_application_get_windows(FrontEnd.app); window; window = window->next)
        if (gtk_widget_get_visible(GTK_WIDGET(window->data)))
            return true;
    return false;
}

// A sound server that this process's OpenAL cannot reach: a fresh start of
// the program reaches it. The name of the single instance is given up
// first, which the bus confirms, so that the fresh start takes it instead of
// handing its command line to this process.
static void start_afresh()
{
    settings_flush();
    bool shown = window_shown();
    bus_call("ReleaseName", g_variant_new("(s)", APPLICATION_ID));
    sound_server_restart(shown);
    bus_call("RequestName", g_variant_new("(su)", APPLICATION_ID, 0u));
    FrontEnd.restart_failed = true;
}

// After a start without sound, by a retry here or in a fresh start.
static void say_sound_back()
{
    char *note = g_strdup_printf("Now playing on \"%s\".", engine_get_device());
    sound_back(note, "clatterquill has sound");
    g_free(note);
}

static void watch_device()
{
    int connected = engine_device_connected();
    if (connected != 0 && !FrontEnd.device_lost)
        return;
    bool first = !FrontEnd.device_lost;
    FrontEnd.device_lost = true;
    // Looked at every second, however long the retries have failed.
    if (!FrontEnd.restart_failed && sound_server_appeared())
        start_afresh();
    if (!first && !recovery_due())
        return;
    bool silent_start = FrontEnd.started_silent;
    if (engine_recover_device() == 1) {
        FrontEnd.started_silent = false;
        if (silent_start) {
            say_sound_back();
            return;
        }
        char *note = g_strdup_printf("The output device went away; now playing on \"%s\".",
                                     engine_get_device());
        sound_back(note, "clatterquill moved to another output device");
        g_free(note);
        return;
    }
    FrontEnd.recovery_failures++;
    if (silent_start)
        return; // said once at the start
    window_show_device_note("The output device went away, and no other one opens; trying again.");
    show_state_in_icon();
    if (first) {
        fprintf(stderr, "The audio device went away and no other one opens; trying again\n");
        front_end_notify("clatterquill has no output device",
                         "The output device went away, and no other one opens.");
    }
}

static gboolean on_watch(gpointer)
{
    FrontEnd.ticks++;
    watch_device();
    return G_SOURCE_CONTINUE;
}

static const char SILENT_START_NOTE[] =
    "No output device opens, so there is no sound; clatterquill tries again every few seconds "
    "and plays as soon as one works.";

static void say_silent_start()
{
    window_show_device_note(SILENT_START_NOTE);
    front_end_notify("clatterquill has no sound", SILENT_START_NOTE);
}

// A panel that starts with the session may come up just after the program.
constexpr guint TRAY_HOST_GRACE_MS = 1500;
static const char NO_TRAY_HOST_NOTE[] =
    "No system tray runs in this desktop, so clatterquill has no icon; it plays all the same. "
    "This window opens again from the menu entry \"clatterquill\" or with "
    "\"clatterquill-tray --preferences\". On GNOME, the AppIndicator extension adds a tray.";

static bool bus_name_owned(const char *name)
{
    GDBusConnection *bus = g_application_get_dbus_connection(G_APPLICATION(FrontEnd.app));
    if (!bus)
        return false;
    GVariant *reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// An XEmbed tray manager owns the system tray selection of the screen.
static bool xembed_tray_runs()
{
    GdkDisplay *display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display))
        return false;
    Display *x = GDK_DISPLAY_XDISPLAY(display);
    char *name = g_strdup_printf("_NET_SYSTEM_TRAY_S%d", DefaultScreen(x));
    Atom selection = XInternAtom(x, name, False);
    g_free(name);
    return XGetSelectionOwner(x, selection) != None;
}

static gboolean on_tray_host_due(gpointer)
{
    if (!bus_name_owned("org.kde.StatusNotifierWatcher") && !xembed_tray_runs()) {
        fprintf(stderr, "No system tray runs; showing the preferences window instead of an icon\n");
        window_set_note(WINDOW_NOTE_TRAY, NO_TRAY_HOST_NOTE);
        window_present();
    }
    return G_SOURCE_REMOVE;
}

// A start of the program by the desktop while this one runs.
static void on_activate(GApplication *, gpointer) { window_present(); }

static const char ALREADY_RUNS[] = "clatterquill-tray already runs in this session";
// The word of a later start's command line that asks for the window; the
// others are KEY=VALUE, as the settings file writes them.
static const char PREFERENCES_WORD[] = "preferences";

// A later start of the program in this session: its options are applied
// here as the window would apply them, and what changed is told there.
static int on_command_line(GApplication *, GApplicationCommandLine *line, gpointer)
{
    int argc = 0;
    char **argv = g_application_command_line_get_arguments(line, &argc);
    bool window = false;
    int status = 0;
    GString *said = g_string_new(nullptr);
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], PREFERENCES_WORD) == 0) {
            window = true;
            continue;
        }
        char *equals = strchr(argv[i], '=');
        if (!equals)
            continue;
        *equals = 0;
        size_t before = said->len;
        if (said->len)
            g_string_append(said, ", ");
        if (!window_choose(argv[i], equals + 1, said)) {
            g_string_truncate(said, before);
            char *shown = settings_shown(equals + 1);
            g_application_command_line_printerr(line, "%s; it cannot take %s=%s\n", ALREADY_RUNS,
                                                argv[i], shown);
            g_free(shown);
            status = 1;
        }
    }
    if (said->len)
        g_application_command_line_print(line, "%s; changed there: %s\n", ALREADY_RUNS, said->str);
    else if (!window && argc <= 1)
        g_application_command_line_printerr(line, "%s; showing its preferences window\n",
                                            ALREADY_RUNS);
    if (window || argc <= 1)
        window_present();
    g_string_free(said, TRUE);
    g_strfreev(argv);
    return status;
}

// In a later start: hands what its command line asked for to the instance
// that runs, which prints what it did on this one's standard output and
// error; its exit status.
static int tell_running_instance(GApplication *app)
{
    const char *ignored[4];
    int ignoring = 0;
    if (settings_path_given())
        ignored[ignoring++] = "-p";
    if (Options.repeat_delay > 0)
        ignored[ignoring++] = "--repeat-delay";
    if (Options.repeat_rate > 0)
        ignored[ignoring++] = "--repeat-rate";
    if (FrontEnd.no_tray)
        ignored[ignoring++] = "--no-tray";
    if (ignoring) {
        fprintf(stderr, "%s; ignored there, as they take effect at a start only:", ALREADY_RUNS);
        for (int i = 0; i < ignoring; i++)
            fprintf(stderr, " %s", ignored[i]);
        fprintf(stderr, "\n");
    }
    char **given = settings_given();
    GPtrArray *words = g_ptr_array_new();
    g_ptr_array_add(words, (gpointer) "clatterquill-tray");
    if (FrontEnd.want_window)
        g_ptr_array_add(words, (gpointer)PREFERENCES_WORD);
    for (char **word = given; *word; word++)
        g_ptr_array_add(words, *word);
    int status = g_application_run(app, (int)words->len, (char **)words->pdata);
    g_ptr_array_free(words, TRUE);
    g_strfreev(given);
    return status;
}

static void run_front_end()
{
    add_icon_paths();
    g_simple_action_set_state(FrontEnd.mute, g_variant_new_boolean(engine_get_mute()));
    engine_watch_mute_key(on_mute_key);
    static constexpr int end_signals[] = {SIGTERM, SIGINT, SIGHUP};
    for (int signal : end_signals)
        g_unix_signal_add(signal, on_end_signal, nullptr);
    window_set_note(WINDOW_NOTE_SETTINGS, settings_note());
    window_watch_choices(show_state_in_icon);
    quiet_start();
    if (!FrontEnd.no_tray) {
        make_indicator();
        g_timeout_add(TRAY_HOST_GRACE_MS, on_tray_host_due, nullptr);
    }
    SoundServerRestart restart = sound_server_restart_kind();
    if (FrontEnd.want_window || restart == SOUND_SERVER_RESTARTED_WITH_WINDOW)
        window_present();
    if (FrontEnd.device_lost)
        say_silent_start();
    else if (restart != SOUND_SERVER_FIRST_START)
        say_sound_back();
    g_timeout_add(WATCH_INTERVAL_MS, on_watch, nullptr);
    g_application_hold(G_APPLICATION(FrontEnd.app));
    for (;;)
        g_main_context_iteration(nullptr, TRUE);
}

static gpointer front_end_thread(gpointer)
{
    if (!gtk_init_check(nullptr, nullptr)) {
        announce(FRONT_END_NO_DISPLAY);
        return nullptr;
    }
    FrontEnd.app = gtk_application_new(APPLICATION_ID, G_APPLICATION_HANDLES_COMMAND_LINE);
    GApplication *app = G_APPLICATION(FrontEnd.app);
    add_actions();
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
    g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), nullptr);

    GError *error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
        fprintf(stderr, "Cannot tell whether clatterquill-tray already runs (%s); starting anyway\n",
                error->message);
        g_error_free(error);
    } else if (g_application_get_is_remote(app)) {
        FrontEnd.remote_status = tell_running_instance(app);
        announce(FRONT_END_REMOTE);
        return nullptr;
    }
    announce(FRONT_END_PRIMARY);
    wait_for_engine();
    run_front_end();
    return nullptr;
}

int front_end_remote_status()
{
    return FrontEnd.remote_status;
}

FrontEndStart front_end_start()
{
    g_thread_unref(g_thread_new("front end", front_end_thread, nullptr));
    pthread_mutex_lock(&FrontEnd.mutex);
    while (FrontEnd.verdict < 0)
        pthread_cond_wait(&FrontEnd.changed, &FrontEnd.mutex);
    int verdict = FrontEnd.verdict;
    pthread_mutex_unlock(&FrontEnd.mutex);
    return (FrontEndStart)verdict;
}
