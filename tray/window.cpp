/*
 * Shows the preferences window and turns a choice, made in a control or handed in as a key and a
 * value, into a call to the engine and a saved setting. The controls' handlers and window_choose
 * share the choose functions, so a choice has the same effect whichever way it comes. window_fill
 * carries state the other way, from the engine, the library and the quiet switches into the
 * controls, while Window.filling keeps the handlers from answering. The widgets are created at the
 * first window_present and closing only hides them, so code that may run earlier tests
 * Window.window first. Adding or removing a pack ends in choose_clip_set and a fresh window_fill.
 */
#include "tray/window.h"

#include "engine/control.h"
#include "frame/catalogue.h"
#include "frame/options.h"
#include "tray/library.h"
#include "tray/quiet.h"
#include "tray/settings.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtk/gtk.h>
#include <string>

// Names shown for HRTF_AUTO, HRTF_ON and HRTF_OFF, in that order.
static const char *headphone_names[] = {"Automatic", "On", "Off"};
static const char SYSTEM_DEFAULT[] = "System default";
// The gain slider moves in decibels, so that equal steps sound equally far
// apart; the engine's gain stays a percentage of the clips' own level.
constexpr int GAIN_FLOOR_DB = -40;
// X keycodes are the engine's codes moved by 8.
constexpr int X_KEYCODE_OFFSET = 8;

// State shared by the handlers below, in one static instance that starts zeroed: a null window
// means that nothing is built yet. The widget pointers are set while window_build runs and stay
// good afterwards, since closing the window hides it and does not destroy it.
struct Window {
    GtkWidget *window;
    GtkRange *gain;
    GtkRange *stereo_width;
    GtkComboBoxText *clip_set;
    GtkWidget *add_pack;
    GtkWidget *remove_set;
    GtkProgressBar *import_progress;
    GtkLabel *library_note;
    GtkToggleButton *fallback;
    GtkToggleButton *button_clicks;
    GtkToggleButton *wheel_clicks;
    GtkToggleButton *no_repeat;
    GtkButton *mute_key;
    // Indexed by QuietReason, the number that on_quiet also gets as its handler data.
    GtkToggleButton *quiet[QUIET_REASON_COUNT];
    GtkEntry *quiet_apps;
    GtkComboBoxText *running_apps;
    GtkLabel *quiet_note;
    GtkComboBoxText *headphones;
    GtkComboBoxText *device;
    GtkToggleButton *autostart;
    GtkLabel *device_note;
    // Indexed by WindowNote, as note_texts is, so that window_build can pair each label with the
    // text kept for it.
    GtkLabel *notes[WINDOW_NOTE_COUNT];
    char *note_texts[WINDOW_NOTE_COUNT]; // kept until the window is built
    char *device_note_text;              // likewise
    // Points to the string handed to the engine or to the one the settings returned, so it is
    // replaced and not freed here.
    const char *device_choice; // the device asked for, null for the system default
    // A cache for shown_set_name: shown_set is the set looked up last, shown_name the result.
    // Clearing shown_set alone is enough to force a new lookup, which then frees the old
    // shown_name.
    char *shown_set, *shown_name; // the playing set's own name, for the icon's title
    // GTK sends "changed", "toggled" and "value-changed" for values set by code too. Code that
    // sets a control sets this first and clears it afterwards, and the handlers return at once
    // while it is true.
    bool filling;      // the controls are being set from the engine, not by the user
    bool keys_grabbed; // the mute key button waits for a key
    void (*changed)(); // told after each choice made
};
static struct Window Window;

// The inverse of decibels, rounded to a whole percentage: 0 dB gives 100, -6 dB gives 100 *
// 10^-0.3 = 50.1 and so 50, and -40 dB gives 1.
static int gain_percent(double db)
{
    return db <= GAIN_FLOOR_DB - 0.5 ? 0 : (int)lround(100 * pow(10, db / 20));
}

// Whole decibels of a gain above 0 (-g may give more than 100).
static int decibels(int percent)
{
    // 50 gives 20 * log10(0.5) = -6.02 and so -6; 200 gives +6. The caller must keep 0 out, as the
    // logarithm of 0 is minus infinity and has no whole number to round to.
    return (int)lround(20 * log10(percent / 100.0));
}

// As the slider shows them: the floor for silence and below.
static int gain_db(int percent)
{
    // Tested before the logarithm is taken, which needs a gain above 0.
    if (percent <= 0)
        return GAIN_FLOOR_DB;
    return decibels(percent) < GAIN_FLOOR_DB ? GAIN_FLOOR_DB : decibels(percent);
}

// A key by the name of its unshifted symbol: "Scroll Lock", "F12", "a".
static char *key_name(int code)
{
    guint *keyvals = nullptr;
    int count = 0;
    GdkKeymap *keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    char *name = nullptr;
    // Moved by 8, since GDK wants the X key code. Of the symbols on the key the first is taken.
    // GDK owns the name it returns, so the underscores are replaced in a copy: "Scroll_Lock"
    // becomes "Scroll Lock".
    if (gdk_keymap_get_entries_for_keycode(keymap, (guint)(code + X_KEYCODE_OFFSET), nullptr,
                                           &keyvals, &count) &&
        count > 0 && gdk_keyval_name(keyvals[0]))
        name = g_strdelimit(g_strdup(gdk_keyval_name(keyvals[0])), "_", ' ');
    // Still null when the keymap had no entry, which g_free accepts.
    g_free(keyvals);
    return name ? name : g_strdup_printf("key code %d", code);
}

// ---- Each choice, as the window and a second start make it ----

// The value as the settings file writes it, into *flag or *number; false
// when it is not one.
static bool parse_flag(const char *value, bool *flag)
{
    if (strcmp(value, "true") != 0 && strcmp(value, "false") != 0)
        return false;
    *flag = strcmp(value, "true") == 0;
    return true;
}

// Base 0 lets strtol read "0x1f" as 31 and "010" as 8. *number is written only when the whole text
// is a number from low to high, both ends included.
static bool parse_number(const char *value, int low, int high, int *number)
{
    char *end = nullptr;
    long parsed = strtol(value, &end, 0);
    // An empty text needs its own test: strtol returns 0 for it and leaves end at the terminating
    // null, so *end alone would let it pass as 0. *end refuses trailing text, as in "12x". A
    // number too large for a long comes back as LONG_MAX and is refused by the range.
    if (!*value || *end || parsed < low || parsed > high)
        return false;
    *number = (int)parsed;
    return true;
}

