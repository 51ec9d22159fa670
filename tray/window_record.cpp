// The library pane's recording dialog: the session of clatterquill-record
// (record/session.h) run from the window. The user names the set and
// chooses the microphone, then types into the dialog's page what it asks
// for while it shows the keys still needed and the microphone's level; the
// keys are heard through the running capture, which plays nothing
// meanwhile. Escape or Cancel ends it with nothing written; once every key
// has its presses (or Finish now) the recording is cut and written into the
// user's own sets, and the new set is chosen.
#include "tray/window_rooms.h"

#include "frame/catalogue.h"
#include "record/session.h"
#include "record/writer.h"

#include <algorithm>
#include <cmath>
#include <string>

enum : int { RESPONSE_START = 1, RESPONSE_FINISH = 2 };

constexpr guint POLL_MS = 20;
// The level bar: the loudest sample of the last tenth of a second, from
// this many dB below full scale.
constexpr double LEVEL_FLOOR_DB = -60;
constexpr double LEVEL_SPAN_S = 0.1;

static struct Recording {
    GtkWidget *dialog;     // null while closed
    GtkEntry *name;
    GtkComboBoxText *microphone;
    GtkWidget *choices;    // the name and the microphone, before a session
    GtkWidget *page;       // what to type, the keys needed, the level: during one
    GtkLabel *guide, *needed, *note;
    GtkLevelBar *level;
    GtkTextView *typing;
    RecordSession *session; // while recording
    guint timer;
    int step;               // of the guide, shown last
    bool silence_told;
} Recording;

static void note(const std::string &text)
{
    char *shown = g_utf8_make_valid(text.c_str(), -1);
    show_note(Recording.note, shown);
    g_free(shown);
}

// Ends a session, with nothing written.
static void session_end()
{
    if (Recording.timer)
        g_source_remove(Recording.timer);
    Recording.timer = 0;
    if (Recording.session) {
        session_stop(Recording.session);
        delete Recording.session;
    }
    Recording.session = nullptr;
}

// Back to naming the set and choosing the microphone.
static void show_choices()
{
    gtk_widget_show(Recording.choices);
    gtk_widget_hide(Recording.page);
    gtk_dialog_set_response_sensitive(GTK_DIALOG(Recording.dialog), RESPONSE_START, TRUE);
    gtk_widget_hide(gtk_dialog_get_widget_for_response(GTK_DIALOG(Recording.dialog), RESPONSE_FINISH));
    gtk_widget_show(gtk_dialog_get_widget_for_response(GTK_DIALOG(Recording.dialog), RESPONSE_START));
}

static void show_guide(const RecordSession &session)
{
    int step = guide_step(session.counts);
    if (step != Recording.step && step < GUIDE_STEP_COUNT) {
        std::string text = GUIDE_STEPS[step].say;
        if (step == 0)
            text += std::string("\n\n    ") + PANGRAM;
        gtk_label_set_text(Recording.guide, text.c_str());
    }
    Recording.step = step;
    std::vector<Needed> needed = guide_needed(session.counts);
    std::string line = needed.empty() ? "Every key has its presses."
                                      : "Still needed: " + needed_text(needed);
    if (line != gtk_label_get_text(Recording.needed))
        gtk_label_set_text(Recording.needed, line.c_str());
    double db = session_peak_db(session, LEVEL_SPAN_S);
    gtk_level_bar_set_value(Recording.level,
                            std::isinf(db) ? 0 : std::clamp(1 - db / LEVEL_FLOOR_DB, 0.0, 1.0));
    if (!Recording.silence_told && session.samples.size() >= 3 * CAPTURE_RATE &&
        session_peak_db(session) < SILENT_DB) {
        Recording.silence_told = true;
        char text[128];
        snprintf(text, sizeof text, "The microphone records silence so far (%.1f dBFS): is it "
                                    "muted?", session_peak_db(session));
        note(text);
    }
}

