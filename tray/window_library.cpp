// The clip-set library pane of the sound room: the set chooser, with the
// user's own sets apart from the installed ones, Add pack, Record my
// keyboard and Remove, an import's progress and what became of it.
#include "tray/window_rooms.h"

#include "tray/library.h"
#include "tray/settings.h"
#include "tray/window.h"

#include <cstring>
#include <string>

// The columns of a GtkComboBoxText's model.
constexpr int CLIP_SET_TEXT_COLUMN = 0, CLIP_SET_ID_COLUMN = 1;

static struct Library {
    GtkComboBoxText *clip_set;
    GtkWidget *add_pack;
    GtkWidget *record;
    GtkWidget *remove_set;
    GtkProgressBar *import_progress;
    GtkLabel *note;
    char *last_folder; // where the last pack was, where the chooser opens next
    char *taken_above; // said after the import: the pack was the folder above the one chosen
} Library;

// A set chosen here plays, is saved and names the icon.
static bool choose_clip_set(const char *name)
{
    return settings_apply_name(*setting_row(KEY_CLIP_SET), name);
}

// The chosen set's line about itself as the chooser's tooltip, which is
// also what the accessibility tree gives as the chooser's description.
static void show_clip_set_description()
{
    char *line = library_description(engine_get_clip_set());
    gtk_widget_set_tooltip_text(GTK_WIDGET(Library.clip_set), line);
    g_free(line);
}

static void show_buttons()
{
    show_clip_set_description();
    bool importing = library_importing();
    gtk_widget_set_sensitive(Library.add_pack, !importing);
    gtk_widget_set_sensitive(Library.record, !importing);
    gtk_widget_set_sensitive(Library.remove_set,
                             !importing && library_is_own(engine_get_clip_set()));
}

static void on_clip_set(GtkComboBox *combo, gpointer)
{
    const char *name = gtk_combo_box_get_active_id(combo);
    if (window_filling || !name)
        return;
    choose_clip_set(name);
    show_buttons();
}


// own come first under a heading of their own, when there are any; a
// heading is a row without an id, which cannot be chosen.
static void fill_clip_sets()
{
    const std::vector<LibrarySet> &sets = library_sets();
    // Filled apart and then given to the chooser whole: a row added to the
    // chooser's own model is measured and put in its menu at once, which
    // for thousands of sets kept the window from opening for a minute.
    GtkListStore *store = gtk_list_store_new(2, G_TYPE_STRING, G_TYPE_STRING);
    GtkTreeIter headings[2];
    int heading_count = 0;
    bool any_own = !sets.empty() && sets.front().own;
    for (size_t i = 0; i < sets.size(); i++) {
        if (any_own && (i == 0 || sets[i].own != sets[i - 1].own))
            gtk_list_store_insert_with_values(store, &headings[heading_count++], -1,
                                              CLIP_SET_TEXT_COLUMN,
                                              sets[i].own ? "Your own sets" : "Installed sets",
                                              -1);
        gtk_list_store_insert_with_values(store, nullptr, -1, CLIP_SET_TEXT_COLUMN,
                                          sets[i].shown.c_str(), CLIP_SET_ID_COLUMN,
                                          sets[i].name.c_str(), -1);
    }
    gtk_combo_box_set_model(GTK_COMBO_BOX(Library.clip_set), GTK_TREE_MODEL(store));
    // The menu makes an entry insensitive once its row has been measured,
    // which no longer happens to every row: the headings are measured here.
    GtkCellArea *area = gtk_cell_layout_get_area(GTK_CELL_LAYOUT(Library.clip_set));
    for (int i = 0; i < heading_count; i++)
        gtk_cell_area_apply_attributes(area, GTK_TREE_MODEL(store), &headings[i], FALSE, FALSE);
    g_object_unref(store);

    gtk_combo_box_set_active_id(GTK_COMBO_BOX(Library.clip_set), engine_get_clip_set());
}

static void show_heading_rows(GtkCellLayout *, GtkCellRenderer *cell, GtkTreeModel *model,
                              GtkTreeIter *row, gpointer combo)
{
    char *id = nullptr;
    gtk_tree_model_get(model, row, gtk_combo_box_get_id_column(GTK_COMBO_BOX(combo)), &id, -1);
    g_object_set(cell, "sensitive", id != nullptr, "weight",
                 id ? PANGO_WEIGHT_NORMAL : PANGO_WEIGHT_BOLD, nullptr);
    g_free(id);
}


// ---- The user's own sets: adding a pack, removing a set ----

// One sentence under the chooser: what was added or removed, or why not
// (the importer's message may quote a path that is no UTF-8).
static std::string as_sentence(const std::string &text)
{
    return text.empty() || strchr(".?!", text.back()) ? text : text + ".";
}

