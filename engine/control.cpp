/*
 * Lets a front end read and change the engine's settings while it runs. Most setters take
 * engine_lock, bring the value into range and store it in Options or one of the state structs. A
 * change of clip set, fallback or device also flushes the clip store, because the loaded buffers
 * belong to the old choice. Replacing the device keeps one order under a single hold of the lock:
 * flush, close, open, then record the name.
 */
#include "engine/control.h"

#include "engine/audio.h"
#include "engine/clips.h"
#include "engine/play.h"
#include "frame/catalogue.h"
#include "frame/options.h"

#include <AL/alext.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

constexpr size_t DEVICE_NAME_SIZE = 256;

// Filled by engine_get_device under the lock; its caller, the front end's
// one thread, reads it after the release.
static char device_name[DEVICE_NAME_SIZE];

// The installed root or the user's: the name is the same in either.
const char *engine_get_clip_set()
{
    return clip_set_name_in(Options.clip_dir);
}

// Returns -1 and leaves the current set in place when name is null or yields no path.
int engine_set_clip_set(const char *name)
{
    // Never freed: plays and earlier engine_get_clip_set answers may still
    // point into the string that this one replaces.
    char *dir = name ? clip_set_path(name) : nullptr;
    if (!dir)
        return -1;
    debug_log("Clip set is now \"%s\"", name);
    // Worked out before locking, so the lock covers only the switch. Flush, directory and
    // variation change under one hold: a clip loaded in between would put the old set's sound into
    // the emptied table.
    int pitch_variation = engine_pitch_variation_of(dir);
    std::lock_guard hold(engine_lock);
    clips_flush();
    Options.clip_dir = dir;
    engine_take_pitch_variation(pitch_variation);
    return 0;
}

int engine_get_fallback()
{
    std::lock_guard hold(engine_lock);
    return Options.fallback_sound;
}

void engine_set_fallback(int flag)
{
    int value = flag ? 1 : 0;
    {
        std::lock_guard hold(engine_lock);
        // A flush stops sounding sources and makes clips decode again, so setting the same value
        // must not cause one.
        if (Options.fallback_sound != value) {
            Options.fallback_sound = value;
            clips_flush(); // every slot goes through the fallback chain again
        }
    }
    debug_log("Fallback sound %s", value ? "on" : "off");
}

int engine_get_mute()
{
    std::lock_guard hold(engine_lock);
    return Options.mute;
}

void engine_set_mute(int flag)
{
    std::lock_guard hold(engine_lock);
    Options.mute = flag ? 1 : 0;
}

void engine_watch_mute_key(void (*changed)(int muted))
{
    std::lock_guard hold(engine_lock);
    MuteTapState.changed = changed;
}

int engine_get_gain()
{
    std::lock_guard hold(engine_lock);
    return Options.gain;
}

void engine_set_gain(int gain)
{
    gain = std::clamp(gain, GAIN_MIN, GAIN_MAX);
    std::lock_guard hold(engine_lock);
    Options.gain = gain;
    // Marks the stored decibels as stale, so that engine_get_gain_db works them out from the
    // percentage.
    GainState.percent = -1;
    engine_apply_gain();
}

double engine_get_gain_db()
{
    std::lock_guard hold(engine_lock);
    // The stored decibels count only while their percentage still matches Options.gain.
    if (GainState.percent >= 0 && GainState.percent == Options.gain)
        return GainState.db;
    // Zero has no logarithm, so it reads as GAIN_DB_MIN.
    return Options.gain > 0 ? std::max(20 * log10(Options.gain / 100.0), GAIN_DB_MIN) : GAIN_DB_MIN;
}

void engine_set_gain_db(double db)
{
    db = std::clamp(db, GAIN_DB_MIN, GAIN_DB_MAX);
    float level = (float)pow(10, db / 20);
    std::lock_guard hold(engine_lock);
    // With -6 dB the level is about 0.501 and the percentage 50. That percentage alone would read
    // back as -6.02 dB, so the requested value is kept beside it.
    GainState = {level, db, (int)lround(level * 100)};
    Options.gain = GainState.percent;
    engine_apply_gain();
}

int engine_get_hrtf_mode()
{
    return Options.hrtf_mode;
}

int engine_set_hrtf_mode(int mode)
{
    std::lock_guard hold(engine_lock);
    auto reset = (LPALCRESETDEVICESOFT)alcGetProcAddress(AudioState.device, "alcResetDeviceSOFT");
    if (!AudioState.device || !reset)
        return -1;
    ALCint list[AUDIO_ATTRIBUTE_COUNT];
    if (!reset(AudioState.device, audio_hrtf_attributes(mode, true, AudioState.loopback, list))) {
        debug_log("OpenAL did not reset the device for the headphone filter: %s",
                  alcGetString(AudioState.device, alcGetError(AudioState.device)));
        return -1;
    }
    // Stored only after the reset succeeded, so a refused mode is not used at the next open
    // either.
    Options.hrtf_mode = mode;
    return 0;
}

void engine_prefer_hrtf_mode(int mode)
{
    // Touches no device: audio_open reads the mode when it next creates a context.
    Options.hrtf_mode = mode;
}

void engine_prefer_device(const char *name)
{
    // Keeps the pointer, not a copy, so the string must outlive its use here.
    Options.device = name;
}

int engine_device_connected()
{
    std::lock_guard hold(engine_lock);
    return audio_connected();
}