static const char *on_off(bool flag) { return flag ? "on" : "off"; }

// Goes through the application's "mute" action and not straight to the engine. The window's Mute
// box is tied to the same action by name and follows its state, which is why window_fill does not
// set that box.
static bool choose_mute(const char *value, GString *said)
{
    bool muted;
    if (!parse_flag(value, &muted))
        return false;
    // The new variant is floating and the call takes it over, so there is nothing to unref.
    g_action_group_change_action_state(G_ACTION_GROUP(g_application_get_default()), "mute",
                                       g_variant_new_boolean(muted));
    g_string_append_printf(said, "mute %s", on_off(muted));
    return true;
}

// Called for the gain and the clip set, the two things window_summary tells of; the other choices
// do not change that text.
static void tell_changed()
{
    if (Window.changed)
        Window.changed();
}

// The common end of the slider and of choose_gain, without a range check of its own: choose_gain
// has checked the number, and the slider ends at 0 dB, which is 100. The engine comes before
// tell_changed, because whoever is told may call window_summary, which reads the gain back from
// the engine.
static void choose_gain_percent(int gain)
{
    engine_set_gain(gain);
    settings_save_int(KEY_GAIN, gain);
    tell_changed();
}

// The answer names both units, as in "gain 50 (-6 dB)".
static bool choose_gain(const char *value, GString *said)
{
    int gain;
    if (!parse_number(value, GAIN_MIN, GAIN_MAX, &gain))
        return false;
    choose_gain_percent(gain);
    g_string_append_printf(said, "gain %d (%d dB)", gain, gain_db(gain));
    return true;
}

// Also reached from the slider, whose ends are the same STEREO_WIDTH_MIN and STEREO_WIDTH_MAX that
// choose_stereo_width checks against.
static void choose_stereo_width_percent(int width)
{
    engine_set_stereo_width(width);
    settings_save_int(KEY_STEREO_WIDTH, width);
}

static bool choose_stereo_width(const char *value, GString *said)
{
    int width;
    if (!parse_number(value, STEREO_WIDTH_MIN, STEREO_WIDTH_MAX, &width))
        return false;
    choose_stereo_width_percent(width);
    g_string_append_printf(said, "stereo width %d", width);
    return true;
}

// name is the set's id and not the name shown for it. When the engine refuses the set, nothing is
// saved and nobody is told, so the saved choice stays the one before.
static bool choose_clip_set(const char *name, GString *said)
{
    if (engine_set_clip_set(name) != 0)
        return false;
    settings_save_string(KEY_CLIP_SET, name);
    // Must come before tell_changed: a listener that asks for window_summary would otherwise get
    // the cached name.
    g_clear_pointer(&Window.shown_set, g_free); // the same name may be another set now
    tell_changed();
    g_string_append_printf(said, "clip set \"%s\"", name);
    return true;
}

// One of the engine's switches, saved under key.
static bool choose_engine_flag(void (*set)(int), const char *key, const char *what,
                               const char *value, GString *said)
{
    bool on;
    if (!parse_flag(value, &on))
        return false;
    set(on);
    settings_save_bool(key, on);
    g_string_append_printf(said, "%s %s", what, on_off(on));
    return true;
}

static bool choose_fallback(const char *value, GString *said)
{
    return choose_engine_flag(engine_set_fallback, KEY_FALLBACK, "fallback sound", value, said);
}

static bool choose_no_repeat(const char *value, GString *said)
{
    return choose_engine_flag(engine_set_no_repeat, KEY_NO_REPEAT, "silent auto-repeat", value,
                              said);
}

// One of the window's two mouse switches: the buttons or the wheel.
static bool choose_clicks(int bits, const char *key, const char *what, const char *value,
                          GString *said)
{
    bool on;
    if (!parse_flag(value, &on))
        return false;
    // Only the given bits change, so that switching the wheel leaves the buttons as they are. With
    // bits = CLICK_WHEELS, turning off clears both wheel bits and turning on sets both, even if
    // just one was set before.
    int mask = engine_get_click_mask();
    engine_set_click_mask(on ? mask | bits : mask & ~bits);
    settings_save_bool(key, on);
    g_string_append_printf(said, "%s %s", what, on_off(on));
    return true;
}

static bool choose_button_clicks(const char *value, GString *said)
{
    return choose_clicks(CLICK_BUTTONS, KEY_BUTTON_CLICKS, "mouse button clicks", value, said);
}

static bool choose_wheel_clicks(const char *value, GString *said)
{
    return choose_clicks(CLICK_WHEELS, KEY_WHEEL_CLICKS, "mouse wheel clicks", value, said);
}

// value is the engine's code, from 1 to 247, and not the X key code. A code outside that range is
// refused and the present mute key stays.
static bool choose_mute_key(const char *value, GString *said)
{
    int code;
    if (!parse_number(value, MUTE_KEY_MIN, MUTE_KEY_MAX, &code))
        return false;
    engine_set_mute_keycode(code);
    settings_save_int(KEY_MUTE_KEY, code);
    char *name = key_name(code);
    g_string_append_printf(said, "mute key %s", name);
    g_free(name);
    return true;
}

static bool choose_headphones(const char *value, GString *said)
{
    // A word that names no mode gives a negative number, which must be caught before it is used as
    // an index into HRTF_WORDS. The engine can also refuse a known mode, and then nothing is
    // saved.
    int mode = hrtf_mode_named(value);
    if (mode < 0 || engine_set_hrtf_mode(mode) != 0)
        return false;
    settings_save_string(KEY_HEADPHONES, HRTF_WORDS[mode]);
    g_string_append_printf(said, "headphone filter %s", value);
    return true;
}

// name: "" or null for the system default. The engine keeps the pointer for
// as long as the device is in use.
static bool choose_device(const char *name, GString *said)
{
    // A copy, because on_device frees its name as soon as the choice is made. Once the engine has
    // accepted the copy it must not be freed here; when the engine refuses, it is still ours and
    // is freed.
    char *kept = name && *name ? g_strdup(name) : nullptr;
    if (engine_set_device(kept) != 0) {
        g_free(kept);
        return false;
    }
    Window.device_choice = kept;
    // An earlier note about the device no longer holds; without it, window_fill shows the device
    // in use again.
    g_clear_pointer(&Window.device_note_text, g_free);
    settings_save_string(KEY_DEVICE, kept);
    g_string_append_printf(said, "output device \"%s\"", kept ? kept : SYSTEM_DEFAULT);
    return true;
}

