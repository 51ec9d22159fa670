// The choices made in the preferences window, saved in the user's
// configuration directory and applied at the next start, and the autostart
// entry that starts the tray build at login.
#pragma once

#include "tray/settings_table.h"

#include <glib.h>

// After the parse: reads the settings file and applies each saved choice
// that the command line did not give to the engine, through its control
// interface, before it starts. A missing or damaged file is one line on
// standard error and the engine's defaults; quiet leaves the file alone and
// takes the defaults without a word.
void settings_load_and_apply(bool quiet);

// A choice of a row made in the window or by a later start: applied to the
// engine, saved, and followed by the row's then. False when the engine did
// not take it.
bool settings_apply(const Setting &row, int value);
bool settings_apply_name(const Setting &row, const char *name);
bool settings_apply_list(const Setting &row, const char *const *list);
// A gain in decibels, for a row with a db_key.
bool settings_apply_db(const Setting &row, double db);
// The same from a value as the file writes it, saying what changed in said
// ("gain 30 (-10 dB)"); false too for a value that is not one.
bool settings_choose(const Setting &row, const char *text, GString *said);
// Whether the engine holds the row's setting (the tray keeps the rest):
// what a later start may change.
bool setting_of_engine(const Setting &row);

// Each change is written soon after it is made, atomically; the front end's
// thread only.
void settings_save_bool(const char *key, bool value);
// Saved choices that the engine does not hold, read by the front end's
// thread once settings_load_and_apply has run: the row's fallback or an
// empty list when not saved. The list is for g_strfreev.
bool settings_get_bool(const char *key);
char **settings_get_list(const char *key);
void settings_save_list(const char *key, const char *const *list);
// Writes a change not yet written; before the program ends.
void settings_flush();

// After the parse: what the command line gave of the saved choices, as
// "KEY=VALUE" words; a null-ended list for g_strfreev. And whether -p named
// a directory that is no installed set, which the running program cannot
// take.
char **settings_given();
bool settings_path_given();

// The device chosen by the command line, the saved settings or the window
// (device_get); null for the system default. Once output moved to the
// default device, or none opens, that is the choice.
void settings_device_lost();
// At the end of settings_load_and_apply: a device the command line gave is
// the choice.
void device_after_load();

// What the window says of the saved settings (a saved set that is gone), or
// null. Known once settings_load_and_apply has run.
const char *settings_note();

// A value from outside (the file, a device name) as a message may quote it:
// control characters written as \n, \t or \xNN, cut after 120 bytes with
// "…". A new string for g_free.
char *settings_shown(const char *text);

bool autostart_enabled();
// Writes or removes the entry; false, with a message, when that failed.
bool autostart_set(bool on);