// Cuts and writes what was recorded; the dialog closes on success.
static void session_write()
{
    RecordSession *session = Recording.session;
    Recording.session = nullptr; // kept from session_end, which would delete it
    session_end();
    session_stop(session);
    std::string name = gtk_entry_get_text(Recording.name);
    note("Cutting the recording…");
    // The note shows before the cut takes the thread. The events taken
    // meanwhile may close the window (Escape, Cancel): then the session is
    // cancelled and nothing is written; nothing else may start.
    gtk_widget_set_sensitive(Recording.dialog, FALSE);
    while (gtk_events_pending())
        gtk_main_iteration();
    if (!Recording.dialog) {
        delete session;
        return;
    }
    gtk_widget_set_sensitive(Recording.dialog, TRUE);
    SessionCut cut;
    RecordedSet set;
    std::string error;
    bool done = session_cut(session, &cut, &error) &&
                recorded_set_target(name.empty() ? RECORDED_SET_NAME : name.c_str(), false, false,
                                    &set, &error);
    if (done) {
        set.description = recorded_description(session->microphone.name);
        std::vector<std::string> lines;
        done = recorded_set_write(cut.audio.data(), CAPTURE_RATE, cut.strikes, cut.borrowed, set,
                                  &lines, &error);
    }
    delete session;
    if (!done) {
        note("Nothing was written: " + error + ".");
        show_choices();
        return;
    }
    std::string said;
    for (const std::string &line : cut.notes)
        said += (said.empty() ? "" : ". ") + line;
    std::string dir = set.target.substr(set.target.rfind('/') + 1);
    gtk_widget_destroy(Recording.dialog);
    library_room_recorded(dir.c_str(), said.c_str());
}