// A choose function takes the value as text, applies and saves it, and appends a short account to
// said. It returns false, with said untouched, when the value is no good or the engine refuses it.
struct Choice {
    const char *key;
    bool (*choose)(const char *value, GString *said);
};
// What window_choose can reach, by the keys of the settings file; a new choice needs a row here to
// be made from outside the window. The quiet switches and the autostart entry are not in the
// table: their handlers call quiet_enable, quiet_set_apps and autostart_set directly.
static constexpr Choice CHOICES[] = {
    {KEY_MUTE, choose_mute},
    {KEY_GAIN, choose_gain},
    {KEY_STEREO_WIDTH, choose_stereo_width},
    {KEY_CLIP_SET, choose_clip_set},
    {KEY_FALLBACK, choose_fallback},
    {KEY_NO_REPEAT, choose_no_repeat},
    {KEY_BUTTON_CLICKS, choose_button_clicks},
    {KEY_WHEEL_CLICKS, choose_wheel_clicks},
    {KEY_MUTE_KEY, choose_mute_key},
    {KEY_HEADPHONES, choose_headphones},
    {KEY_DEVICE, choose_device},
};

// A choice made in the window itself: what the choice says of itself is
// for the callers that report it (a later start), not shown here.
static bool choose_here(bool (*choose)(const char *value, GString *said), const char *value)
{
    GString *said = g_string_new(nullptr);
    bool made = choose(value, said);
    g_string_free(said, TRUE);
    return made;
}

// ---- The controls ----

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


// Wraps at about 60 characters, so that a long message makes the window taller and not wider.
static GtkLabel *note_label()
{
    GtkWidget *note = gtk_label_new("");
    gtk_label_set_line_wrap(GTK_LABEL(note), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(note), 60);
    gtk_label_set_xalign(GTK_LABEL(note), 0);
    return GTK_LABEL(note);
}

// An empty note takes no room.
static void show_note(GtkLabel *label, const char *text)
{
    gtk_label_set_text(label, text ? text : "");
    gtk_widget_set_visible(GTK_WIDGET(label), text && *text);
}


static void show_device_in_use()
{
    char *note = g_strdup_printf("Playing on \"%s\".", engine_get_device());
    gtk_label_set_text(Window.device_note, note);
    g_free(note);
}

// Reads the key back from the engine, so it also restores the label after "Press a key…" when no
// new key was taken.
static void show_mute_key()
{
    char *name = key_name(engine_get_mute_keycode());
    gtk_button_set_label(Window.mute_key, name);
    // Its accessible name is the row's; the key is told in the description.
    atk_object_set_description(gtk_widget_get_accessible(GTK_WIDGET(Window.mute_key)), name);
    g_free(name);
}

// The test of filling also protects the engine's exact gain from the slider's rounding. A gain of
// 55 is shown as -5 dB, and -5 dB turned back gives 56; a gain of 200 stands at the slider's end,
// 0 dB, and would come back as 100.
static void on_gain(GtkRange *range, gpointer)
{
    if (!Window.filling)
        choose_gain_percent(gain_percent(gtk_range_get_value(range)));
}

static void on_stereo_width(GtkRange *range, gpointer)
{
    if (!Window.filling)
        choose_stereo_width_percent((int)gtk_range_get_value(range));
}

// The chosen set's line about itself as the chooser's tooltip, which is
// also what the accessibility tree gives as the chooser's description.
static void show_clip_set_description()
{
    // A new string, freed once GTK has taken its copy. A null line removes the tooltip of the set
    // before.
    char *line = library_description(engine_get_clip_set());
    gtk_widget_set_tooltip_text(GTK_WIDGET(Window.clip_set), line);
    g_free(line);
}

// To be called whenever the set or the state of an import changes. Both buttons are off during an
// import, and Remove is on only for a set of the user's own.
static void show_library_buttons()
{
    show_clip_set_description();
    bool importing = library_importing();
    gtk_widget_set_sensitive(Window.add_pack, !importing);
    gtk_widget_set_sensitive(Window.remove_set,
                             !importing && library_is_own(engine_get_clip_set()));
}

static void on_clip_set(GtkComboBox *combo, gpointer)
{
    // Null when no row is active or the row is a heading, which has no id.
    const char *name = gtk_combo_box_get_active_id(combo);
    if (Window.filling || !name)
        return;
    choose_here(choose_clip_set, name);
    show_library_buttons();
}

// A check box whose choice is one of CHOICES: its state as "true" or "false".
static void on_flag(GtkToggleButton *button, gpointer choose)
{
    if (Window.filling)
        return;
    choose_here((bool (*)(const char *, GString *))choose,
                gtk_toggle_button_get_active(button) ? "true" : "false");
}

static void on_headphones(GtkComboBox *combo, gpointer)
{
    // The row number is the mode: sound_column adds the names in the order of HRTF_AUTO, HRTF_ON
    // and HRTF_OFF, and HRTF_WORDS is indexed by the same number.
    int mode = gtk_combo_box_get_active(combo);
    if (Window.filling || mode < 0)
        return;
    if (!choose_here(choose_headphones, HRTF_WORDS[mode])) {
        // Back to the mode the engine still has. Without filling, setting the row would call this
        // handler again.
        Window.filling = true;
        gtk_combo_box_set_active(combo, engine_get_hrtf_mode());
        Window.filling = false;
        gtk_label_set_text(Window.device_note,
                           "This output device cannot change its headphone filter.");
    }
}

static void on_device(GtkComboBox *combo, gpointer)
{
    int row = gtk_combo_box_get_active(combo);
    if (Window.filling || row < 0)
        return;
    // Row 0 is the system default, which choose_device takes as null, so the text of that row is
    // never used as a device name. For the other rows GTK returns a new string, freed at the end.
    char *name = row == 0 ? nullptr : gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo));
    if (choose_here(choose_device, name)) {
        show_device_in_use();
    } else {
        char *note = g_strdup_printf("\"%s\" did not open; still playing on \"%s\".",
                                     name ? name : SYSTEM_DEFAULT, engine_get_device());
        gtk_label_set_text(Window.device_note, note);
        g_free(note);
    }
    g_free(name);
}

static void show_running_apps()
{
    // Kept and put back, not simply cleared: window_fill calls this in the middle of its own
    // filling, and clearing the flag here would let the handlers answer to the controls it sets
    // next. From on_quiet the flag was false and becomes false again.
    bool filling = Window.filling;
    Window.filling = true;
    fill_choices(Window.running_apps, nullptr, quiet_running_apps(), nullptr);
    Window.filling = filling;
}

