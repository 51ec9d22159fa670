// The widget makers every room uses, and the controls of the settings
// table's plain rows: built, handled and filled from the row alone.
#include "tray/window_rooms.h"

#include "tray/settings.h"

#include <cstring>
#include <iterator>

// Makes labelled widgets in a two-column grid, captions in column 0 and controls in column 1, and
// ties the settings table's plain rows to them. controls_place builds a room's widgets and gives
// each handler a pointer to its PlainControl; a user's change then runs from the handler through
// choose to settings_apply. controls_fill goes the other way, from the settings to the widgets
// placed so far, so it has nothing to do before controls_place. Setting a widget from code emits
// the same signals as a user does, and window_filling tells the two apart. Apart from this,
// key_grab and key_grab_event pass one key press to a waiting callback through KeyGrab.
GtkWidget *named(GtkWidget *widget, const char *name)
{
    atk_object_set_name(gtk_widget_get_accessible(widget), name);
    return widget;
}

void add_row(GtkGrid *grid, int row, const char *label, GtkWidget *control)
{
    GtkWidget *caption = gtk_label_new_with_mnemonic(label);
    gtk_label_set_mnemonic_widget(GTK_LABEL(caption), control);
    gtk_widget_set_halign(caption, GTK_ALIGN_END);
    gtk_grid_attach(grid, caption, 0, row, 1, 1);
    gtk_widget_set_hexpand(control, TRUE);
    gtk_grid_attach(grid, control, 1, row, 1, 1);
}

// The handler gets null as its data and is connected while the list is still empty, so it also
// runs when code fills the list or picks a row; handlers check window_filling for that.
GtkComboBoxText *chooser(GtkGrid *grid, int row, const char *label, const char *name,
                         GCallback handler)
{
    GtkWidget *combo = named(gtk_combo_box_text_new(), name);
    g_signal_connect(combo, "changed", handler, nullptr);
    add_row(grid, row, label, combo);
    return GTK_COMBO_BOX_TEXT(combo);
}

// NAME_CHARS average characters of the widget's font, in pixels.
static int names_width(GtkWidget *widget)
{
    PangoContext *context = gtk_widget_get_pango_context(widget);
    PangoFontMetrics *metrics = pango_context_get_metrics(
        context, pango_context_get_font_description(context), pango_context_get_language(context));
    // Pango counts in 1/PANGO_SCALE of a pixel. Multiplying first keeps the fraction: 7680 units
    // (7.5 pixels) over 20 characters give 150 pixels, where dividing first would give 140.
    int width = pango_font_metrics_get_approximate_char_width(metrics) * NAME_CHARS / PANGO_SCALE;
    pango_font_metrics_unref(metrics);
    return width;
}

// A width of the cell itself: a chooser is otherwise as wide as the widest
// row measured so far (its menu's rows are measured by and by), and a
// width in characters bounds only that.
void chooser_of_names(GtkComboBoxText *combo)
{
    int width = names_width(GTK_WIDGET(combo));
    GList *cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(combo));
    for (GList *cell = cells; cell; cell = cell->next) {
        g_object_set(cell->data, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
        gtk_cell_renderer_set_fixed_size(GTK_CELL_RENDERER(cell->data), width, -1);
    }
    // Frees the list alone; the renderers in it still belong to the chooser.
    g_list_free(cells);
    // Nor measured over every row: a list may hold thousands of sets.
    gtk_cell_view_set_fit_model(GTK_CELL_VIEW(gtk_bin_get_child(GTK_BIN(combo))), FALSE);
}

GtkToggleButton *check(GtkGrid *grid, int row, const char *label, GCallback handler,
                       gpointer data)
{
    GtkWidget *button = gtk_check_button_new_with_mnemonic(label);
    g_signal_connect(button, "toggled", handler, data);
    gtk_grid_attach(grid, button, 1, row, 1, 1);
    return GTK_TOGGLE_BUTTON(button);
}

// Moves in steps of 1 and shows no decimals, as the settings behind it are ints and on_slider
// casts the value to one.
GtkRange *slider(GtkGrid *grid, int row, const char *label, const char *name, double low,
                 double high, GCallback handler, gpointer data)
{
    GtkWidget *scale = named(gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, low, high, 1),
                             name);
    gtk_scale_set_digits(GTK_SCALE(scale), 0);
    gtk_scale_set_value_pos(GTK_SCALE(scale), GTK_POS_RIGHT);
    g_signal_connect(scale, "value-changed", handler, data);
    add_row(grid, row, label, scale);
    return GTK_RANGE(scale);
}