static gboolean on_poll(gpointer)
{
    std::string error;
    if (!session_poll(Recording.session, &error)) {
        session_end();
        note(error + ". Nothing was written.");
        show_choices();
        return G_SOURCE_REMOVE;
    }
    show_guide(*Recording.session);
    if (guide_step(Recording.session->counts) == GUIDE_STEP_COUNT ||
        session_full(*Recording.session))
        session_finish_begin(Recording.session);
    if (session_finishing(*Recording.session) && session_tail_recorded(*Recording.session)) {
        Recording.timer = 0;
        session_write();
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

static void session_begin()
{
    std::string error;
    const char *name = gtk_entry_get_text(Recording.name);
    RecordedSet set;
    if (!recorded_set_target(*name ? name : RECORDED_SET_NAME, false, false, &set, &error)) {
        note(error + ": choose another name.");
        return;
    }
    const char *device = gtk_combo_box_get_active_id(GTK_COMBO_BOX(Recording.microphone));
    RecordSession *session = new RecordSession{};
    if (!session_start(session, device && *device ? device : nullptr, &error)) {
        delete session;
        note(error + ".");
        return;
    }
    Recording.session = session;
    Recording.step = -1;
    Recording.silence_told = false;
    note("");
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(Recording.typing), "", 0);
    gtk_widget_hide(Recording.choices);
    gtk_widget_show(Recording.page);
    gtk_widget_hide(gtk_dialog_get_widget_for_response(GTK_DIALOG(Recording.dialog), RESPONSE_START));
    gtk_widget_show(gtk_dialog_get_widget_for_response(GTK_DIALOG(Recording.dialog), RESPONSE_FINISH));
    gtk_widget_grab_focus(GTK_WIDGET(Recording.typing));
    show_guide(*session);
    Recording.timer = g_timeout_add(POLL_MS, on_poll, nullptr);
}

static void on_response(GtkDialog *dialog, gint response, gpointer)
{
    if (response == RESPONSE_START) {
        session_begin();
    } else if (response == RESPONSE_FINISH) {
        if (Recording.session)
            session_finish_begin(Recording.session);
    } else {
        gtk_widget_destroy(GTK_WIDGET(dialog)); // Cancel, Escape, closed
    }
}

static void on_destroy(GtkWidget *, gpointer)
{
    session_end();
    Recording = {};
}

static GtkWidget *wrapped(GtkLabel *label)
{
    gtk_label_set_line_wrap(label, TRUE);
    gtk_label_set_max_width_chars(label, 60);
    gtk_label_set_xalign(label, 0);
    return GTK_WIDGET(label);
}

// The name and the microphone.
static GtkWidget *choices_build()
{
    GtkGrid *grid = column();
    int row = 0;
    GtkWidget *explain = wrapped(GTK_LABEL(gtk_label_new(
        "Makes a clip set of your own keyboard: you type what this asks for, the microphone "
        "records, and each key's press and release is cut from the recording. Put the "
        "microphone near the keyboard.")));
    gtk_grid_attach(grid, explain, 0, row++, 2, 1);
    Recording.name = GTK_ENTRY(named(gtk_entry_new(), "Name of the set"));
    gtk_entry_set_text(Recording.name, RECORDED_SET_NAME);
    gtk_entry_set_activates_default(Recording.name, TRUE);
    add_row(grid, row++, "_Name", GTK_WIDGET(Recording.name));
    Recording.microphone = GTK_COMBO_BOX_TEXT(named(gtk_combo_box_text_new(), "Microphone"));
    gtk_combo_box_text_append(Recording.microphone, "", "Default input");
    char **inputs = capture_devices_list();
    for (char **input = inputs; input && *input; input++)
        gtk_combo_box_text_append(Recording.microphone, *input, *input);
    string_list_free(inputs);
    gtk_combo_box_set_active(GTK_COMBO_BOX(Recording.microphone), 0);
    add_row(grid, row++, "_Microphone", GTK_WIDGET(Recording.microphone));
    return GTK_WIDGET(grid);
}

// What to type, where, and how it goes.
static GtkWidget *page_build()
{
    GtkWidget *page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    Recording.guide = GTK_LABEL(named(gtk_label_new(""), "What to type"));
    gtk_label_set_selectable(Recording.guide, FALSE);
    Recording.typing = GTK_TEXT_VIEW(named(gtk_text_view_new(), "Type here"));
    gtk_text_view_set_wrap_mode(Recording.typing, GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_accepts_tab(Recording.typing, TRUE); // Tab is one of the keys
    GtkWidget *scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_widget_set_size_request(scroll, -1, 90);
    gtk_container_add(GTK_CONTAINER(scroll), GTK_WIDGET(Recording.typing));
    Recording.needed = GTK_LABEL(named(gtk_label_new(""), "Keys still needed"));
    Recording.level = GTK_LEVEL_BAR(named(gtk_level_bar_new(), "Microphone level"));
    gtk_box_pack_start(GTK_BOX(page), wrapped(Recording.guide), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), scroll, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(page), wrapped(Recording.needed), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), GTK_WIDGET(Recording.level), FALSE, FALSE, 0);
    return page;
}

void window_record_open()
{
    if (Recording.dialog) {
        gtk_window_present(GTK_WINDOW(Recording.dialog));
        return;
    }
    GtkWidget *dialog = gtk_dialog_new_with_buttons(
        "Record my keyboard", GTK_WINDOW(window_widget()),
        (GtkDialogFlags)(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "_Cancel",
        GTK_RESPONSE_CANCEL, "_Finish now", RESPONSE_FINISH, "_Start recording",
        RESPONSE_START, nullptr);
    Recording.dialog = dialog;
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), RESPONSE_START);
    GtkWidget *content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(content), 12);
    gtk_box_set_spacing(GTK_BOX(content), 8);
    Recording.choices = choices_build();
    Recording.page = page_build();
    Recording.note = note_label();
    gtk_box_pack_start(GTK_BOX(content), Recording.choices, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), Recording.page, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(content), GTK_WIDGET(Recording.note), FALSE, FALSE, 0);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), nullptr);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), nullptr);
    gtk_widget_show_all(dialog);
    show_note(Recording.note, "");
    show_choices();
}