// reason is the QuietReason that events_column packed into the pointer.
static void on_quiet(GtkToggleButton *button, gpointer reason)
{
    if (Window.filling)
        return;
    bool on = gtk_toggle_button_get_active(button);
    quiet_enable((QuietReason)GPOINTER_TO_INT(reason), on);
    if (on && GPOINTER_TO_INT(reason) == QUIET_IN_APPS)
        show_running_apps(); // the windows on screen now
}

// The list as it is written: window classes apart by commas or spaces.
static void on_quiet_apps(GtkEditable *entry, gpointer)
{
    if (Window.filling)
        return;
    char **words = g_regex_split_simple("[,;\\s]+", gtk_entry_get_text(GTK_ENTRY(entry)),
                                        (GRegexCompileFlags)0, (GRegexMatchFlags)0);
    // Borrows the words and has no free function, so freeing the array leaves them alone. The null
    // put at the end is what marks the end of the list for quiet_set_apps.
    GPtrArray *apps = g_ptr_array_new();
    for (char **word = words; *word; word++)
        if (**word)
            g_ptr_array_add(apps, *word);
    g_ptr_array_add(apps, nullptr);
    quiet_set_apps((const char *const *)apps->pdata);
    g_ptr_array_free(apps, TRUE);
    // Only after quiet_set_apps has been called, as the array points into these words.
    g_strfreev(words);
}

// Setting the text sends "changed", so both callers hold Window.filling; otherwise on_quiet_apps
// would parse this text and set the list again.
static void show_quiet_apps()
{
    char *text = g_strjoinv(", ", (char **)quiet_apps());
    gtk_entry_set_text(Window.quiet_apps, text);
    g_free(text);
}

// Picking one of the windows on screen adds its class to the list.
static void on_running_app(GtkComboBox *combo, gpointer)
{
    if (Window.filling || gtk_combo_box_get_active(combo) < 0)
        return;
    char *name = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo));
    const char *const *apps = quiet_apps();
    guint count = g_strv_length((char **)apps);
    // Room for the old classes, the new one and the closing null, which g_new0 provides. With
    // "mpv" in the list and "steam" picked, that is three entries: "mpv", "steam" and null. The
    // array borrows its strings, so just the array itself is freed below.
    const char **grown = g_new0(const char *, count + 2);
    for (guint i = 0; i < count; i++)
        grown[i] = apps[i];
    grown[count] = name;
    // A class already in the list is not added a second time.
    if (!g_strv_contains(apps, name))
        quiet_set_apps(grown);
    g_free(grown);
    g_free(name);
    // Covers both the entry's text and the chooser. The chooser goes back to no selection, so that
    // picking the same window again counts as a change.
    Window.filling = true;
    show_quiet_apps();
    gtk_combo_box_set_active(combo, -1);
    Window.filling = false;
}

static void on_autostart(GtkToggleButton *button, gpointer)
{
    if (Window.filling)
        return;
    // When the entry could not be written or removed, the box returns to what autostart_enabled
    // finds and not to the opposite of the click.
    if (!autostart_set(gtk_toggle_button_get_active(button))) {
        Window.filling = true;
        gtk_toggle_button_set_active(button, autostart_enabled());
        Window.filling = false;
    }
}

// Does nothing without a grab, so it can be called at any time.
static void release_keys()
{
    if (!Window.keys_grabbed)
        return;
    gdk_seat_ungrab(gdk_display_get_default_seat(gdk_display_get_default()));
    Window.keys_grabbed = false;
}

// The mute key is chosen by pressing it: the next key pressed anywhere.
static void on_mute_key_button(GtkButton *button, gpointer)
{
    GdkWindow *window = gtk_widget_get_window(Window.window);
    GdkSeat *seat = gdk_display_get_default_seat(gdk_display_get_default());
    // A second click while waiting is ignored, and without a realized window there is nothing to
    // grab the keyboard for.
    if (Window.keys_grabbed || !window)
        return;
    // With FALSE for owner events the keys are reported to this window whichever one has the
    // focus. The grab can fail, for example while another program holds the keyboard; the label
    // and the flag then stay as they were.
    if (gdk_seat_grab(seat, window, GDK_SEAT_CAPABILITY_KEYBOARD, FALSE, nullptr, nullptr,
                      nullptr, nullptr) != GDK_GRAB_SUCCESS)
        return;
    Window.keys_grabbed = true;
    gtk_button_set_label(button, "Press a key…");
}

// Sees a key before the focused widget does. Outside a grab it returns FALSE and the key works as
// usual; during one it returns TRUE, so that Space or Return does not press the button again.
static gboolean on_window_key(GtkWidget *, GdkEventKey *event, gpointer)
{
    if (!Window.keys_grabbed)
        return FALSE;
    // First of all, so that the keyboard is free again whatever becomes of the key.
    release_keys();
    if (event->keyval != GDK_KEY_Escape) { // Escape keeps the key there was
        // From the X key code to the engine's: 78 becomes "70". An X key code of 8 would become 0,
        // which choose_mute_key refuses.
        char *code = g_strdup_printf("%d", (int)event->hardware_keycode - X_KEYCODE_OFFSET);
        choose_here(choose_mute_key, code);
        g_free(code);
    }
    // In each case, chosen, refused or Escape, the label has to change back from "Press a key…" to
    // a key's name.
    show_mute_key();
    return TRUE;
}

// The sets by their own names, each row's id its directory's. The user's
// own come first under a heading of their own, when there are any; a
// heading is a row without an id, which cannot be chosen.
static void fill_clip_sets()
{
    GtkComboBoxText *combo = Window.clip_set;
    gtk_combo_box_text_remove_all(combo);
    std::vector<LibrarySet> sets = library_sets();
    g_clear_pointer(&Window.shown_set, g_free); // a set may have a namesake now
    // Looking at the first set is enough, because library_sets is taken to list the user's own
    // first.
    bool any_own = !sets.empty() && sets.front().own;
    for (size_t i = 0; i < sets.size(); i++) {
        // A heading goes before the first row and wherever own changes. One own set A and
        // installed sets B and C give: "Your own sets", A, "Installed sets", B, C. Without own
        // sets there are no headings.
        if (any_own && (i == 0 || sets[i].own != sets[i - 1].own))
            gtk_combo_box_text_append(combo, nullptr,
                                      sets[i].own ? "Your own sets" : "Installed sets");
        gtk_combo_box_text_append(combo, sets[i].name.c_str(), sets[i].shown.c_str());
    }
    // Selected by id, as headings shift the row numbers. If the engine's set is not among the
    // rows, the emptied chooser stays without a selection.
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(combo), engine_get_clip_set());
}

