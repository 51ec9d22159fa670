// The sound room: what is heard and where. Mute and its key, the gain, the
// clip set (the library pane), the output device, and starting at login;
// the plain rows of the room between them.
#include "tray/window_rooms.h"

#include "engine/control.h"
#include "frame/catalogue.h"
#include "tray/settings.h"
#include "tray/window.h"

#include <algorithm>
#include <cmath>
#include <cstring>

static const char SYSTEM_DEFAULT[] = "System default";
// The gain slider moves in decibels, so that equal steps sound equally far
// apart; the engine's gain stays a percentage of the clips' own level.
constexpr int GAIN_FLOOR_DB = -40;

static struct Sound {
    GtkRange *gain;
    GtkButton *mute_key;
    GtkComboBoxText *device;
    GtkLabel *device_note;
    GtkToggleButton *autostart;
    char **devices;         // OpenAL's, as listed when the window was last shown
    char *device_note_text; // kept until the window is built, or a device chosen
} Sound;

// Whole decibels of a gain above 0 (-g may give more than 100).
static int decibels(int percent)
{
    return (int)lround(20 * log10(percent / 100.0));
}

// As the slider shows them: the floor for silence and below.
static int gain_db(int percent)
{
    if (percent <= 0)
        return GAIN_FLOOR_DB;
    return decibels(percent) < GAIN_FLOOR_DB ? GAIN_FLOOR_DB : decibels(percent);
}

int gain_shown_db()
{
    return std::max((int)lround(engine_get_gain_db()), GAIN_FLOOR_DB);
}

void gain_said(const Setting &, int value, const char *, GString *said)
{
    g_string_append_printf(said, "gain %d (%d dB)", value, gain_db(value));
}

void mute_key_said(const Setting &, int value, const char *, GString *said)
{
    char *name = key_name(value);
    g_string_append_printf(said, "mute key %s", name);
    g_free(name);
}

static void show_device_in_use()
{
    char *note = g_strdup_printf("Playing on \"%s\".", engine_get_device());
    gtk_label_set_text(Sound.device_note, note);
    g_free(note);
}

static void show_mute_key()
{
    char *name = key_name(engine_get_mute_keycode());
    gtk_button_set_label(Sound.mute_key, name);
    // Its accessible name is the row's; the key is told in the description.
    atk_object_set_description(gtk_widget_get_accessible(GTK_WIDGET(Sound.mute_key)), name);
    g_free(name);
}

static void on_gain(GtkRange *range, gpointer)
{
    if (!window_filling)
        settings_apply_db(*setting_row(KEY_GAIN), gtk_range_get_value(range));
}

static gchar *on_gain_shown(GtkScale *, gdouble db, gpointer)
{
    if (db <= GAIN_FLOOR_DB - 0.5)
        return g_strdup("off");
    // A true minus sign, as typeset numbers have.
    return db < 0 ? g_strdup_printf("−%d dB", (int)lround(-db)) : g_strdup("0 dB");
}

static void on_device(GtkComboBox *combo, gpointer)
{
    int row = gtk_combo_box_get_active(combo);
    if (window_filling || row < 0)
        return;
    char *name = row == 0 ? nullptr : gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo));
    if (settings_apply_name(*setting_row(KEY_DEVICE), name)) {
        show_device_in_use();
    } else {
        char *note = g_strdup_printf("\"%s\" did not open; still playing on \"%s\".",
                                     name ? name : SYSTEM_DEFAULT, engine_get_device());
        gtk_label_set_text(Sound.device_note, note);
        g_free(note);
    }
    g_free(name);
}

void window_device_chosen()
{
    g_clear_pointer(&Sound.device_note_text, g_free);
}

void sound_room_refused(const char *text)
{
    gtk_label_set_text(Sound.device_note, text);
}

