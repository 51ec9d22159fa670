// The preferences window's rooms, as a user sees them: the frame
// (window.cpp), sound (window_sound.cpp) with the clip-set library pane
// (window_library.cpp) inside it, and its recording dialog
// (window_record.cpp), keys and mouse (window_keys.cpp), silence
// (window_silence.cpp). Each owns its widgets and handlers; what they share
// is here: the widget makers and the controls built from plain rows of the
// settings table (window_controls.cpp). Front-end thread only.
#pragma once

#include "tray/library.h"
#include "tray/settings_table.h"

#include <gtk/gtk.h>

// ---- The frame ----

// True while the controls are set from the engine, not by the user: their
// handlers do nothing then.
extern bool window_filling;
// The window, null until it is first shown.
GtkWidget *window_widget();
// The engine's state into every control, without calling back into it.
void window_fill();

// ---- Widget makers ----

// The accessible name too, by which assistive technology finds the control.
GtkWidget *named(GtkWidget *widget, const char *name);
// A caption in the first column, the control in the second.
void add_row(GtkGrid *grid, int row, const char *label, GtkWidget *control);
GtkComboBoxText *chooser(GtkGrid *grid, int row, const char *label, const char *name,
                         GCallback handler);
// A chooser of names (sets, devices, apps) as wide as NAME_CHARS characters
// whatever its names, a longer one ending in "…": the window keeps its width
// as they come and go.
constexpr int NAME_CHARS = LIBRARY_NAME_CHARS; // the length a set's own name is cut to
void chooser_of_names(GtkComboBoxText *combo);
GtkToggleButton *check(GtkGrid *grid, int row, const char *label, GCallback handler,
                       gpointer data = nullptr);
GtkRange *slider(GtkGrid *grid, int row, const char *label, const char *name, double low,
                 double high, GCallback handler, gpointer data = nullptr);
GtkGrid *column();
void heading(GtkGrid *grid, int row, const char *text);
// A wrapped line of text; an empty note takes no room.
GtkLabel *note_label();
void show_note(GtkLabel *label, const char *text);
// Fills a chooser from a null-ended list and selects the entry equal to
// chosen; returns the row selected, -1 for none. first, when given, is row 0.
int fill_choices(GtkComboBoxText *combo, const char *first, const char *const *names,
                 const char *chosen);

// ---- Keys ----

// A key by the name of its unshifted symbol ("Scroll Lock", "F12", "a"), by
// its code (X keycode - 8); a new string for g_free.
char *key_name(int code);
// The next key pressed anywhere goes to taken, by its code, or -1 for
// Escape (which keeps what there was); the button asks for it meanwhile.
// False when another button waits for a key, or the keyboard cannot be had.
bool key_grab(GtkButton *button, void (*taken)(int code));
// The window's key presses: true when a button waited for this one.
gboolean key_grab_event(GdkEventKey *event);

// ---- The plain rows' controls ----

// Builds the controls of the room's rows in the table's order from *row on;
// own builds those of CONTROL_OWN (and may add grid rows of its own).
void controls_place(GtkGrid *grid, int *row, SettingRoom room,
                    void (*own)(const Setting &setting, GtkGrid *grid, int *row));
void controls_fill();

// ---- The rooms ----

GtkGrid *sound_room_build();
// Lists OpenAL's devices for the chooser: each time the window is shown
// and after a device was lost, not at each fill.
void sound_room_list_devices();
void sound_room_fill();
// A line under the device chooser, for a value the engine did not take.
void sound_room_refused(const char *text);
// The engine's gain in whole decibels, the slider's floor and below as
// the floor (a gain above 0 dB, which -g may give, as it is).
int gain_shown_db();

void library_room_build(GtkGrid *grid, int *row);
void library_room_fill();
// A set was recorded into the user's own sets: it is chosen, and the note
// says so and what the recording left out (said, "" for nothing).
void library_room_recorded(const char *set, const char *said);

// The dialog that records the user's keyboard into a set (window_record.cpp).
void window_record_open();

void keys_room_build(GtkGrid *grid, int *row);
void keys_room_fill();
void silence_room_build(GtkGrid *grid, int *row);
void silence_room_fill();