// Called for a row before it is drawn. One renderer serves all rows, so both properties are set
// each time; otherwise a heading's look would carry over to the sets below it.
static void show_heading_rows(GtkCellLayout *, GtkCellRenderer *cell, GtkTreeModel *model,
                              GtkTreeIter *row, gpointer combo)
{
    char *id = nullptr;
    // gtk_tree_model_get returns a copy of the string, hence the g_free below.
    gtk_tree_model_get(model, row, gtk_combo_box_get_id_column(GTK_COMBO_BOX(combo)), &id, -1);
    g_object_set(cell, "sensitive", id != nullptr, "weight",
                 id ? PANGO_WEIGHT_NORMAL : PANGO_WEIGHT_BOLD, nullptr);
    g_free(id);
}

// The engine's state into the controls, without calling back into it.
static void window_fill()
{
    Window.filling = true;
    gtk_range_set_value(Window.gain, gain_db(engine_get_gain()));
    gtk_range_set_value(Window.stereo_width, engine_get_stereo_width());
    fill_clip_sets();
    show_library_buttons();
    gtk_toggle_button_set_active(Window.fallback, engine_get_fallback());
    int mask = engine_get_click_mask();
    gtk_toggle_button_set_active(Window.button_clicks, (mask & CLICK_BUTTONS) != 0);
    // On when at least one bit of the group is set. A mask with a single button in it therefore
    // shows the box checked, and the next use of the box sets or clears the whole group.
    gtk_toggle_button_set_active(Window.wheel_clicks, (mask & CLICK_WHEELS) != 0);
    gtk_toggle_button_set_active(Window.no_repeat, engine_get_no_repeat());
    show_mute_key();
    const char *unavailable = nullptr;
    for (int i = 0; i < QUIET_REASON_COUNT; i++) {
        // Null when the reason can be watched for. Otherwise the switch is greyed but still shows
        // its setting, and the first explanation found goes into the one note under the switches.
        const char *why = quiet_unavailable((QuietReason)i);
        gtk_toggle_button_set_active(Window.quiet[i], quiet_enabled((QuietReason)i));
        gtk_widget_set_sensitive(GTK_WIDGET(Window.quiet[i]), !why);
        unavailable = unavailable ? unavailable : why;
    }
    show_note(Window.quiet_note, unavailable);
    show_quiet_apps();
    show_running_apps();
    gtk_combo_box_set_active(GTK_COMBO_BOX(Window.headphones), engine_get_hrtf_mode());
    const char *choice = Window.device_choice;
    // -1 means that no listed device has the chosen name. Then, as with no choice at all, row 0 is
    // selected, the system default that fill_choices put first.
    if (fill_choices(Window.device, SYSTEM_DEFAULT, audio_devices_list(), choice) < 0 || !choice)
        gtk_combo_box_set_active(GTK_COMBO_BOX(Window.device), 0);
    gtk_toggle_button_set_active(Window.autostart, autostart_enabled());
    // A message from window_show_device_note takes precedence and survives reopening the window,
    // until choose_device clears it.
    if (Window.device_note_text)
        gtk_label_set_text(Window.device_note, Window.device_note_text);
    else
        show_device_in_use();
    Window.filling = false;
}

// ---- The user's own sets: adding a pack, removing a set ----

// One sentence under the chooser: what was added or removed, or why not
// (the importer's message may quote a path that is no UTF-8).
static void show_library_note(const std::string &text)
{
    // "The pack was not added: no clips" gets a full stop, while a text that already ends in one
    // stays as it is. Empty text counts as finished, so that it hides the note and does not become
    // a lone "."; the test also keeps back() from an empty string.
    bool sentence = text.empty() || strchr(".?!", text.back());
    char *shown = g_utf8_make_valid((sentence ? text : text + ".").c_str(), -1);
    show_note(Window.library_note, shown);
    g_free(shown);
}

static void on_import_progress(double fraction, const char *text)
{
    // window_add_actions registers this callback without building the window, so there may be no
    // progress bar yet.
    if (!Window.window)
        return;
    gtk_progress_bar_set_fraction(Window.import_progress, fraction);
    gtk_progress_bar_set_text(Window.import_progress, text);
}

// The new set is chosen, so that it plays and is saved.
static void on_import_done(const char *set, const char *error)
{
    if (!Window.window)
        return;
    gtk_widget_hide(GTK_WIDGET(Window.import_progress));
    if (!set) {
        show_library_note(std::string("The pack was not added: ") + error);
        show_library_buttons();
        return;
    }
    // Chosen before window_fill, so that the rebuilt chooser, which goes by the engine's set,
    // lists the new set and selects it. window_fill also brings the buttons back.
    choose_here(choose_clip_set, set);
    window_fill();
    char *shown = library_shown_name(set);
    show_library_note(std::string("Added \u201c") + shown + "\u201d to your own sets.");
    g_free(shown);
}

// The window must exist, as both outcomes are shown in it. The call only starts the import;
// on_import_progress and on_import_done tell the rest.
static void import_start(const char *pack)
{
    std::string error;
    if (!library_import_start(pack, &error)) {
        show_library_note("The pack was not added: " + error);
        return;
    }
    // Clears the note of an earlier import, whose outcome would otherwise stand beside the new
    // progress.
    show_library_note("");
    on_import_progress(0, "Reading the pack");
    gtk_widget_show(GTK_WIDGET(Window.import_progress));
    show_library_buttons();
}

static void on_pack_chosen(GtkNativeDialog *dialog, gint response, gpointer)
{
    if (response == GTK_RESPONSE_ACCEPT) {
        char *pack = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        // Null when the choice has no local path; nothing is started then.
        if (pack)
            import_start(pack);
        g_free(pack);
    }
    // Gives up the reference taken in choose_pack, whatever the answer was. A native dialog is not
    // a widget in the window and would not go away with it.
    g_object_unref(dialog);
}

