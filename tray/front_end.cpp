#include "tray/front_end.h"

#include "engine/control.h"
#include "tray/settings.h"
#include "tray/window.h"

#include <cstdio>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <pthread.h>

static const char APPLICATION_ID[] = "org.clatterquill.Tray";
static const char ICON_NAME[] = "clatterquill";
static const char ICON_MUTED_NAME[] = "clatterquill-muted";
constexpr guint WATCH_INTERVAL_MS = 1000;

struct FrontEnd {
    bool want_window = false; // --preferences
    bool no_tray = false;     // --no-tray
    // The hand-over between the main thread and the front end's thread, in
    // POSIX primitives, which ThreadSanitizer sees (GLib's own use futexes).
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    int verdict = -1;           // a FrontEndStart, or -1 while undecided
    bool engine_ready = false;  // audio is open: the control interface may be called
    GtkApplication *app = nullptr;
    char *icon_theme = nullptr; // the icon theme directory that holds our icons
    AppIndicator *indicator = nullptr;
    GtkCheckMenuItem *mute_item = nullptr;
    gulong mute_handler = 0;
    int muted = 0;              // as the icon and the controls show it
    bool device_lost = false;   // lost, and not yet moved to a device that works
    int recovery_failures = 0;
    guint ticks = 0;
};
static struct FrontEnd FrontEnd;

void front_end_want_window() { FrontEnd.want_window = true; }
void front_end_no_tray() { FrontEnd.no_tray = true; }

void front_end_engine_ready()
{
    pthread_mutex_lock(&FrontEnd.mutex);
    FrontEnd.engine_ready = true;
    pthread_cond_broadcast(&FrontEnd.changed);
    pthread_mutex_unlock(&FrontEnd.mutex);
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

static void show_mute_in_icon(int muted)
{
    if (!FrontEnd.indicator)
        return;
    app_indicator_set_icon_full(FrontEnd.indicator, muted ? ICON_MUTED_NAME : ICON_NAME,
                                muted ? "clatterquill, muted" : "clatterquill, sound on");
    g_signal_handler_block(FrontEnd.mute_item, FrontEnd.mute_handler);
    gtk_check_menu_item_set_active(FrontEnd.mute_item, muted);
    g_signal_handler_unblock(FrontEnd.mute_item, FrontEnd.mute_handler);
}

static void show_mute(int muted)
{
    FrontEnd.muted = muted;
    show_mute_in_icon(muted);
    window_show_mute(muted);
}

void front_end_set_mute(int muted)
{
    engine_set_mute(muted);
    settings_save_bool(KEY_MUTE, muted);
    show_mute(muted);
}

void front_end_quit()
{
    settings_flush();
    engine_quit();
}

static void on_mute_item(GtkCheckMenuItem *item, gpointer)
{
    front_end_set_mute(gtk_check_menu_item_get_active(item));
}

static void on_preferences_item(GtkMenuItem *, gpointer) { window_present(); }
static void on_quit_item(GtkMenuItem *, gpointer) { front_end_quit(); }

static void menu_item(GtkWidget *menu, GtkWidget *item, GCallback handler)
{
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    g_signal_connect(item, "activate", handler, nullptr);
}

static void make_indicator()
{
    GtkWidget *menu = gtk_menu_new();
    GtkWidget *mute = gtk_check_menu_item_new_with_mnemonic("_Mute");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mute);
    FrontEnd.mute_item = GTK_CHECK_MENU_ITEM(mute);
    FrontEnd.mute_handler = g_signal_connect(mute, "toggled", G_CALLBACK(on_mute_item), nullptr);
    menu_item(menu, gtk_menu_item_new_with_mnemonic("_Preferences…"),
              G_CALLBACK(on_preferences_item));
    menu_item(menu, gtk_menu_item_new_with_mnemonic("_Quit"), G_CALLBACK(on_quit_item));
    gtk_widget_show_all(menu);

    FrontEnd.indicator = app_indicator_new("clatterquill", ICON_NAME,
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (FrontEnd.icon_theme)
        app_indicator_set_icon_theme_path(FrontEnd.indicator, FrontEnd.icon_theme);
    app_indicator_set_title(FrontEnd.indicator, "clatterquill");
    app_indicator_set_menu(FrontEnd.indicator, GTK_MENU(menu));
    app_indicator_set_status(FrontEnd.indicator, APP_INDICATOR_STATUS_ACTIVE);
    show_mute_in_icon(FrontEnd.muted);
}

// A desktop notification where a notification server runs; nothing otherwise.
static void notify(const char *summary, const char *body)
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

static void watch_device()
{
    int connected = engine_device_connected();
    if (connected != 0 && !FrontEnd.device_lost)
        return;
    bool first = !FrontEnd.device_lost;
    FrontEnd.device_lost = true;
    if (!first && !recovery_due())
        return;
    if (engine_recover_device() == 1) {
        FrontEnd.device_lost = false;
        FrontEnd.recovery_failures = 0;
        char *note = g_strdup_printf("The output device went away; now playing on \"%s\".",
                                     engine_get_device());
        window_show_device_note(note);
        notify("clatterquill moved to another output device", note);
        g_free(note);
        return;
    }
    FrontEnd.recovery_failures++;
    window_show_device_note("The output device went away, and no other one opens; trying again.");
    if (first)
        notify("clatterquill has no output device", "The output device went away, and no other one opens.");
}

static gboolean on_watch(gpointer)
{
    FrontEnd.ticks++;
    int muted = engine_get_mute(); // the mute key's double press changes it too
    if (muted != FrontEnd.muted)
        show_mute(muted);
    watch_device();
    return G_SOURCE_CONTINUE;
}

static void on_preferences_action(GSimpleAction *, GVariant *, gpointer) { window_present(); }

// A second plain start of the program while this one runs.
static void on_activate(GApplication *, gpointer) { window_present(); }

static void run_front_end()
{
    add_icon_paths();
    FrontEnd.muted = engine_get_mute();
    if (!FrontEnd.no_tray)
        make_indicator();
    if (FrontEnd.want_window)
        window_present();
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
    FrontEnd.app = gtk_application_new(APPLICATION_ID, G_APPLICATION_DEFAULT_FLAGS);
    GApplication *app = G_APPLICATION(FrontEnd.app);
    GSimpleAction *preferences = g_simple_action_new("preferences", nullptr);
    g_signal_connect(preferences, "activate", G_CALLBACK(on_preferences_action), nullptr);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(preferences));
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);

    GError *error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
        fprintf(stderr, "Cannot tell whether clatterquill-tray already runs (%s); starting anyway\n",
                error->message);
        g_error_free(error);
    } else if (g_application_get_is_remote(app)) {
        if (FrontEnd.want_window) {
            g_action_group_activate_action(G_ACTION_GROUP(app), "preferences", nullptr);
        } else {
            fprintf(stderr, "clatterquill-tray already runs in this session; "
                            "showing its preferences window\n");
            g_application_activate(app);
        }
        g_dbus_connection_flush_sync(g_application_get_dbus_connection(app), nullptr, nullptr);
        announce(FRONT_END_REMOTE);
        return nullptr;
    }
    announce(FRONT_END_PRIMARY);
    wait_for_engine();
    run_front_end();
    return nullptr;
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
