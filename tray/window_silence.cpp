// The silence room: the switches that silence while something has focus,
// the list of apps that do, and why a switch cannot be had here.
#include "tray/window_rooms.h"

#include "tray/quiet.h"

#include <cstring>

static struct Silence {
    GtkToggleButton *quiet[QUIET_REASON_COUNT];
    GtkEntry *apps;
    GtkComboBoxText *running_apps;
    GtkLabel *note;
} Silence;

static void show_running_apps()
{
    if (quiet_unavailable(QUIET_IN_APPS))
        return;
    bool filling = window_filling;
    window_filling = true;
    char **apps = quiet_running_apps();
    fill_choices(Silence.running_apps, nullptr, apps, nullptr);
    g_strfreev(apps);
    window_filling = filling;
}

static void on_quiet(GtkToggleButton *button, gpointer reason)
{
    if (window_filling)
        return;
    bool on = gtk_toggle_button_get_active(button);
    quiet_enable((QuietReason)GPOINTER_TO_INT(reason), on);
    if (on && GPOINTER_TO_INT(reason) == QUIET_IN_APPS)
        show_running_apps(); // the windows on screen now
}

// The list as it is written: window classes apart by commas or spaces.
static void on_quiet_apps(GtkEditable *entry, gpointer)
{
    if (window_filling)
        return;
    char **words = g_regex_split_simple("[,;\\s]+", gtk_entry_get_text(GTK_ENTRY(entry)),
                                        (GRegexCompileFlags)0, (GRegexMatchFlags)0);
    GPtrArray *apps = g_ptr_array_new();
    for (char **word = words; *word; word++)
        if (**word)
            g_ptr_array_add(apps, *word);
    g_ptr_array_add(apps, nullptr);
    quiet_set_apps((const char *const *)apps->pdata);
    g_ptr_array_free(apps, TRUE);
    g_strfreev(words);
}

static void show_quiet_apps()
{
    char *text = g_strjoinv(", ", (char **)quiet_apps());
    gtk_entry_set_text(Silence.apps, text);
    g_free(text);
}

// Picking one of the windows on screen adds its class to the list.
static void on_running_app(GtkComboBox *combo, gpointer)
{
    if (window_filling || gtk_combo_box_get_active(combo) < 0)
        return;
    char *name = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo));
    const char *const *apps = quiet_apps();
    guint count = g_strv_length((char **)apps);
    const char **grown = g_new0(const char *, count + 2);
    for (guint i = 0; i < count; i++)
        grown[i] = apps[i];
    grown[count] = name;
    if (!g_strv_contains(apps, name))
        quiet_set_apps(grown);
    g_free(grown);
    g_free(name);
    window_filling = true;
    show_quiet_apps();
    gtk_combo_box_set_active(combo, -1);
    window_filling = false;
}

// The windows on screen when the list opens, not when it was last filled.
static void on_running_apps_shown(GObject *combo, GParamSpec *, gpointer)
{
    gboolean shown = FALSE;
    g_object_get(combo, "popup-shown", &shown, nullptr);
    if (shown)
        show_running_apps();
}

static int reason_of(const char *key)
{
    for (int i = 0; i < QUIET_REASON_COUNT; i++)
        if (strcmp(QUIET_REASON_KEYS[i], key) == 0)
            return i;
    return -1;
}

static void own_control(const Setting &row, GtkGrid *grid, int *at)
{
    int reason = reason_of(row.key);
    if (reason >= 0) {
        Silence.quiet[reason] = check(grid, (*at)++, row.label, G_CALLBACK(on_quiet),
                                      GINT_TO_POINTER(reason));
    } else if (strcmp(row.key, KEY_QUIET_APPS) == 0) {
        GtkWidget *apps = named(gtk_entry_new(), row.name);
        gtk_entry_set_placeholder_text(GTK_ENTRY(apps), "window classes, e.g. mpv, steam");
        g_signal_connect(apps, "changed", G_CALLBACK(on_quiet_apps), nullptr);
        gtk_grid_attach(grid, apps, 1, (*at)++, 1, 1);
        Silence.apps = GTK_ENTRY(apps);
        Silence.running_apps = chooser(grid, (*at)++, "Add a _running app", "Add a running app",
                                       G_CALLBACK(on_running_app));
        chooser_of_names(Silence.running_apps);
        g_signal_connect(Silence.running_apps, "notify::popup-shown",
                         G_CALLBACK(on_running_apps_shown), nullptr);
        // Why the switches above cannot work here, under them and not
        // under the one that does.
        Silence.note = note_label();
        gtk_widget_set_no_show_all(GTK_WIDGET(Silence.note), TRUE); // shown once it has something to say
        gtk_grid_attach(grid, GTK_WIDGET(Silence.note), 1, (*at)++, 1, 1);
    }
}

void silence_room_build(GtkGrid *grid, int *row)
{
    heading(grid, (*row)++, "Silence");
    controls_place(grid, row, ROOM_SILENCE, own_control);
}

void silence_room_fill()
{
    const char *unavailable = nullptr;
    for (int i = 0; i < QUIET_REASON_COUNT; i++) {
        const char *why = quiet_unavailable((QuietReason)i);
        gtk_toggle_button_set_active(Silence.quiet[i], quiet_enabled((QuietReason)i));
        gtk_widget_set_sensitive(GTK_WIDGET(Silence.quiet[i]), !why);
        unavailable = unavailable ? unavailable : why;
    }
    show_note(Silence.note, unavailable);
    // The list of apps serves the switch of apps alone.
    bool apps_work = !quiet_unavailable(QUIET_IN_APPS);
    gtk_widget_set_sensitive(GTK_WIDGET(Silence.apps), apps_work);
    gtk_widget_set_sensitive(GTK_WIDGET(Silence.running_apps), apps_work);
    show_quiet_apps();
    show_running_apps();
}