// The native chooser picks a folder or a file, not either: one entry each.
static void choose_pack(GtkFileChooserAction action, const char *title)
{
    GtkFileChooserNative *dialog = gtk_file_chooser_native_new(
        title, GTK_WINDOW(Window.window), action, "_Add", "_Cancel");
    if (action == GTK_FILE_CHOOSER_ACTION_OPEN) {
        GtkFileFilter *zips = gtk_file_filter_new();
        gtk_file_filter_set_name(zips, "Packs in a .zip file");
        // The patterns tell capitals from small letters, so both spellings are listed.
        gtk_file_filter_add_pattern(zips, "*.zip");
        gtk_file_filter_add_pattern(zips, "*.ZIP");
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), zips);
    }
    // The dialog is shown without waiting: choose_pack returns at once, and on_pack_chosen gets
    // the answer and the dialog with it.
    g_signal_connect(dialog, "response", G_CALLBACK(on_pack_chosen), nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

static void on_add_folder(GtkMenuItem *, gpointer)
{
    choose_pack(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Add a pack from its folder");
}

static void on_add_zip(GtkMenuItem *, gpointer)
{
    choose_pack(GTK_FILE_CHOOSER_ACTION_OPEN, "Add a pack from its .zip file");
}

// The set it shadowed plays next, else the default set.
static void remove_set(const char *name)
{
    // Looked up before the removal, as the set's files are needed for its name and are gone
    // afterwards.
    char *shown = library_shown_name(name);
    std::string next, error;
    if (library_remove(name, &next, &error)) {
        // next is what library_remove says to play instead. It goes to the engine before
        // window_fill, which reads the engine's set to select a row and to decide about the Remove
        // button.
        choose_here(choose_clip_set, next.c_str());
        window_fill();
        show_library_note(std::string("Removed \u201c") + shown + "\u201d.");
    } else {
        show_library_note(std::string("\u201c") + shown + "\u201d was not removed: " + error);
    }
    g_free(shown);
}

static void on_remove_answer(GtkDialog *dialog, gint response, gpointer)
{
    // Before the dialog is destroyed, because the name belongs to the dialog and is freed with it.
    // Closing the dialog in any way other than Remove leaves the set alone.
    if (response == GTK_RESPONSE_ACCEPT)
        remove_set((const char *)g_object_get_data(G_OBJECT(dialog), "set"));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Asks first: the set's files go for good.
static void on_remove(GtkButton *, gpointer)
{
    const char *name = engine_get_clip_set();
    if (!library_is_own(name))
        return;
    char *shown = library_shown_name(name);
    GtkWidget *dialog = gtk_message_dialog_new(
        GTK_WINDOW(Window.window), (GtkDialogFlags)(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "Remove the clip set \u201c%s\u201d?", shown);
    g_free(shown);
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog), "Its clips are deleted from your own sets; an installed "
                                    "set of the same name stays.");
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_Remove",
                           GTK_RESPONSE_ACCEPT, nullptr);
    // Return then means Cancel, so a hasty key press deletes nothing.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    // A copy kept by the dialog: the engine's set may change while the question is open, and the
    // answer must still concern the set that was named in it.
    g_object_set_data_full(G_OBJECT(dialog), "set", g_strdup(name), g_free);
    g_signal_connect(dialog, "response", G_CALLBACK(on_remove_answer), nullptr);
    gtk_widget_show(dialog);
}

// The action's way in: a pack by its path, without the chooser.
static void on_add_pack_action(GSimpleAction *, GVariant *pack, gpointer)
{
    // Builds the window if need be; the note and import_start below both use its widgets.
    window_present();
    const char *path = g_variant_get_string(pack, nullptr);
    // A relative path would be taken from this program's folder, not from
    // the caller's, and name some other pack or none.
    if (!g_path_is_absolute(path))
        show_library_note(std::string("The pack was not added: ") + path +
                          ": give the pack's whole path, from /.");
    else
        import_start(path);
}

// To be called at start, independent of the window: the action can then be activated while no
// window has been built. The action takes one string, the pack's path.
void window_add_actions(GActionMap *app)
{
    GSimpleAction *add = g_simple_action_new("add-pack", G_VARIANT_TYPE_STRING);
    g_signal_connect(add, "activate", G_CALLBACK(on_add_pack_action), nullptr);
    g_action_map_add_action(app, G_ACTION(add));
    // The action map holds a reference of its own.
    g_object_unref(add);
    library_watch({on_import_progress, on_import_done});
}

// The accessible name too, by which assistive technology finds the control.
static GtkWidget *named(GtkWidget *widget, const char *name)
{
    atk_object_set_name(gtk_widget_get_accessible(widget), name);
    return widget;
}

// The caption goes in column 0 and the control in column 1. The underlined letter in the caption
// moves to the control, which has no label of its own to carry one.
static void add_row(GtkGrid *grid, int row, const char *label, GtkWidget *control)
{
    GtkWidget *caption = gtk_label_new_with_mnemonic(label);
    gtk_label_set_mnemonic_widget(GTK_LABEL(caption), control);
    gtk_widget_set_halign(caption, GTK_ALIGN_END);
    gtk_grid_attach(grid, caption, 0, row, 1, 1);
    gtk_widget_set_hexpand(control, TRUE);
    gtk_grid_attach(grid, control, 1, row, 1, 1);
}

// The rows are added later by the caller or by window_fill. The handler is connected from the
// start, which is why filling has to be guarded by Window.filling.
static GtkComboBoxText *chooser(GtkGrid *grid, int row, const char *label, const char *name,
                                GCallback handler)
{
    GtkWidget *combo = named(gtk_combo_box_text_new(), name);
    g_signal_connect(combo, "changed", handler, nullptr);
    add_row(grid, row, label, combo);
    return GTK_COMBO_BOX_TEXT(combo);
}

// A check box carries its own label, so column 0 stays empty. data is handed to the handler: the
// choose function for on_flag, the reason for on_quiet.
static GtkToggleButton *check(GtkGrid *grid, int row, const char *label, GCallback handler,
                              gpointer data = nullptr)
{
    GtkWidget *button = gtk_check_button_new_with_mnemonic(label);
    g_signal_connect(button, "toggled", handler, data);
    gtk_grid_attach(grid, button, 1, row, 1, 1);
    return GTK_TOGGLE_BUTTON(button);
}

static GtkToggleButton *flag(GtkGrid *grid, int row, const char *label,
                             bool (*choose)(const char *, GString *))
{
    return check(grid, row, label, G_CALLBACK(on_flag), (gpointer)choose);
}

static gchar *on_gain_shown(GtkScale *, gdouble db, gpointer)
{
    if (db <= GAIN_FLOOR_DB - 0.5)
        return g_strdup("off");
    // A true minus sign, as typeset numbers have.
    return db < 0 ? g_strdup_printf("−%d dB", (int)lround(-db)) : g_strdup("0 dB");
}

// Steps of 1 and no decimal digits: GTK rounds the value accordingly, so the handlers get whole
// decibels or whole units of width.
static GtkRange *slider(GtkGrid *grid, int row, const char *label, const char *name, double low,
                        double high, GCallback handler)
{
    GtkWidget *scale = named(gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, low, high, 1),
                             name);
    gtk_scale_set_digits(GTK_SCALE(scale), 0);
    gtk_scale_set_value_pos(GTK_SCALE(scale), GTK_POS_RIGHT);
    g_signal_connect(scale, "value-changed", handler, nullptr);
    add_row(grid, row, label, scale);
    return GTK_RANGE(scale);
}