int engine_recover_device()
{
    // Null is no failure here: it asks audio_open for the default device.
    const char *name = audio_default_device_name();
    engine_lock.lock();
    // Must precede audio_close, which destroys the context that the buffers are deleted through.
    clips_flush();
    audio_close();
    if (audio_open(name) < 0) {
        engine_lock.unlock();
        // Tried again and again while no device works: the caller says it once.
        debug_log("\"%s\" could not be opened in place of the lost device", device_shown(name));
        free((void *)name); // our copy, kept nowhere
        return 0;
    }
    Options.device = name;
    engine_lock.unlock();
    debug_log("Audio device went away; moved to \"%s\"", device_shown(name));
    return 1;
}

const char *engine_get_device()
{
    std::lock_guard hold(engine_lock);
    const char *name = audio_device_name();
    if (!name)
        name = Options.device;
    snprintf(device_name, sizeof device_name, "%s", name ? name : "");
    return device_name;
}

// On success the pointer itself is kept, so the caller must not free name. On failure
// Options.device stays as it was, and -1 comes back whether or not the previous device reopened.
int engine_set_device(const char *name)
{
    const char *previous = Options.device;
    std::lock_guard hold(engine_lock);
    clips_flush();
    audio_close();
    if (audio_open(name) == 0) {
        Options.device = name;
        return 0;
    }
    if (audio_open(previous) < 0)
        fprintf(stderr, "Lost the audio device \"%s\" and could not get \"%s\" back\n",
                device_shown(name), device_shown(previous));
    return -1;
}

int engine_get_mute_keycode()
{
    std::lock_guard hold(engine_lock);
    return Options.mute_keycode;
}

void engine_set_mute_keycode(int code)
{
    std::lock_guard hold(engine_lock);
    Options.mute_keycode = code;
    MuteTapState.count = 0;
}

int engine_get_stereo_width()
{
    std::lock_guard hold(engine_lock);
    return Options.stereo_width;
}

void engine_set_stereo_width(int width)
{
    std::lock_guard hold(engine_lock);
    Options.stereo_width = std::clamp(width, STEREO_WIDTH_MIN, STEREO_WIDTH_MAX);
}

int engine_get_click_mask()
{
    std::lock_guard hold(engine_lock);
    return Options.click_mask;
}

void engine_set_click_mask(int mask)
{
    std::lock_guard hold(engine_lock);
    Options.click_mask = mask & CLICK_ALL;
}

int engine_get_no_repeat()
{
    std::lock_guard hold(engine_lock);
    return Options.no_repeat;
}

void engine_set_no_repeat(int flag)
{
    std::lock_guard hold(engine_lock);
    Options.no_repeat = flag != 0;
}

int engine_get_mouse_place()
{
    std::lock_guard hold(engine_lock);
    return MouseState.place;
}

void engine_set_mouse_place(int place)
{
    std::lock_guard hold(engine_lock);
    // An unknown place becomes the centre, not the nearest valid one.
    MouseState.place = place >= MOUSE_CENTRE && place <= MOUSE_POINTER ? place : MOUSE_CENTRE;
}

int engine_get_mouse_gain_db()
{
    std::lock_guard hold(engine_lock);
    return MouseState.gain_db;
}

void engine_set_mouse_gain_db(int db)
{
    std::lock_guard hold(engine_lock);
    MouseState.gain_db = std::clamp(db, MOUSE_GAIN_DB_MIN, 0);
    engine_apply_gain();
}

int engine_get_silent_shortcuts()
{
    std::lock_guard hold(engine_lock);
    return KeySilenceState.shortcuts;
}

void engine_set_silent_shortcuts(int flag)
{
    std::lock_guard hold(engine_lock);
    KeySilenceState.shortcuts = flag != 0;
}

// Returns how many keys are listed, even beyond room: with five listed and room for three, it
// writes three and returns 5. A room of 0 just counts.
int engine_get_silent_keys(int *codes, int room)
{
    std::lock_guard hold(engine_lock);
    int count = 0;
    for (int code = 1; code < CODE_LIMIT; code++)
        if (KeySilenceState.listed[code]) {
            if (count < room)
                codes[count] = code;
            count++;
        }
    return count;
}

// Replaces the whole list; codes out of range are skipped, and a count of 0 empties it.
void engine_set_silent_keys(const int *codes, int count)
{
    std::lock_guard hold(engine_lock);
    std::fill(std::begin(KeySilenceState.listed), std::end(KeySilenceState.listed), false);
    for (int i = 0; i < count; i++)
        if (codes[i] >= 1 && codes[i] < CODE_LIMIT)
            KeySilenceState.listed[codes[i]] = true;
}

void engine_set_quiet(int flag)
{
    std::lock_guard hold(engine_lock);
    QuietState.quiet = flag != 0;
}

void engine_quit()
{
    {
        // exit does not unwind this function, so the inner block is what releases the lock before
        // exit handlers run.
        std::lock_guard hold(engine_lock);
        clips_flush();
        audio_close();
    }
    exit(0);
}

// An option that is not positive leaves its output untouched, so the caller fills in defaults
// first.
void repeat_timing(int *delay, int *interval)
{
    if (Options.repeat_delay > 0)
        *delay = Options.repeat_delay;
    // Whole-number division: a rate of 30 gives 33.
    if (Options.repeat_rate > 0)
        *interval = 1000 / Options.repeat_rate;
}
