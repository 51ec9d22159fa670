// The keys and mouse room: which events sound. Its rows are plain ones of
// the settings table but for the silent keys, which are added by pressing
// them as the mute key is chosen, and the devices read, each on or off and
// each keyboard with the set it plays.
#include "tray/window_rooms.h"

#include "capture/capture.h"
#include "engine/control.h"
#include "frame/catalogue.h"
#include "tray/settings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Shows and edits three saved lists: the silent keys, the devices turned off and the sets given to
// keyboards. own_control makes the widgets and keeps them here, so keys_room_build must run before
// keys_room_fill. Each handler reads the whole list afresh from the settings, changes a copy and
// hands it back whole through settings_apply_list. The show functions then draw from the saved
// lists, and a change of devices reaches show_devices from the capture thread through an idle
// call.
static struct Keys {
    GtkLabel *silent; // their names
    GtkButton *add;
    GtkBox *devices;  // a line per device read
    GtkLabel *devices_note;
} Keys;

// Row 0 of a keyboard's chooser. It is never saved: on_device_set drops the device's word instead.
static const char SET_IN_USE[] = "The set in use";
static const char NO_DEVICE_NAMES[] =
    "X RECORD does not say which keyboard or mouse a key or a click came from, so every "
    "device sounds here and plays the set in use. These choices hold where the kernel's "
    "devices are read (Wayland, the console).";

// Used at building and again after each grab, as key_grab replaces the button's label.
static const char ADD_LABEL[] = "Add a key…";

// Also ends a key grab for the user, by putting the button's label back. An empty list reads
// "none" in the label but leaves the button's description empty.
static void show_silent_keys()
{
    char **codes = silent_keys_get();
    GString *names = g_string_new(nullptr);
    for (char **code = codes; *code; code++) {
        char *name = key_name(atoi(*code));
        g_string_append_printf(names, "%s%s", names->len ? ", " : "", name);
        g_free(name);
    }
    g_strfreev(codes);
    gtk_label_set_text(Keys.silent, names->len ? names->str : "none");
    gtk_button_set_label(Keys.add, ADD_LABEL);
    // The button's accessible name is the row's; the keys are told here.
    atk_object_set_description(gtk_widget_get_accessible(GTK_WIDGET(Keys.add)), names->str);
    g_string_free(names, TRUE);
}

// Runs when the grab ends. Escape's -1, a code out of range or one already listed does not change
// the list, but the last call still has to run to restore the button's label.
static void on_silent_key(int code)
{
    const Setting &row = *setting_row(KEY_SILENT_KEYS);
    char **codes = silent_keys_get();
    char *word = g_strdup_printf("%d", code);
    if (code >= MUTE_KEY_MIN && code <= MUTE_KEY_MAX && !g_strv_contains(codes, word)) {
        guint count = g_strv_length(codes);
        // Room for the new word and the closing null: two codes grow to four slots, the word in
        // slot 2 and null in slot 3. The word is copied because g_strfreev below frees it with the
        // rest.
        codes = g_renew(char *, codes, count + 2);
        codes[count] = g_strdup(word);
        codes[count + 1] = nullptr;
        settings_apply_list(row, codes);
    }
    g_free(word);
    g_strfreev(codes);
    show_silent_keys();
}

static void on_add_silent_key(GtkButton *button, gpointer)
{
    key_grab(button, on_silent_key);
}

static void on_clear_silent_keys(GtkButton *, gpointer)
{
    // A list with only its closing null is the empty list.
    static const char *const none[] = {nullptr};
    settings_apply_list(*setting_row(KEY_SILENT_KEYS), none);
    show_silent_keys();
}

// ---- The devices ----

// The list without name, or with it added.
static void devices_off_choose(const char *name, bool off)
{
    char **names = devices_off_get();
    // Borrows its strings from names and from the caller and frees none of them, so names has to
    // live until the list is applied.
    GPtrArray *kept = g_ptr_array_new();
    for (char **each = names; *each; each++)
        if (strcmp(*each, name) != 0)
            g_ptr_array_add(kept, *each);
    // The name was left out above, so adding it cannot make a duplicate: with A and B off, turning
    // A off again gives B, A and turning it on gives B.
    if (off)
        g_ptr_array_add(kept, (gpointer)name);
    g_ptr_array_add(kept, nullptr);
    settings_apply_list(*setting_row(KEY_DEVICES_OFF), (const char *const *)kept->pdata);
    g_ptr_array_free(kept, TRUE);
    g_strfreev(names);
}