static GtkGrid *column()
{
    GtkGrid *grid = GTK_GRID(gtk_grid_new());
    gtk_grid_set_row_spacing(grid, 8);
    gtk_grid_set_column_spacing(grid, 12);
    return grid;
}

static void heading(GtkGrid *grid, int row, const char *text)
{
    GtkWidget *label = gtk_label_new(nullptr);
    // Escaped, so that a "&" or "<" in a heading is shown and not read as markup.
    char *markup = g_markup_printf_escaped("<b>%s</b>", text);
    gtk_label_set_markup(GTK_LABEL(label), markup);
    g_free(markup);
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_grid_attach(grid, label, 0, row, 2, 1);
}

static GtkWidget *menu_entry(GtkWidget *menu, const char *label, GCallback handler)
{
    GtkWidget *item = gtk_menu_item_new_with_mnemonic(label);
    g_signal_connect(item, "activate", handler, nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

// Under the chooser: its headings' look, Add pack and Remove, and below
// them an import's progress and the note on what became of it, which take
// no room while there is none.
static void library_row(GtkGrid *grid, int row)
{
    GtkCellLayout *layout = GTK_CELL_LAYOUT(Window.clip_set);
    // The first cell is the one that shows the sets' names. The list is ours to free, the
    // renderers in it are not.
    GList *cells = gtk_cell_layout_get_cells(layout);
    if (cells)
        gtk_cell_layout_set_cell_data_func(layout, GTK_CELL_RENDERER(cells->data),
                                           show_heading_rows, Window.clip_set, nullptr);
    g_list_free(cells);

    GtkWidget *menu = gtk_menu_new();
    menu_entry(menu, "From its _folder…", G_CALLBACK(on_add_folder));
    menu_entry(menu, "From its ._zip file…", G_CALLBACK(on_add_zip));
    // The menu is a popup outside the page, so the gtk_widget_show_all in window_build does not
    // reach its entries.
    gtk_widget_show_all(menu);
    Window.add_pack = gtk_menu_button_new();
    gtk_button_set_label(GTK_BUTTON(Window.add_pack), "_Add pack…");
    gtk_button_set_use_underline(GTK_BUTTON(Window.add_pack), TRUE);
    gtk_menu_button_set_popup(GTK_MENU_BUTTON(Window.add_pack), menu);
    Window.remove_set = gtk_button_new_with_mnemonic("_Remove");
    g_signal_connect(Window.remove_set, "clicked", G_CALLBACK(on_remove), nullptr);
    gtk_widget_set_tooltip_text(Window.remove_set, "Remove this set of your own");

    GtkWidget *buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_pack_start(GTK_BOX(buttons), Window.add_pack, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(buttons), Window.remove_set, FALSE, FALSE, 0);
    Window.import_progress = GTK_PROGRESS_BAR(named(gtk_progress_bar_new(), "Adding the pack"));
    gtk_progress_bar_set_show_text(Window.import_progress, TRUE);
    // Keeps the bar hidden when window_build shows the whole page; import_start shows it and
    // on_import_done hides it.
    gtk_widget_set_no_show_all(GTK_WIDGET(Window.import_progress), TRUE);
    Window.library_note = note_label();
    GtkWidget *library = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_box_pack_start(GTK_BOX(library), buttons, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(library), GTK_WIDGET(Window.import_progress), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(library), GTK_WIDGET(Window.library_note), FALSE, FALSE, 0);
    gtk_grid_attach(grid, library, 1, row, 1, 1);
}

// What is heard and where: mute, loudness, the set, the device.
static GtkGrid *sound_column()
{
    GtkGrid *grid = column();
    int row = 0;
    heading(grid, row++, "Sound");
    GtkWidget *mute = gtk_check_button_new_with_mnemonic("_Mute");
    // Tied to the action by name: GTK sets the box from the action's state and changes that state
    // on a click, without a handler here.
    gtk_actionable_set_action_name(GTK_ACTIONABLE(mute), "app.mute");
    gtk_grid_attach(grid, mute, 1, row++, 1, 1);
    GtkWidget *mute_key = named(gtk_button_new_with_label(""), "Mute key");
    g_signal_connect(mute_key, "clicked", G_CALLBACK(on_mute_key_button), nullptr);
    add_row(grid, row++, "Mute _key, pressed twice", mute_key);
    Window.mute_key = GTK_BUTTON(mute_key);
    Window.gain = slider(grid, row++, "_Gain", "Gain", GAIN_FLOOR_DB, 0, G_CALLBACK(on_gain));
    g_signal_connect(Window.gain, "format-value", G_CALLBACK(on_gain_shown), nullptr);
    Window.stereo_width = slider(grid, row++, "_Stereo width", "Stereo width", STEREO_WIDTH_MIN,
                                 STEREO_WIDTH_MAX, G_CALLBACK(on_stereo_width));
    Window.clip_set = chooser(grid, row++, "_Clip set", "Clip set", G_CALLBACK(on_clip_set));
    library_row(grid, row++);
    Window.fallback = flag(grid, row++, "_Fallback sound for keys without clips", choose_fallback);
    Window.headphones = chooser(grid, row++, "_Headphone filter", "Headphone filter",
                                G_CALLBACK(on_headphones));
    // The order matters, as on_headphones and window_fill use the row number as the mode.
    for (const char *name : headphone_names)
        gtk_combo_box_text_append_text(Window.headphones, name);
    Window.device = chooser(grid, row++, "Output _device", "Output device", G_CALLBACK(on_device));
    Window.device_note = note_label();
    gtk_grid_attach(grid, GTK_WIDGET(Window.device_note), 1, row++, 1, 1);
    Window.autostart = check(grid, row++, "Start at _login", G_CALLBACK(on_autostart));
    return grid;
}

// Which events sound, and when everything is silent.
static GtkGrid *events_column()
{
    GtkGrid *grid = column();
    int row = 0;
    heading(grid, row++, "Keys and mouse");
    Window.no_repeat = flag(grid, row++, "Silent while a held key _repeats", choose_no_repeat);
    Window.button_clicks = flag(grid, row++, "Mouse _button clicks", choose_button_clicks);
    Window.wheel_clicks = flag(grid, row++, "Mouse _wheel clicks", choose_wheel_clicks);
    heading(grid, row++, "Silence");
    // In the order of QuietReason, since the index is cast to it in window_fill and on_quiet.
    static const char *const quiet_labels[QUIET_REASON_COUNT] = {
        "Silent while a f_ull-screen window has focus",
        "Silent while one of these _apps has focus",
        "Silent while a pass_word field has focus",
    };
    for (int i = 0; i < QUIET_REASON_COUNT; i++) {
        Window.quiet[i] = check(grid, row++, quiet_labels[i], G_CALLBACK(on_quiet),
                                GINT_TO_POINTER(i));
        // The entry and the chooser of running apps belong to this switch, so they take the two
        // rows right below it, before the next switch.
        if (i == QUIET_IN_APPS) {
            GtkWidget *apps = named(gtk_entry_new(), "Silent apps");
            gtk_entry_set_placeholder_text(GTK_ENTRY(apps), "window classes, e.g. mpv, steam");
            g_signal_connect(apps, "changed", G_CALLBACK(on_quiet_apps), nullptr);
            gtk_grid_attach(grid, apps, 1, row++, 1, 1);
            Window.quiet_apps = GTK_ENTRY(apps);
            Window.running_apps = chooser(grid, row++, "Add a _running app", "Add a running app",
                                          G_CALLBACK(on_running_app));
        }
    }
    Window.quiet_note = note_label();
    gtk_grid_attach(grid, GTK_WIDGET(Window.quiet_note), 1, row++, 1, 1);
    return grid;
}

// Runs once, at the first window_present, and leaves most values empty: window_fill must follow
// before the window is seen.
static void window_build()
{
    Window.device_choice = settings_device_choice();
    GtkApplication *app = GTK_APPLICATION(g_application_get_default());
    Window.window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(Window.window), "clatterquill preferences");
    gtk_window_set_icon_name(GTK_WINDOW(Window.window), "clatterquill");
    // Closing hides it: the program goes on in the tray.
    g_signal_connect(Window.window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    g_signal_connect(Window.window, "key-press-event", G_CALLBACK(on_window_key), nullptr);

    GtkWidget *page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(page), 18);
    // Notes on what is not as it should be, above everything.
    for (int i = 0; i < WINDOW_NOTE_COUNT; i++) {
        Window.notes[i] = note_label();
        gtk_box_pack_start(GTK_BOX(page), GTK_WIDGET(Window.notes[i]), FALSE, FALSE, 0);
    }
    GtkWidget *columns = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 36);
    gtk_box_pack_start(GTK_BOX(columns), GTK_WIDGET(sound_column()), TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(columns), GTK_WIDGET(events_column()), TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(page), columns, TRUE, TRUE, 0);

    GtkWidget *quit = gtk_button_new_with_mnemonic("_Quit clatterquill");
    gtk_actionable_set_action_name(GTK_ACTIONABLE(quit), "app.quit");
    gtk_widget_set_halign(quit, GTK_ALIGN_END);
    gtk_box_pack_start(GTK_BOX(page), quit, FALSE, FALSE, 0);

    gtk_container_add(GTK_CONTAINER(Window.window), page);
    // The page and not the window, which gtk_window_present shows once the controls are filled. It
    // also makes the empty notes visible, so show_note has to come after it for each of them.
    gtk_widget_show_all(page);
    for (int i = 0; i < WINDOW_NOTE_COUNT; i++)
        show_note(Window.notes[i], Window.note_texts[i]);
    show_note(Window.quiet_note, nullptr);
    show_note(Window.library_note, nullptr);
}

