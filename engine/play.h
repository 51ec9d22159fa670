// Turning one key or button event into a sound.
#pragma once

#include <ctime>

// Timing of the mute key's double press.
struct MuteTapState {
    time_t last_press; // whole seconds; 0 before the first press
    int count;         // presses counted towards a pair
    void (*changed)(int muted); // told of each toggle, or null
};
extern struct MuteTapState MuteTapState;

// Silence that a front end asks for while something that should not be
// heard has focus; apart from the user's mute, and never saved. Under
// engine_lock.
struct QuietState {
    bool quiet;
};
extern struct QuietState QuietState;

// state: 1 press, 0 release. Returns 0 when a clip started (or would have,
// but muted), -1 for an unknown code, no device or no clip. Takes engine_lock.
int engine_play(int code, int state);
// A press that a held key's auto-repeat adds, for a back end that times the
// repeats itself: played like any press, but never counted towards the mute
// key's double press.
int engine_play_repeat(int code);