static void show_library_note(const std::string &text)
{
    char *shown = g_utf8_make_valid(as_sentence(text).c_str(), -1);
    show_note(Library.note, shown);
    g_free(shown);
}

static void on_import_progress(double fraction, const char *text)
{
    if (!window_widget())
        return;
    gtk_progress_bar_set_fraction(Library.import_progress, fraction);
    gtk_progress_bar_set_text(Library.import_progress, text);
}

// The new set is chosen, so that it plays and is saved.
static void on_import_done(const char *set, const char *error)
{
    if (!window_widget())
        return;
    gtk_widget_hide(GTK_WIDGET(Library.import_progress));
    std::string above = Library.taken_above ? std::string(" ") + Library.taken_above : "";
    g_clear_pointer(&Library.taken_above, g_free);
    if (!set) {
        show_library_note(as_sentence(std::string("The pack was not added: ") + error) + above);
        show_buttons();
        return;
    }
    choose_clip_set(set);
    window_fill();
    char *shown = library_shown_name(set);
    show_library_note(std::string("Added \u201c") + shown + "\u201d to your own sets." + above);
    g_free(shown);
}

static bool holds_config(const char *folder)
{
    char *config = g_build_filename(folder, "config.json", nullptr);
    bool held = g_file_test(config, G_FILE_TEST_IS_REGULAR);
    g_free(config);
    return held;
}

// A folder chooser completes a typed path into a pack's only subfolder
// ("…/pack/release/"): a folder without config.json whose parent has one
// stands for the parent, which is said. A new string for g_free.
static char *pack_of(const char *chosen)
{
    char *parent = g_path_get_dirname(chosen);
    if (g_file_test(chosen, G_FILE_TEST_IS_DIR) && !holds_config(chosen) && holds_config(parent)) {
        char *name = g_path_get_basename(chosen), *shown = g_filename_display_name(parent);
        char *chosen_shown = g_filename_display_name(name);
        Library.taken_above = g_strdup_printf(
            "The folder chosen, \u201c%s\u201d, holds no config.json: the pack is the one above it, "
            "\u201c%s\u201d.", chosen_shown, shown);
        g_free(chosen_shown);
        g_free(shown);
        g_free(name);
        return parent;
    }
    g_free(parent);
    return g_strdup(chosen);
}

static void import_start(const char *chosen)
{
    g_clear_pointer(&Library.taken_above, g_free);
    char *pack = pack_of(chosen);
    g_free(Library.last_folder);
    Library.last_folder = g_path_get_dirname(pack);
    std::string error;
    bool started = library_import_start(pack, &error);
    g_free(pack);
    if (!started) {
        g_clear_pointer(&Library.taken_above, g_free);
        show_library_note("The pack was not added: " + error);
        return;
    }
    show_library_note("");
    on_import_progress(0, "Reading the pack");
    gtk_widget_show(GTK_WIDGET(Library.import_progress));
    show_buttons();
}

static void on_pack_chosen(GtkNativeDialog *dialog, gint response, gpointer)
{
    if (response == GTK_RESPONSE_ACCEPT) {
        char *pack = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (pack)
            import_start(pack);
        g_free(pack);
    }
    g_object_unref(dialog);
}

// The native chooser picks a folder or a file, not either: one entry each.
static void choose_pack(GtkFileChooserAction action, const char *title)
{
    GtkFileChooserNative *dialog = gtk_file_chooser_native_new(
        title, GTK_WINDOW(window_widget()), action, "_Add", "_Cancel");
    if (action == GTK_FILE_CHOOSER_ACTION_OPEN) {
        GtkFileFilter *zips = gtk_file_filter_new();
        gtk_file_filter_set_name(zips, "Packs in a .zip file");
        gtk_file_filter_add_pattern(zips, "*.zip");
        gtk_file_filter_add_pattern(zips, "*.ZIP");
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), zips);
    }
    // Where the last pack was, else the home folder: one that a typed path
    // (Ctrl+L) works from, which "Recent" is not.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog),
                                        Library.last_folder ? Library.last_folder : g_get_home_dir());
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

void library_room_recorded(const char *set, const char *said)
{
    library_sets_written();
    if (!window_widget())
        return;
    choose_clip_set(set);
    window_fill();
    char *shown = library_shown_name(set);
    show_library_note(std::string("Recorded \u201c") + shown + "\u201d into your own sets. " +
                      said);
    g_free(shown);
}

static void on_record(GtkButton *, gpointer)
{
    window_record_open();
}

// The set it shadowed plays next, else the default set.
static void remove_set(const char *name)
{
    char *shown = library_shown_name(name);
    std::string next, error;
    if (library_remove(name, &next, &error)) {
        choose_clip_set(next.c_str());
        window_fill();
        show_library_note(std::string("Removed \u201c") + shown + "\u201d.");
    } else {
        show_library_note(std::string("\u201c") + shown + "\u201d was not removed: " + error);
    }
    g_free(shown);
}

