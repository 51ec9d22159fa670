// The compositor's list of windows on Wayland, where it offers one
// (zwlr_foreign_toplevel_manager_v1: sway, Hyprland, labwc; GNOME offers
// none): the app of the window that has focus, and whether that window is
// full screen. Told by the compositor's events on GDK's own connection.
// Front-end thread only.
#pragma once

#include <glib.h>

// Binds the list on GDK's Wayland display; changed is told each time
// another window has focus or the focused one changed: its app id (null
// for none) and whether it is full screen. False where the display is no
// Wayland one or the compositor offers no list.
bool toplevels_start(void (*changed)(const char *app_id, bool full_screen));
// The app ids of the windows open now, each once; for g_strfreev.
char **toplevels_app_ids();
// Adds the app id (taken, g_free'd) to ids unless it is null, empty or
// there already: a list of apps, each once.
void app_id_add_once(GPtrArray *ids, char *id);