// The label is the device's name as the engine gave it and serves as the key in the list. The list
// holds what is off, hence the negation.
static void on_device_sounds(GtkToggleButton *button, gpointer)
{
    if (!window_filling)
        devices_off_choose(gtk_button_get_label(GTK_BUTTON(button)),
                           !gtk_toggle_button_get_active(button));
}

// The set of a "DEVICE=SET" word when it is the device's, or null.
static const char *set_in(const char *pair, const char *device)
{
    size_t length = strlen(device);
    // For device "Kbd", "Kbd=soft" gives "soft", while device "Kb" fails as "d" is no "=".
    // Refusing a second "=" keeps names holding one apart: "A=B=soft" is a word of device "A=B",
    // not of "A". The character after the name is read only once the name has matched, so it lies
    // within the word.
    if (strncmp(pair, device, length) == 0 && pair[length] == '=' && !strchr(pair + length + 1, '='))
        return pair + length + 1;
    return nullptr;
}

// The device's set among the words, or null.
static const char *set_of(char **pairs, const char *device)
{
    // The first match wins. The result points into pairs and lasts only as long as they do.
    for (char **pair = pairs; *pair; pair++)
        if (const char *set = set_in(*pair, device))
            return set;
    return nullptr;
}

static void on_device_set(GtkComboBox *combo, gpointer)
{
    int row = gtk_combo_box_get_active(combo);
    if (window_filling || row < 0)
        return;
    const char *device = (const char *)g_object_get_data(G_OBJECT(combo), "device");
    char **pairs = device_sets_get();
    // Owns copies, unlike the list of devices off, since a newly made word joins the old ones and
    // all are freed alike.
    GPtrArray *kept = g_ptr_array_new_with_free_func(g_free);
    for (char **pair = pairs; *pair; pair++)
        if (!set_in(*pair, device))
            g_ptr_array_add(kept, g_strdup(*pair));
    // With "A=x" and "B=y" saved, choosing z for A saves "B=y", "A=z"; choosing row 0 saves "B=y"
    // alone.
    if (row > 0) {
        char *set = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo));
        g_ptr_array_add(kept, g_strdup_printf("%s=%s", device, set));
        g_free(set);
    }
    g_ptr_array_add(kept, nullptr);
    settings_apply_list(*setting_row(KEY_DEVICE_SETS), (const char *const *)kept->pdata);
    g_ptr_array_free(kept, TRUE);
    g_strfreev(pairs);
}

// Both widgets get their state before their signals are connected, so showing a saved choice does
// not save it again.
static void add_device_line(const InputDeviceSeen &device, char **off, char **pairs,
                            char **sets)
{
    GtkWidget *line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget *on = gtk_check_button_new_with_label(device.name);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(on),
                                 !g_strv_contains((const char *const *)off, device.name));
    g_signal_connect(on, "toggled", G_CALLBACK(on_device_sounds), nullptr);
    gtk_box_pack_start(GTK_BOX(line), on, TRUE, TRUE, 0);
    if (device.keyboard) {
        char *name = g_strdup_printf("Clip set of %s", device.name);
        GtkWidget *combo = named(gtk_combo_box_text_new(), name);
        g_free(name);
        // The combo keeps its own copy, freed with it, because device lies in an array that is
        // gone when show_devices returns.
        g_object_set_data_full(G_OBJECT(combo), "device", g_strdup(device.name), g_free);
        // No word for this device, or a set no longer in the list, shows row 0; the saved word
        // stays until the user chooses.
        if (fill_choices(GTK_COMBO_BOX_TEXT(combo), SET_IN_USE, sets, set_of(pairs, device.name)) < 0)
            gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 0);
        g_signal_connect(combo, "changed", G_CALLBACK(on_device_set), nullptr);
        gtk_box_pack_start(GTK_BOX(line), combo, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(Keys.devices, line, FALSE, FALSE, 0);
}