// Fills the controls each time, not just after building, because things may have changed while the
// window was hidden.
void window_present()
{
    if (!Window.window)
        window_build();
    window_fill();
    gtk_window_present(GTK_WINDOW(Window.window));
}

// For a choice that comes from outside the window. False means an unknown key or a refused value,
// and said is then unchanged.
bool window_choose(const char *key, const char *value, GString *said)
{
    for (const Choice &choice : CHOICES) {
        if (strcmp(choice.key, key) != 0)
            continue;
        bool done = choice.choose(value, said);
        // The choose functions change the engine but not the controls, so an existing window is
        // filled again, even while hidden.
        if (done && Window.window)
            window_fill();
        return done;
    }
    return false;
}

// Holds one listener: a later call replaces it, and null ends the telling.
void window_watch_choices(void (*changed)())
{
    Window.changed = changed;
}

// The set's own name, looked up (which reads every set's about file) only
// when the set is another than last time or the sets were listed anew: the
// icon's title asks at each step of the gain slider.
static const char *shown_set_name(const char *set)
{
    if (!Window.shown_set || strcmp(Window.shown_set, set) != 0) {
        g_free(Window.shown_set);
        g_free(Window.shown_name);
        Window.shown_set = g_strdup(set);
        Window.shown_name = library_shown_name(set);
    }
    return Window.shown_name;
}

// Returns a new string for g_free. A gain of 50 ends in "gain −6 dB", 100 in "gain 0 dB" and 200
// in "gain +6 dB". It uses decibels and not gain_db, and 0 is told as "off", having no value in
// decibels.
char *window_summary()
{
    const char *set = engine_get_clip_set();
    int gain = engine_get_gain();
    // The engine's set is null when its clips come from a directory that is not a set; there is
    // then no name to look up.
    const char *shown = set ? shown_set_name(set) : "clips of a directory";
    int db = gain > 0 ? decibels(gain) : 0;
    char *summary = gain <= 0 ? g_strdup_printf("clatterquill: %s, gain off", shown)
                    : db < 0  ? g_strdup_printf("clatterquill: %s, gain −%d dB", shown, -db)
                              : g_strdup_printf("clatterquill: %s, gain %s%d dB", shown,
                                                db > 0 ? "+" : "", db);
    return summary;
}

// May be called before the window exists: the copy waits in note_texts, and window_build shows it.
// Null removes the note. The old copy is freed first, so text must not be that same string.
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
    // A hidden window needs no change here: device_choice is null by now, so the window_fill of
    // the next window_present selects row 0 itself. In a visible one the row is set under filling,
    // or on_device would take it for the user's choice and open and save the default device.
    if (gtk_widget_get_visible(Window.window)) {
        Window.filling = true;
        gtk_combo_box_set_active(GTK_COMBO_BOX(Window.device), 0);
        Window.filling = false;
    }
}