static void on_autostart(GtkToggleButton *button, gpointer)
{
    if (window_filling)
        return;
    if (!autostart_set(gtk_toggle_button_get_active(button))) {
        window_filling = true;
        gtk_toggle_button_set_active(button, autostart_enabled());
        window_filling = false;
    }
}

static void on_mute_key(int code)
{
    const Setting &row = *setting_row(KEY_MUTE_KEY);
    if (code >= row.low && code <= row.high)
        settings_apply(row, code);
    show_mute_key();
}

// The mute key is chosen by pressing it: the next key pressed anywhere.
static void on_mute_key_button(GtkButton *button, gpointer)
{
    key_grab(button, on_mute_key);
}

// The rows of the room that are no plain control.
static void own_control(const Setting &row, GtkGrid *grid, int *at)
{
    if (strcmp(row.key, KEY_MUTE) == 0) {
        GtkWidget *mute = gtk_check_button_new_with_mnemonic(row.label);
        gtk_actionable_set_action_name(GTK_ACTIONABLE(mute), "app.mute");
        gtk_grid_attach(grid, mute, 1, (*at)++, 1, 1);
    } else if (strcmp(row.key, KEY_MUTE_KEY) == 0) {
        GtkWidget *mute_key = named(gtk_button_new_with_label(""), row.name);
        g_signal_connect(mute_key, "clicked", G_CALLBACK(on_mute_key_button), nullptr);
        add_row(grid, (*at)++, row.label, mute_key);
        Sound.mute_key = GTK_BUTTON(mute_key);
    } else if (strcmp(row.key, KEY_GAIN) == 0) {
        Sound.gain = slider(grid, (*at)++, row.label, row.name, GAIN_FLOOR_DB, 0,
                            G_CALLBACK(on_gain));
        g_signal_connect(Sound.gain, "format-value", G_CALLBACK(on_gain_shown), nullptr);
    } else if (strcmp(row.key, KEY_CLIP_SET) == 0) {
        library_room_build(grid, at);
    } else if (strcmp(row.key, KEY_DEVICE) == 0) {
        Sound.device = chooser(grid, (*at)++, row.label, row.name, G_CALLBACK(on_device));
        chooser_of_names(Sound.device);
        Sound.device_note = note_label();
        gtk_grid_attach(grid, GTK_WIDGET(Sound.device_note), 1, (*at)++, 1, 1);
    }
}

GtkGrid *sound_room_build()
{
    GtkGrid *grid = column();
    int row = 0;
    heading(grid, row++, "Sound");
    controls_place(grid, &row, ROOM_SOUND, own_control);
    Sound.autostart = check(grid, row++, "Start at _login", G_CALLBACK(on_autostart));
    return grid;
}

void sound_room_list_devices()
{
    string_list_free(Sound.devices);
    Sound.devices = audio_devices_list();
}

void sound_room_fill()
{
    gtk_range_set_value(Sound.gain, gain_shown_db());
    library_room_fill();
    show_mute_key();
    const char *choice = device_get();
    if (fill_choices(Sound.device, SYSTEM_DEFAULT, Sound.devices, choice) < 0 || !choice)
        gtk_combo_box_set_active(GTK_COMBO_BOX(Sound.device), 0);
    gtk_toggle_button_set_active(Sound.autostart, autostart_enabled());
    if (Sound.device_note_text)
        gtk_label_set_text(Sound.device_note, Sound.device_note_text);
    else
        show_device_in_use();
}

void window_show_device_note(const char *note)
{
    settings_device_lost(); // moved to the default device, or none opens
    g_free(Sound.device_note_text);
    Sound.device_note_text = g_strdup(note);
    if (!window_widget())
        return;
    sound_room_list_devices(); // the lost one may be gone from the list
    gtk_label_set_text(Sound.device_note, note);
    if (gtk_widget_get_visible(window_widget())) {
        window_filling = true;
        gtk_combo_box_set_active(GTK_COMBO_BOX(Sound.device), 0);
        window_filling = false;
    }
}
