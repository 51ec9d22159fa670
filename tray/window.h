// The preferences window: every control calls the engine's control interface
// at once and saves the choice. Front-end thread only.
#pragma once

#include <gio/gio.h>

// The window's actions on the application: add-pack, with a pack's path,
// adds it as the window's "Add pack…" does.
void window_add_actions(GActionMap *app);
// Builds it on first use, fills it from the engine and shows it.
void window_present();
// A choice by its key and value as the settings file writes them, made as
// the window makes it (the engine, the saved settings, the controls): false
// for a key or a value that is not one, or a change that did not take. What
// changed is appended to said, e.g. "gain 30 (-10 dB)".
bool window_choose(const char *key, const char *value, GString *said);
// What the icon's tooltip says of the choices: the set and the gain. A new
// string for g_free.
char *window_summary();
// Called after each change of the set or the gain, from the window or a
// later start.
void window_watch_choices(void (*changed)());
// A line under the device chooser, after the device was lost or when none
// opens; kept until a device is chosen in the window.
void window_show_device_note(const char *note);

// Notes at the top of the window, each shown while it has a text.
enum WindowNote { WINDOW_NOTE_SETTINGS, WINDOW_NOTE_TRAY, WINDOW_NOTE_INPUT, WINDOW_NOTE_COUNT };
// Null or "" takes the note away. Before the window is built too.
void window_set_note(WindowNote which, const char *text);
