#include "tray/window.h"

#include "engine/control.h"
#include "frame/catalogue.h"
#include "frame/options.h"
#include "tray/front_end.h"
#include "tray/settings.h"

#include <cstring>
#include <gtk/gtk.h>

// Names shown for HRTF_AUTO, HRTF_ON and HRTF_OFF, in that order.
static const char *headphone_names[] = {"Automatic", "On", "Off"};
static const char SYSTEM_DEFAULT[] = "System default";

struct Window {
    GtkWidget *window;
    GtkRange *gain;
    GtkComboBoxText *clip_set;
    GtkToggleButton *fallback;
    GtkComboBoxText *headphones;
    GtkComboBoxText *device;
    GtkToggleButton *autostart;
    GtkLabel *device_note;
    GtkLabel *notes[WINDOW_NOTE_COUNT];
    char *note_texts[WINDOW_NOTE_COUNT]; // kept until the window is built
    char *device_note_text;              // likewise
    const char *device_choice; // the device asked for, null for the system default
    bool filling; // the controls are being set from the engine, not by the user
};
static struct Window Window;

static void on_gain(GtkRange *range, gpointer)
{
    if (Window.filling)
        return;
    int gain = (int)gtk_range_get_value(range);
    engine_set_gain(gain);
    settings_save_int(KEY_GAIN, gain);
}

static void on_clip_set(GtkComboBox *combo, gpointer)
{
    if (Window.filling || gtk_combo_box_get_active(combo) < 0)
        return;
    char *name = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo));
    if (engine_set_clip_set(name) == 0)
        settings_save_string(KEY_CLIP_SET, name);
    g_free(name);
}

static void on_fallback(GtkToggleButton *button, gpointer)
{
    if (Window.filling)
        return;
    bool on = gtk_toggle_button_get_active(button);
    engine_set_fallback(on);
    settings_save_bool(KEY_FALLBACK, on);
}

static void on_headphones(GtkComboBox *combo, gpointer)
{
    int mode = gtk_combo_box_get_active(combo);
    if (Window.filling || mode < 0)
        return;
    if (engine_set_hrtf_mode(mode) != 0) {
        Window.filling = true;
        gtk_combo_box_set_active(combo, engine_get_hrtf_mode());
        Window.filling = false;
        gtk_label_set_text(Window.device_note,
                           "This output device cannot change its headphone filter.");
        return;
    }
    settings_save_string(KEY_HEADPHONES, HRTF_WORDS[mode]);
}

static void show_device_in_use()
{
    char *note = g_strdup_printf("Playing on \"%s\".", engine_get_device());
    gtk_label_set_text(Window.device_note, note);
    g_free(note);
}

static void on_device(GtkComboBox *combo, gpointer)
{
    int row = gtk_combo_box_get_active(combo);
    if (Window.filling || row < 0)
        return;
    // The engine keeps the pointer for as long as the device is in use.
    char *name = row == 0 ? nullptr : gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo));
    if (engine_set_device(name) == 0) {
        Window.device_choice = name;
        g_clear_pointer(&Window.device_note_text, g_free);
        settings_save_string(KEY_DEVICE, name);
        show_device_in_use();
        return;
    }
    char *note = g_strdup_printf("\"%s\" did not open; still playing on \"%s\".",
                                 name ? name : SYSTEM_DEFAULT, engine_get_device());
    gtk_label_set_text(Window.device_note, note);
    g_free(note);
    g_free(name);
}

static void on_autostart(GtkToggleButton *button, gpointer)
{
    if (Window.filling)
        return;
    if (!autostart_set(gtk_toggle_button_get_active(button))) {
        Window.filling = true;
        gtk_toggle_button_set_active(button, autostart_enabled());
        Window.filling = false;
    }
}

// Fills a chooser from a string list and selects the entry equal to chosen;
// returns the row selected, -1 for none. first, when given, is row 0.
static int fill_choices(GtkComboBoxText *combo, const char *first, char **names, const char *chosen)
{
    gtk_combo_box_text_remove_all(combo);
    int row = 0, active = -1;
    if (first)
        gtk_combo_box_text_append_text(combo, first), row++;
    for (char **name = names; name && *name; name++, row++) {
        gtk_combo_box_text_append_text(combo, *name);
        if (chosen && strcmp(*name, chosen) == 0)
            active = row;
    }
    string_list_free(names);
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), active);
    return active;
}

// The engine's state into the controls, without calling back into it.
static void window_fill()
{
    Window.filling = true;
    gtk_range_set_value(Window.gain, CLAMP(engine_get_gain(), 0, 100));
    fill_choices(Window.clip_set, nullptr, clip_sets_list(), engine_get_clip_set());
    gtk_toggle_button_set_active(Window.fallback, engine_get_fallback());
    gtk_combo_box_set_active(GTK_COMBO_BOX(Window.headphones), engine_get_hrtf_mode());
    const char *choice = Window.device_choice;
    if (fill_choices(Window.device, SYSTEM_DEFAULT, audio_devices_list(), choice) < 0 || !choice)
        gtk_combo_box_set_active(GTK_COMBO_BOX(Window.device), 0);
    gtk_toggle_button_set_active(Window.autostart, autostart_enabled());
    if (Window.device_note_text)
        gtk_label_set_text(Window.device_note, Window.device_note_text);
    else
        show_device_in_use();
    Window.filling = false;
}

// The accessible name too, by which assistive technology finds the control.
static GtkWidget *named(GtkWidget *widget, const char *name)
{
    atk_object_set_name(gtk_widget_get_accessible(widget), name);
    return widget;
}

