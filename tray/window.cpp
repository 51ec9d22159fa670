// The window's frame: the window itself, the notes at its top, the rooms in
// two columns, Quit; choices by a later start, and the icon's summary.
#include "tray/window.h"

#include "engine/control.h"
#include "tray/library.h"
#include "tray/settings.h"
#include "tray/window_rooms.h"

#include <cstring>

bool window_filling;

static struct Frame {
    GtkWidget *window;
    GtkLabel *notes[WINDOW_NOTE_COUNT];
    char *note_texts[WINDOW_NOTE_COUNT]; // kept until the window is built
    void (*changed)();            // told after each change of the set or the gain
} Frame;

GtkWidget *window_widget()
{
    return Frame.window;
}

void window_fill()
{
    window_filling = true;
    controls_fill();
    sound_room_fill();
    silence_room_fill();
    window_filling = false;
}

static gboolean on_window_key(GtkWidget *, GdkEventKey *event, gpointer)
{
    return sound_room_key(event);
}

// Which events sound, and when everything is silent.
static GtkGrid *events_column()
{
    GtkGrid *grid = column();
    int row = 0;
    keys_room_build(grid, &row);
    silence_room_build(grid, &row);
    return grid;
}

static void window_build()
{
    GtkApplication *app = GTK_APPLICATION(g_application_get_default());
    Frame.window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(Frame.window), "clatterquill preferences");
    gtk_window_set_icon_name(GTK_WINDOW(Frame.window), "clatterquill");
    // Closing hides it: the program goes on in the tray.
    g_signal_connect(Frame.window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    g_signal_connect(Frame.window, "key-press-event", G_CALLBACK(on_window_key), nullptr);

    GtkWidget *page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(page), 18);
    // Notes on what is not as it should be, above everything.
    for (int i = 0; i < WINDOW_NOTE_COUNT; i++) {
        Frame.notes[i] = note_label();
        gtk_box_pack_start(GTK_BOX(page), GTK_WIDGET(Frame.notes[i]), FALSE, FALSE, 0);
    }
    GtkWidget *columns = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 36);
    gtk_box_pack_start(GTK_BOX(columns), GTK_WIDGET(sound_room_build()), TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(columns), GTK_WIDGET(events_column()), TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(page), columns, TRUE, TRUE, 0);

    GtkWidget *quit = gtk_button_new_with_mnemonic("_Quit clatterquill");
    gtk_actionable_set_action_name(GTK_ACTIONABLE(quit), "app.quit");
    gtk_widget_set_halign(quit, GTK_ALIGN_END);
    gtk_box_pack_start(GTK_BOX(page), quit, FALSE, FALSE, 0);

    gtk_container_add(GTK_CONTAINER(Frame.window), page);
    gtk_widget_show_all(page);
    for (int i = 0; i < WINDOW_NOTE_COUNT; i++)
        show_note(Frame.notes[i], Frame.note_texts[i]);
}

void window_present()
{
    if (!Frame.window)
        window_build();
    sound_room_list_devices();
    window_fill();
    gtk_window_present(GTK_WINDOW(Frame.window));
}

bool window_choose(const char *key, const char *value, GString *said)
{
    const Setting *row = setting_row(key);
    if (!row || !setting_of_engine(*row))
        return false;
    bool done = settings_choose(*row, value, said);
    if (done && Frame.window)
        window_fill();
    return done;
}

void window_watch_choices(void (*changed)())
{
    Frame.changed = changed;
}

void window_summary_changed()
{
    if (Frame.changed)
        Frame.changed();
}

// The set's own name comes from the library's listing, which is kept: the
// icon's title asks at each step of the gain slider.
char *window_summary()
{
    const char *set = engine_get_clip_set();
    int gain = engine_get_gain();
    char *shown = set ? library_shown_name(set) : g_strdup("clips of a directory");
    int db = gain > 0 ? gain_shown_db() : 0;
    char *summary = gain <= 0 ? g_strdup_printf("clatterquill: %s, gain off", shown)
                    : db < 0  ? g_strdup_printf("clatterquill: %s, gain −%d dB", shown, -db)
                              : g_strdup_printf("clatterquill: %s, gain %s%d dB", shown,
                                                db > 0 ? "+" : "", db);
    g_free(shown);
    return summary;
}

void window_set_note(WindowNote which, const char *text)
{
    g_free(Frame.note_texts[which]);
    Frame.note_texts[which] = g_strdup(text);
    if (Frame.window)
        show_note(Frame.notes[which], text);
}
