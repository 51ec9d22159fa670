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

// The gain a front end chose in decibels, finer than the whole percent of
// Options.gain that it rounds to: plays take its level for as long as
// Options.gain is still that percent (a gain set in percent drops it).
// Under engine_lock.
struct GainState {
    float level;
    double db;
    int percent; // -1: none chosen
};
extern struct GainState GainState;
// The source gain of a play: the finer level, else that of Options.gain.
// The caller holds engine_lock.
float engine_source_gain();

// The random pitch of the set in use, which its about file asks for (read
// when the set is taken, never per press): each play is pitched by a factor
// drawn uniformly from 1 +- percent/100. Under engine_lock.
struct PitchState {
    int percent; // 0: plays leave the pitch alone, at 1.0
};
extern struct PitchState PitchState;
// The variation that the set in dir asks for (0 for none). Reads its about
// file: call it without engine_lock, so that no play waits for the disk.
int engine_pitch_variation_of(const char *dir);
// The caller holds engine_lock and has just made the set in Options.clip_dir
// the one in use: later plays vary by percent (0 for none), and a source
// that an earlier set pitched plays at 1.0 again.
void engine_take_pitch_variation(int percent);

// state: 1 press, 0 release. Returns 0 when a clip started (or would have,
// but muted), -1 for an unknown code, no device or no clip. Takes engine_lock.
int engine_play(int code, int state);
// A press that a held key's auto-repeat adds, for a back end that times the
// repeats itself: played like any press, but never counted towards the mute
// key's double press.
int engine_play_repeat(int code);