static void add_row(GtkGrid *grid, int row, const char *label, GtkWidget *control)
{
    GtkWidget *caption = gtk_label_new_with_mnemonic(label);
    gtk_label_set_mnemonic_widget(GTK_LABEL(caption), control);
    gtk_widget_set_halign(caption, GTK_ALIGN_END);
    gtk_grid_attach(grid, caption, 0, row, 1, 1);
    gtk_widget_set_hexpand(control, TRUE);
    gtk_grid_attach(grid, control, 1, row, 1, 1);
}

static GtkComboBoxText *chooser(GtkGrid *grid, int row, const char *label, const char *name,
                                GCallback handler)
{
    GtkWidget *combo = named(gtk_combo_box_text_new(), name);
    g_signal_connect(combo, "changed", handler, nullptr);
    add_row(grid, row, label, combo);
    return GTK_COMBO_BOX_TEXT(combo);
}

static GtkToggleButton *check(GtkGrid *grid, int row, const char *label, GCallback handler)
{
    GtkWidget *button = gtk_check_button_new_with_mnemonic(label);
    g_signal_connect(button, "toggled", handler, nullptr);
    gtk_grid_attach(grid, button, 1, row, 1, 1);
    return GTK_TOGGLE_BUTTON(button);
}

static GtkLabel *note_label()
{
    GtkWidget *note = gtk_label_new("");
    gtk_label_set_line_wrap(GTK_LABEL(note), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(note), 50);
    gtk_label_set_xalign(GTK_LABEL(note), 0);
    return GTK_LABEL(note);
}

// An empty note takes no room.
static void show_note(GtkLabel *label, const char *text)
{
    gtk_label_set_text(label, text ? text : "");
    gtk_widget_set_visible(GTK_WIDGET(label), text && *text);
}

static void window_build()
{
    Window.device_choice = settings_device_choice();
    GtkApplication *app = GTK_APPLICATION(g_application_get_default());
    Window.window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(Window.window), "clatterquill preferences");
    gtk_window_set_icon_name(GTK_WINDOW(Window.window), "clatterquill");
    gtk_window_set_default_size(GTK_WINDOW(Window.window), 460, -1);
    // Closing hides it: the program goes on in the tray.
    g_signal_connect(Window.window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

    GtkGrid *grid = GTK_GRID(gtk_grid_new());
    gtk_grid_set_row_spacing(grid, 8);
    gtk_grid_set_column_spacing(grid, 12);
    gtk_container_set_border_width(GTK_CONTAINER(grid), 18);

    // Notes on what is not as it should be, above everything.
    GtkWidget *notes = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_grid_attach(grid, notes, 0, -1, 2, 1);
    for (int i = 0; i < WINDOW_NOTE_COUNT; i++) {
        Window.notes[i] = note_label();
        gtk_box_pack_start(GTK_BOX(notes), GTK_WIDGET(Window.notes[i]), FALSE, FALSE, 0);
    }
    GtkWidget *mute = gtk_check_button_new_with_mnemonic("_Mute");
    gtk_actionable_set_action_name(GTK_ACTIONABLE(mute), "app.mute");
    gtk_grid_attach(grid, mute, 1, 0, 1, 1);
    GtkWidget *gain = named(gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 100, 1), "Gain");
    gtk_scale_set_digits(GTK_SCALE(gain), 0);
    gtk_scale_set_value_pos(GTK_SCALE(gain), GTK_POS_RIGHT);
    g_signal_connect(gain, "value-changed", G_CALLBACK(on_gain), nullptr);
    add_row(grid, 1, "_Gain", gain);
    Window.gain = GTK_RANGE(gain);
    Window.clip_set = chooser(grid, 2, "_Clip set", "Clip set", G_CALLBACK(on_clip_set));
    Window.fallback = check(grid, 3, "_Fallback sound for keys without clips", G_CALLBACK(on_fallback));
    Window.headphones = chooser(grid, 4, "_Headphone filter", "Headphone filter",
                                G_CALLBACK(on_headphones));
    for (const char *name : headphone_names)
        gtk_combo_box_text_append_text(Window.headphones, name);
    Window.device = chooser(grid, 5, "Output _device", "Output device", G_CALLBACK(on_device));
    Window.device_note = note_label();
    gtk_grid_attach(grid, GTK_WIDGET(Window.device_note), 1, 6, 1, 1);
    Window.autostart = check(grid, 7, "_Start at login", G_CALLBACK(on_autostart));

    GtkWidget *quit = gtk_button_new_with_mnemonic("_Quit clatterquill");
    gtk_actionable_set_action_name(GTK_ACTIONABLE(quit), "app.quit");
    gtk_widget_set_halign(quit, GTK_ALIGN_END);
    gtk_grid_attach(grid, quit, 0, 8, 2, 1);

    gtk_container_add(GTK_CONTAINER(Window.window), GTK_WIDGET(grid));
    gtk_widget_show_all(GTK_WIDGET(grid));
    for (int i = 0; i < WINDOW_NOTE_COUNT; i++)
        show_note(Window.notes[i], Window.note_texts[i]);
}

void window_present()
{
    if (!Window.window)
        window_build();
    window_fill();
    gtk_window_present(GTK_WINDOW(Window.window));
}

void window_set_note(WindowNote which, const char *text)
{
    g_free(Window.note_texts[which]);
    Window.note_texts[which] = g_strdup(text);
    if (Window.window)
        show_note(Window.notes[which], text);
}

void window_show_device_note(const char *note)
{
    Window.device_choice = nullptr; // moved to the default device, or none opens
    g_free(Window.device_note_text);
    Window.device_note_text = g_strdup(note);
    if (!Window.window)
        return;
    gtk_label_set_text(Window.device_note, note);
    if (gtk_widget_get_visible(Window.window)) {
        Window.filling = true;
        gtk_combo_box_set_active(GTK_COMBO_BOX(Window.device), 0);
        Window.filling = false;
    }
}