static void on_remove_answer(GtkDialog *dialog, gint response, gpointer)
{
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
        GTK_WINDOW(window_widget()), (GtkDialogFlags)(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "Remove the clip set \u201c%s\u201d?", shown);
    g_free(shown);
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog), "Its clips are deleted from your own sets; an installed "
                                    "set of the same name stays.");
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_Remove",
                           GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    g_object_set_data_full(G_OBJECT(dialog), "set", g_strdup(name), g_free);
    g_signal_connect(dialog, "response", G_CALLBACK(on_remove_answer), nullptr);
    gtk_widget_show(dialog);
}

// The action's way in: a pack by its path, without the chooser.
static void on_add_pack_action(GSimpleAction *, GVariant *pack, gpointer)
{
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

void window_add_actions(GActionMap *app)
{
    GSimpleAction *add = g_simple_action_new("add-pack", G_VARIANT_TYPE_STRING);
    g_signal_connect(add, "activate", G_CALLBACK(on_add_pack_action), nullptr);
    g_action_map_add_action(app, G_ACTION(add));
    g_object_unref(add);
    library_watch({on_import_progress, on_import_done});
}

static GtkWidget *menu_entry(GtkWidget *menu, const char *label, GCallback handler)
{
    GtkWidget *item = gtk_menu_item_new_with_mnemonic(label);
    g_signal_connect(item, "activate", handler, nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

// Under the chooser: its headings' look, Add pack, Record my keyboard and
// Remove, and below them an import's progress and the note on what became
// of it, which take no room while there is none.
static void library_row(GtkGrid *grid, int row)
{
    GtkCellLayout *layout = GTK_CELL_LAYOUT(Library.clip_set);
    GList *cells = gtk_cell_layout_get_cells(layout);
    if (cells)
        gtk_cell_layout_set_cell_data_func(layout, GTK_CELL_RENDERER(cells->data),
                                           show_heading_rows, Library.clip_set, nullptr);
    g_list_free(cells);

    GtkWidget *menu = gtk_menu_new();
    menu_entry(menu, "From its _folder…", G_CALLBACK(on_add_folder));
    menu_entry(menu, "From its ._zip file…", G_CALLBACK(on_add_zip));
    gtk_widget_show_all(menu);
    Library.add_pack = gtk_menu_button_new();
    gtk_button_set_label(GTK_BUTTON(Library.add_pack), "_Add pack…");
    gtk_button_set_use_underline(GTK_BUTTON(Library.add_pack), TRUE);
    gtk_menu_button_set_popup(GTK_MENU_BUTTON(Library.add_pack), menu);
    Library.record = gtk_button_new_with_mnemonic("Rec_ord my keyboard…");
    g_signal_connect(Library.record, "clicked", G_CALLBACK(on_record), nullptr);
    gtk_widget_set_tooltip_text(Library.record, "Make a set of your own keyboard's sound, "
                                                "recorded from the microphone as you type");
    Library.remove_set = gtk_button_new_with_mnemonic("_Remove");
    g_signal_connect(Library.remove_set, "clicked", G_CALLBACK(on_remove), nullptr);
    gtk_widget_set_tooltip_text(Library.remove_set, "Remove this set of your own");

    GtkWidget *buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_pack_start(GTK_BOX(buttons), Library.add_pack, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(buttons), Library.record, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(buttons), Library.remove_set, FALSE, FALSE, 0);
    Library.import_progress = GTK_PROGRESS_BAR(named(gtk_progress_bar_new(), "Adding the pack"));
    gtk_progress_bar_set_show_text(Library.import_progress, TRUE);
    gtk_widget_set_no_show_all(GTK_WIDGET(Library.import_progress), TRUE);
    Library.note = note_label();
    GtkWidget *library = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_box_pack_start(GTK_BOX(library), buttons, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(library), GTK_WIDGET(Library.import_progress), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(library), GTK_WIDGET(Library.note), FALSE, FALSE, 0);
    gtk_grid_attach(grid, library, 1, row, 1, 1);
}


void library_room_build(GtkGrid *grid, int *row)
{
    const Setting &set = *setting_row(KEY_CLIP_SET);
    Library.clip_set = chooser(grid, (*row)++, set.label, set.name, G_CALLBACK(on_clip_set));
    chooser_of_names(Library.clip_set);
    library_row(grid, (*row)++);
    // Shown only once it has something to say.
    gtk_widget_set_no_show_all(GTK_WIDGET(Library.note), TRUE);
}

void library_room_fill()
{
    fill_clip_sets();
    show_buttons();
}
