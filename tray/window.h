// The preferences window: every control calls the engine's control interface
// at once and saves the choice. Front-end thread only.
#pragma once

// Builds it on first use, fills it from the engine and shows it.
void window_present();
// Mute changed elsewhere (the menu, the mute key's double press).
void window_show_mute(int muted);
// A line under the device chooser, after the device was lost.
void window_show_device_note(const char *note);
