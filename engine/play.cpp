/*
 * Turns key and button events into OpenAL plays. The engine_play functions all go through play,
 * which holds engine_lock while it follows the mute key and the modifiers, finds the clip slot for
 * the event and loads it on first use. Unless something silences the event, start_clip then sets
 * up the next source of a shared ring and starts it. Gain and pitch are settings that each start
 * reads; changing them also updates the sources already in the pool where needed.
 */
#include "engine/play.h"

#include "engine/audio.h"
#include "engine/clips.h"
#include "engine/control.h"
#include "engine/devices.h"
#include "engine/layout.h"
#include "frame/catalogue.h"
#include "frame/options.h"
#include "frame/printable.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

struct MuteTapState MuteTapState;
struct QuietState QuietState;
struct PitchState PitchState;
struct GainState GainState = {1.0f, 0.0, -1};
struct MouseState MouseState = {MOUSE_CENTRE, 0, {}};
struct KeySilenceState KeySilenceState;

float engine_source_gain()
{
    // The test for 0 or more keeps the -1 of "none chosen" from matching a negative Options.gain.
    if (GainState.percent >= 0 && GainState.percent == Options.gain)
        return GainState.level;
    return audio_source_gain(Options.gain);
}

// A mouse source's: the keys' gain lowered by the mouse's decibels.
static float mouse_source_gain()
{
    // Decibels of amplitude, hence the 20: 0 leaves the gain as it is, -6 gives a factor of about
    // 0.5.
    return engine_source_gain() * (float)pow(10, MouseState.gain_db / 20.0);
}

void engine_apply_gain()
{
    // MouseState.source_is_mouse runs parallel to the pool, index for index; start_clip records
    // there what each source last played, so a sounding click keeps its own gain here.
    for (int i = 0; i < SOURCE_COUNT; i++)
        if (ALuint source = AudioState.source_pool[i])
            alSourcef(source, AL_GAIN,
                      MouseState.source_is_mouse[i] ? mouse_source_gain() : engine_source_gain());
}

int engine_pitch_variation_of(const char *dir)
{
    ClipSetAbout about = clip_dir_about(dir);
    if (about.pitch_refused)
        debug_log("Ignored %s=%s in \"%s/%s\": not a whole number of percent from 0 to %d",
                  CLIP_SET_PITCH_KEY, pack_printable(about.pitch_refused).c_str(),
                  pack_printable(dir).c_str(), CLIP_SET_ABOUT_FILE, PITCH_VARIATION_LIMIT);
    if (about.pitch_unread)
        debug_log("Read only the first %zu bytes of \"%s/%s\", which runs longer: a %s after "
                  "them is ignored",
                  CLIP_SET_ABOUT_SIZE_LIMIT, pack_printable(dir).c_str(), CLIP_SET_ABOUT_FILE,
                  CLIP_SET_PITCH_KEY);
    // Copied out first, because clip_set_about_free sets the field back to 0.
    int percent = about.pitch_variation;
    clip_set_about_free(&about);
    return percent;
}

void engine_take_pitch_variation(int percent)
{
    // At 0 percent start_clip does not touch AL_PITCH, so a source would keep the last factor
    // drawn for it. Between two nonzero settings no reset is needed: each play draws anew.
    if (PitchState.percent != 0 && percent == 0)
        for (ALuint source : AudioState.source_pool)
            if (source)
                alSourcef(source, AL_PITCH, 1.0f);
    PitchState.percent = percent;
    if (percent != 0)
        debug_log("The clip set's pitch varies by up to %d%% either way on each play", percent);
}

// A factor drawn uniformly from 1 +- percent/100.
static float random_pitch(int percent)
{
    // The 2.0 comes first so that the division is done in double. With percent 20, a spread of -1
    // gives 0.8 and a spread of 1 gives 1.2.
    double spread = 2.0 * rand() / RAND_MAX - 1.0; // -1..1
    return (float)(1.0 + spread * percent / 100.0);
}

static void watch_mute_key(int code)
{
    if (code != Options.mute_keycode) {
        // Any other key pressed in between breaks the pair.
        MuteTapState.count = 0;
        return;
    }
    time_t now = time(nullptr);
    // Whole seconds: presses stamped 10 and 11 make a pair, 10 and 12 do not, and the later one
    // starts a new pair.
    if (now - MuteTapState.last_press > 1) {
        MuteTapState.count = 1;
    } else if (++MuteTapState.count == 2) {
        Options.mute = !Options.mute;
        debug_log("Mute %s", Options.mute ? "enabled" : "disabled");
        // Starting again from 0 means that a quick third press does not toggle back; it takes a
        // fourth.
        MuteTapState.count = 0;
        // Called with engine_lock held, since play is the caller.
        if (MuteTapState.changed)
            MuteTapState.changed(Options.mute);
    }
    MuteTapState.last_press = now;
}

// The bit of a modifier key in KeySilenceState.modifiers_held, or 0.
static unsigned modifier_bit(int code)
{
    for (size_t i = 0; i < std::size(SHORTCUT_MODIFIERS); i++)
        if (SHORTCUT_MODIFIERS[i] == code)
            return 1u << i;
    return 0;
}

// Whether the chosen silences hold this key event; follows the modifiers.
// repeat: a press that a held key's auto-repeat adds, which keeps what its
// first press was.
static bool key_silenced(int code, int state, bool repeat)
{
    struct KeySilenceState &keys = KeySilenceState;
    if (code == MOUSE_CODE)
        return false;
    if (unsigned bit = modifier_bit(code)) {
        keys.modifiers_held = state ? keys.modifiers_held | bit : keys.modifiers_held & ~bit;
    } else if (state && !repeat) {
        // Decided at the press and kept for the release: if the modifier is let go first, the
        // key's release is still silent, like its press. The next press that is no repeat decides
        // afresh.
        keys.shortcut_down[code] = keys.shortcuts && keys.modifiers_held;
    }
    return keys.listed[code] || keys.shortcut_down[code];
}