GtkGrid *column()
{
    GtkGrid *grid = GTK_GRID(gtk_grid_new());
    gtk_grid_set_row_spacing(grid, 8);
    gtk_grid_set_column_spacing(grid, 12);
    return grid;
}

void heading(GtkGrid *grid, int row, const char *text)
{
    GtkWidget *label = gtk_label_new(nullptr);
    // Escaped, so that an & or < in the text is shown rather than read as markup.
    char *markup = g_markup_printf_escaped("<b>%s</b>", text);
    gtk_label_set_markup(GTK_LABEL(label), markup);
    g_free(markup);
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_grid_attach(grid, label, 0, row, 2, 1);
}

GtkLabel *note_label()
{
    GtkWidget *note = gtk_label_new("");
    gtk_label_set_line_wrap(GTK_LABEL(note), TRUE);
    // A long path or name breaks where it must, rather than widen the window.
    gtk_label_set_line_wrap_mode(GTK_LABEL(note), PANGO_WRAP_WORD_CHAR);
    // It asks for no width of its own and wraps to the width the controls
    // around it take: a note coming or going leaves the window's width.
    gtk_label_set_max_width_chars(GTK_LABEL(note), 60);
    gtk_label_set_xalign(GTK_LABEL(note), 0);
    return GTK_LABEL(note);
}

// Null and "" both hide the label, so an empty note takes no room in its grid or box.
void show_note(GtkLabel *label, const char *text)
{
    gtk_label_set_text(label, text ? text : "");
    gtk_widget_set_visible(GTK_WIDGET(label), text && *text);
}

// Returns the row made active, counted with first as row 0: first given, names a and b, chosen "b"
// gives 2. A null chosen, or one not among the names, gives -1 and leaves nothing selected; first
// itself is not compared. Null names count as an empty list. A "changed" handler already connected
// may run during the refill.
int fill_choices(GtkComboBoxText *combo, const char *first, const char *const *names,
                 const char *chosen)
{
    gtk_combo_box_text_remove_all(combo);
    int row = 0, active = -1;
    if (first)
        gtk_combo_box_text_append_text(combo, first), row++;
    for (const char *const *name = names; name && *name; name++, row++) {
        gtk_combo_box_text_append_text(combo, *name);
        if (chosen && strcmp(*name, chosen) == 0)
            active = row;
    }
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), active);
    return active;
}

// ---- Keys ----

// X keycodes are the engine's codes moved by 8.
constexpr int X_KEYCODE_OFFSET = 8;

static struct KeyGrab {
    void (*taken)(int code); // while a button waits for a key
} KeyGrab;

// Takes an engine code and looks up the first symbol on that key: code 42 is asked for as X
// keycode 50, and a symbol "Shift_L" reads "Shift L". A key without a named symbol gives "key code
// 42". Each way out returns a new string for g_free.
char *key_name(int code)
{
    guint *keyvals = nullptr;
    int count = 0;
    GdkKeymap *keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    char *name = nullptr;
    if (gdk_keymap_get_entries_for_keycode(keymap, (guint)(code + X_KEYCODE_OFFSET), nullptr,
                                           &keyvals, &count) &&
        count > 0 && gdk_keyval_name(keyvals[0]))
        name = g_strdelimit(g_strdup(gdk_keyval_name(keyvals[0])), "_", ' ');
    g_free(keyvals);
    return name ? name : g_strdup_printf("key code %d", code);
}

// Starts waiting for one key press, which key_grab_event delivers. False, with the label
// untouched, when another button is already waiting, the window is not realized or the grab is
// refused. The new label is not put back here: taken has to do that, on Escape as well.
bool key_grab(GtkButton *button, void (*taken)(int code))
{
    GdkWindow *window = gtk_widget_get_window(window_widget());
    GdkSeat *seat = gdk_display_get_default_seat(gdk_display_get_default());
    if (KeyGrab.taken || !window)
        return false;
    if (gdk_seat_grab(seat, window, GDK_SEAT_CAPABILITY_KEYBOARD, FALSE, nullptr, nullptr,
                      nullptr, nullptr) != GDK_GRAB_SUCCESS)
        return false;
    // Set only once the grab holds; set earlier, a refused grab would leave key_grab_event waiting
    // to swallow the next key and block later grabs.
    KeyGrab.taken = taken;
    gtk_button_set_label(button, "Press a key…");
    return true;
}