// Throws the lines away and builds them anew. The old window_filling is put back at the end, not
// false, since a caller may be filling the whole window.
static void show_devices()
{
    bool filling = window_filling;
    window_filling = true;
    GList *lines = gtk_container_get_children(GTK_CONTAINER(Keys.devices));
    for (GList *line = lines; line; line = line->next)
        gtk_widget_destroy(GTK_WIDGET(line->data));
    g_list_free(lines);
    // Hides the function named within this one. When false, the lines are still listed but cannot
    // be changed.
    bool named = capture_back_end() == INPUT_KERNEL;
    InputDeviceSeen seen[INPUT_DEVICE_LIMIT];
    // Keeps the loop within the array even if the engine counts more devices than fit.
    int count = std::min(engine_input_devices(seen, INPUT_DEVICE_LIMIT), INPUT_DEVICE_LIMIT);
    char **off = devices_off_get(), **pairs = device_sets_get(), **sets = clip_sets_list();
    for (int i = 0; i < count; i++)
        add_device_line(seen[i], off, pairs, sets);
    g_strfreev(off);
    g_strfreev(pairs);
    string_list_free(sets);
    gtk_widget_show_all(GTK_WIDGET(Keys.devices));
    gtk_widget_set_sensitive(GTK_WIDGET(Keys.devices), named);
    show_note(Keys.devices_note, named ? (count ? nullptr : "No keyboard or mouse is read now.")
                                       : NO_DEVICE_NAMES);
    window_filling = filling;
}

// On the capture thread: the list is shown anew on the front end's.
static gboolean on_devices_changed_idle(gpointer)
{
    if (Keys.devices)
        show_devices();
    return G_SOURCE_REMOVE;
}

static void on_devices_changed()
{
    // GTK is used on the front end's thread only, while g_idle_add may be called from any thread.
    g_idle_add(on_devices_changed_idle, nullptr);
}

// Called by controls_place for the rows of this room that are not plain. A key it does not know
// takes no grid row.
static void own_control(const Setting &row, GtkGrid *grid, int *at)
{
    if (strcmp(row.key, KEY_DEVICES_OFF) == 0) {
        GtkWidget *devices = named(gtk_box_new(GTK_ORIENTATION_VERTICAL, 4), row.name);
        add_row(grid, (*at)++, row.label, devices);
        Keys.devices = GTK_BOX(devices);
        Keys.devices_note = note_label();
        // Otherwise a gtk_widget_show_all on the window would show the note while it is empty.
        gtk_widget_set_no_show_all(GTK_WIDGET(Keys.devices_note), TRUE);
        gtk_grid_attach(grid, GTK_WIDGET(Keys.devices_note), 1, (*at)++, 1, 1);
        // Comes after both widgets are stored, as a change reported from then on leads to
        // show_devices, which uses them.
        engine_watch_input_devices(on_devices_changed);
        return;
    }
    if (strcmp(row.key, KEY_SILENT_KEYS) != 0)
        return;
    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget *names = gtk_label_new("");
    gtk_label_set_line_wrap(GTK_LABEL(names), TRUE);
    gtk_label_set_xalign(GTK_LABEL(names), 0);
    gtk_box_pack_start(GTK_BOX(box), names, TRUE, TRUE, 0);
    GtkWidget *add = named(gtk_button_new_with_label(ADD_LABEL), row.name);
    g_signal_connect(add, "clicked", G_CALLBACK(on_add_silent_key), nullptr);
    gtk_box_pack_start(GTK_BOX(box), add, FALSE, FALSE, 0);
    GtkWidget *clear = named(gtk_button_new_with_label("Clear"), "Clear the silent keys");
    g_signal_connect(clear, "clicked", G_CALLBACK(on_clear_silent_keys), nullptr);
    gtk_box_pack_start(GTK_BOX(box), clear, FALSE, FALSE, 0);
    add_row(grid, (*at)++, row.label, box);
    // add_row tied the caption's mnemonic to the box, which takes no focus; this moves it to the
    // Add button. The row is *at - 1 because *at has already moved on.
    gtk_label_set_mnemonic_widget(GTK_LABEL(gtk_grid_get_child_at(grid, 0, *at - 1)), add);
    Keys.silent = GTK_LABEL(names);
    Keys.add = GTK_BUTTON(add);
}

void keys_room_build(GtkGrid *grid, int *row)
{
    heading(grid, (*row)++, "Keys and mouse");
    controls_place(grid, row, ROOM_KEYS_AND_MOUSE, own_control);
}

// Leaves the room's plain rows alone; controls_fill sets those.
void keys_room_fill()
{
    show_silent_keys();
    show_devices();
}