static void load_first_use(ClipEntry *slot, const char *dir, int code, int state)
{
    // Set before loading, so that a missing clip is looked for once and not at every press.
    slot->tried = 1;
    if (clip_load(slot, dir, code, state) == 0) {
        if (!Options.fallback_sound) {
            fprintf(stderr, "No clip for %02x-%d in \"%s\"; -f borrows one\n", code, state,
                    dir ? dir : "(none)");
        } else if (clip_load(slot, dir, FALLBACK_CODE, state) == 0) {
            // With fallback on, the order is the set's own clip, the set's fallback clip, then the
            // default set's clip for this code and its fallback clip. The last two are skipped
            // when dir is already the default set.
            bool is_default = dir && strcmp(dir, DEFAULT_CLIP_DIR) == 0;
            if (!is_default && clip_load(slot, DEFAULT_CLIP_DIR, code, state) == 0)
                clip_load(slot, DEFAULT_CLIP_DIR, FALLBACK_CODE, state);
        }
    }
    if (slot->count >= 2)
        debug_log("%02x-%d has %d recordings to choose from", code, state, slot->count);
}

[[noreturn]] static void openal_failed(const char *what, ALenum error)
{
    fprintf(stderr, "%s: %s\n", what, alGetString(error));
    exit(1);
}

// Where a play sounds and how loud, chosen before the source is.
struct Placing {
    KeyPosition at;
    bool mouse;
};

// The caller holds engine_lock.
static Placing mouse_placing(double pointer)
{
    switch (MouseState.place) {
    case MOUSE_LEFT:
        return {{-1.0f, 0.0f, 0.0f}, true};
    case MOUSE_RIGHT:
        return {{1.0f, 0.0f, 0.0f}, true};
    case MOUSE_POINTER:
        // Maps 0..1 across the screen to -1..1, so 0.75 gives 0.5; values above 1 count as 1. A
        // negative pointer falls through to the mouse's usual position.
        if (pointer >= 0)
            return {pan_position((float)(2 * std::min(pointer, 1.0) - 1), Options.stereo_width),
                    true};
        break;
    }
    return {key_position(MOUSE_CODE, Options.stereo_width), true};
}

static void start_clip(const ClipEntry *slot, const Placing &placing)
{
    int index = AudioState.next_source;
    ALuint source = AudioState.source_pool[index];
    AudioState.next_source = (AudioState.next_source + 1) % SOURCE_COUNT;
    // The ring may come round to a source that still sounds; OpenAL refuses a new buffer on a
    // playing source, so it is stopped first.
    alSourceStop(source);

    int variant = slot->count >= 2 ? rand() % slot->count : 0;
    alSourcei(source, AL_BUFFER, (ALint)slot->buffers[variant]);
    if (ALenum error = alGetError(); error != AL_NO_ERROR)
        openal_failed("buffer binding", error);

    alSource3f(source, AL_POSITION, placing.at.x, placing.at.y, placing.at.z);
    MouseState.source_is_mouse[index] = placing.mouse;
    alSourcef(source, AL_GAIN, placing.mouse ? mouse_source_gain() : engine_source_gain());
    if (PitchState.percent != 0)
        alSourcef(source, AL_PITCH, random_pitch(PitchState.percent));
    alSourcePlay(source);
    audio_note_play();
}

// pointer: for the mouse's code, as engine_play_mouse takes it.
// counts_for_mute: false for a back end's own repeat, which is no press of
// its own.
static int play(int code, int state, bool counts_for_mute, int device,
                double pointer = POINTER_UNKNOWN)
{
    debug_log("scancode %d/0x%x", code, code);
    // The cast turns a negative code into a huge one, so one comparison covers both ends before
    // code is used as an index.
    if ((unsigned)code >= CODE_LIMIT) {
        debug_log("scancode 0x%x is outside 0..0x%x, ignored", code, CODE_LIMIT - 1);
        return -1;
    }

    std::lock_guard hold(engine_lock);
    if (!AudioState.device)
        return -1;
    // Done before the mute test below, so the press that completes a pair already follows the new
    // setting: silent when it mutes, heard when it unmutes.
    if (state && counts_for_mute)
        watch_mute_key(code);
    // Called even when muted, so that the held modifiers stay up to date.
    bool silenced = key_silenced(code, state, !counts_for_mute);

    DeviceSound sound = device_sound(device, code);
    silenced = silenced || sound.off;
    ClipEntry *slot = &store_slot(sound.store, code, state);
    // Also loaded while muted or silenced: the return value depends on whether a clip exists, not
    // on whether it is heard.
    if (!slot->tried)
        load_first_use(slot, sound.dir, code, state);
    if (slot->count <= 0)
        return -1;

    if (!Options.mute && !QuietState.quiet && !silenced)
        start_clip(slot, code == MOUSE_CODE ? mouse_placing(pointer)
                                            : Placing{key_position(code, Options.stereo_width), false});
    if (ALenum error = alGetError(); error != AL_NO_ERROR)
        openal_failed("source playing", error);
    return 0;
}

int engine_play(int code, int state, int device)
{
    return play(code, state, true, device);
}

int engine_play_mouse(int state, double pointer, int device)
{
    return play(MOUSE_CODE, state, true, device, pointer);
}

int engine_play_repeat(int code, int device)
{
    return play(code, 1, false, device);
}
