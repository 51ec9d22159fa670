// The keys and mouse room: which events sound. Its rows are plain ones of
// the settings table but for the silent keys, which are added by pressing
// them as the mute key is chosen.
#include "tray/window_rooms.h"

#include "tray/settings.h"

#include <cstdlib>
#include <cstring>

static struct Keys {
    GtkLabel *silent; // their names
    GtkButton *add;
} Keys;

static const char ADD_LABEL[] = "Add a key…";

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

static void on_silent_key(int code)
{
    const Setting &row = *setting_row(KEY_SILENT_KEYS);
    char **codes = silent_keys_get();
    char *word = g_strdup_printf("%d", code);
    if (code >= MUTE_KEY_MIN && code <= MUTE_KEY_MAX && !g_strv_contains(codes, word)) {
        guint count = g_strv_length(codes);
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
    static const char *const none[] = {nullptr};
    settings_apply_list(*setting_row(KEY_SILENT_KEYS), none);
    show_silent_keys();
}

static void own_control(const Setting &row, GtkGrid *grid, int *at)
{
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
    gtk_label_set_mnemonic_widget(GTK_LABEL(gtk_grid_get_child_at(grid, 0, *at - 1)), add);
    Keys.silent = GTK_LABEL(names);
    Keys.add = GTK_BUTTON(add);
}

void keys_room_build(GtkGrid *grid, int *row)
{
    heading(grid, (*row)++, "Keys and mouse");
    controls_place(grid, row, ROOM_KEYS_AND_MOUSE, own_control);
}

void keys_room_fill()
{
    show_silent_keys();
}