// TRUE stops the press here, so that the key being chosen does not also work the focused widget.
// With no grab waiting the event goes on as usual.
gboolean key_grab_event(GdkEventKey *event)
{
    if (!KeyGrab.taken)
        return FALSE;
    gdk_seat_ungrab(gdk_display_get_default_seat(gdk_display_get_default()));
    // Cleared before the call, so that the callback may start a grab of its own, which key_grab
    // refuses while one is set.
    void (*taken)(int code) = KeyGrab.taken;
    KeyGrab.taken = nullptr;
    // X keycode 38 is handed on as 30. X keycodes start at 8, so a real key gives 0 or more and -1
    // can only mean Escape.
    taken(event->keyval == GDK_KEY_Escape ? -1 : (int)event->hardware_keycode - X_KEYCODE_OFFSET);
    return TRUE;
}

// ---- The plain rows ----

struct PlainControl {
    // Points into SETTINGS itself, so the row must not be a copy.
    const Setting *row;
    GtkWidget *widget;
};
static struct PlainControls {
    // One slot for each row of the table. Handlers keep pointers to the slots, so they must not
    // move, and as count is not checked against the size, a room is placed once only.
    PlainControl built[std::size(SETTINGS)];
    int count;
} PlainControls;

// Setting a widget to a new value emits its signal, which ends in choose; callers raise
// window_filling first, or the value would be applied again as a choice.
static void show_value(const PlainControl &control)
{
    int value = control.row->get();
    switch (control.row->control) {
    case CONTROL_CHECK:
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(control.widget), value);
        break;
    case CONTROL_SLIDER:
        gtk_range_set_value(GTK_RANGE(control.widget), value);
        break;
    case CONTROL_CHOOSER:
        gtk_combo_box_set_active(GTK_COMBO_BOX(control.widget), value);
        break;
    case CONTROL_OWN:
        break;
    }
}

// A value the engine did not take: the control shows what it kept, and the
// room says why.
static void choose(const PlainControl *control, int value)
{
    if (window_filling || settings_apply(*control->row, value))
        return;
    // Raised so that putting the old value back does not call settings_apply again. Lowering it to
    // false afterwards is right because the test above lets only false through.
    window_filling = true;
    show_value(*control);
    window_filling = false;
    if (control->row->refused && control->row->room == ROOM_SOUND)
        sound_room_refused(control->row->refused);
}

static void on_check(GtkToggleButton *button, gpointer control)
{
    choose((const PlainControl *)control, gtk_toggle_button_get_active(button));
}

static void on_slider(GtkRange *range, gpointer control)
{
    choose((const PlainControl *)control, (int)gtk_range_get_value(range));
}

// The row's index is the setting's value, which is why the captions must be added in the order of
// the row's words.
static void on_chooser(GtkComboBox *combo, gpointer control)
{
    int chosen = gtk_combo_box_get_active(combo);
    if (chosen >= 0) // -1: nothing chosen
        choose((const PlainControl *)control, chosen);
}

static GtkWidget *plain_widget(const Setting &row, GtkGrid *grid, int at, PlainControl *control)
{
    if (row.control == CONTROL_CHECK) {
        return GTK_WIDGET(check(grid, at, row.label, G_CALLBACK(on_check), control));
    } else if (row.control == CONTROL_SLIDER) {
        return GTK_WIDGET(slider(grid, at, row.label, row.name, row.low, row.high,
                                 G_CALLBACK(on_slider), control));
    }
    // Not made by chooser, which passes its handler no data: on_chooser needs the control.
    GtkWidget *combo = named(gtk_combo_box_text_new(), row.name);
    for (size_t i = 0; row.captions && i < row.words.size(); i++)
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), row.captions[i]);
    g_signal_connect(combo, "changed", G_CALLBACK(on_chooser), control);
    add_row(grid, at, row.label, combo);
    return combo;
}

// Follows the table's order and moves *row on by one for each plain row. A row with a control of
// its own is left to own, which moves *row by as many grid rows as it uses; with a null own it is
// skipped.
void controls_place(GtkGrid *grid, int *row, SettingRoom room,
                    void (*own)(const Setting &setting, GtkGrid *grid, int *row))
{
    for (const Setting &setting : SETTINGS) {
        if (setting.room != room)
            continue;
        if (setting.control == CONTROL_OWN) {
            if (own)
                own(setting, grid, row);
            continue;
        }
        // The slot is taken before its widget exists, because the widget's handler is connected
        // with the slot's address.
        PlainControl *control = &PlainControls.built[PlainControls.count++];
        control->row = &setting;
        control->widget = plain_widget(setting, grid, (*row)++, control);
    }
}

// Covers the plain rows of the rooms placed so far; rows with controls of their own are filled by
// their rooms. window_filling must be up while this runs.
void controls_fill()
{
    for (int i = 0; i < PlainControls.count; i++)
        show_value(PlainControls.built[i]);
}
