// Turning one key or button event into a sound.
#pragma once

#include "engine/audio.h"
#include "engine/clip_names.h"
#include "engine/devices.h"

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

// How the mouse sounds beside the keys, as a front end chose: where (a
// MOUSE_* place of engine/control.h) and how loud, in decibels against the
// keys' gain. Under engine_lock.
struct MouseState {
    int place;
    int gain_db;
    bool source_is_mouse[SOURCE_COUNT]; // by source of the pool: it takes the mouse's gain
};
extern struct MouseState MouseState;
// The caller holds engine_lock: every source of the pool given the gain of
// what it plays, a key's or the mouse's, after one of them changed.
void engine_apply_gain();

// Keys that never sound, and keys pressed while Ctrl, Alt or Super is held
// (a shortcut), as a front end chose. The modifiers held are followed
// whether or not shortcuts are silent. Under engine_lock.
struct KeySilenceState {
    bool shortcuts;                 // silent for a key pressed with a modifier held
    bool listed[CODE_LIMIT];        // never sound, pressed or released
    unsigned modifiers_held;        // a bit per key of SHORTCUT_MODIFIERS held now
    bool shortcut_down[CODE_LIMIT]; // pressed as a shortcut: its repeats and release are silent
};
extern struct KeySilenceState KeySilenceState;
// The keys that make a shortcut: both Ctrl, the left Alt and both Super.
// The right Alt is AltGr on many layouts, which types characters.
constexpr int SHORTCUT_MODIFIERS[] = {29, 97, 56, 125, 126};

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
// but muted or silenced), -1 for an unknown code, no device or no clip.
// Takes engine_lock. device: the kernel back end's number of the input
// device it came from (engine/devices.h), which may be off or play a set of
// its own.
int engine_play(int code, int state, int device = DEVICE_UNKNOWN);
// A mouse button (state 1 press, 0 release) or a wheel notch (a press):
// the mouse's clip, placed as MouseState says. pointer: where the pointer
// is across the screen, 0 at the left edge to 1 at the right, or
// POINTER_UNKNOWN where the back end cannot tell (the centre then).
constexpr double POINTER_UNKNOWN = -1;
int engine_play_mouse(int state, double pointer, int device = DEVICE_UNKNOWN);
// A press that a held key's auto-repeat adds, for a back end that times the
// repeats itself: played like any press, but never counted towards the mute
// key's double press.
int engine_play_repeat(int code, int device = DEVICE_UNKNOWN);
