// The control interface through which a settings front end, on a thread of
// its own, changes the running engine beside the capture thread.
//
// Call these from one thread only, never holding engine_lock, and only after
// start-up has opened audio output; the setters that need no device (all but
// the device's and the headphone filter's) may also be called before
// start-up, to start with saved choices. Changes to the clip set, the
// fallback setting or the device empty the clip store; the next play of
// each key loads it again.
#pragma once

// Name of the clip set in use, installed or the user's, a pointer into
// Options.clip_dir; null when the clip directory lies outside both roots.
const char *engine_get_clip_set();
// 0, or -1 for a null or empty name, one with a slash, or no memory. The
// user's set of that name wins over the installed one; neither need exist.
int engine_set_clip_set(const char *name);

int engine_get_fallback();
void engine_set_fallback(int flag);
int engine_get_mute();
void engine_set_mute(int flag);
// Called on the capture thread, with engine_lock held, each time the mute
// key's double press changes mute; it may only hand the news on (to a main
// loop, say). Null stops it.
void engine_watch_mute_key(void (*changed)(int muted));
int engine_get_gain();
// Clamped to 0..100 and applied at once to sounding clips.
void engine_set_gain(int gain);
// The same in decibels, finer than the percent, which engine_get_gain then
// gives rounded. Clamped to GAIN_DB_MIN..GAIN_DB_MAX; a gain set in percent
// reads back as its decibels (GAIN_DB_MIN for 0).
double engine_get_gain_db();
void engine_set_gain_db(double db);

// The mode asked for (HRTF_AUTO, HRTF_ON, HRTF_OFF), not whether it is in use.
int engine_get_hrtf_mode();
// Resets the open device in place. 0, or -1 without a device or when OpenAL
// cannot reset it.
int engine_set_hrtf_mode(int mode);
// Before start-up only, in place of the two setters that need a device: the
// mode and the device (kept, not copied; null for the default) it opens with.
void engine_prefer_hrtf_mode(int mode);
void engine_prefer_device(const char *name);

// 1 connected, 0 gone away, -1 without a device or a way to tell.
int engine_device_connected();
// Moves output to OpenAL's current default device: 1 moved, 0 failed, and
// then no device is open (said only with -v: the caller tries again).
int engine_recover_device();
// Name of the device in use, else the configured one, in a buffer of 256
// bytes that the next call overwrites.
const char *engine_get_device();
// The pointer is kept, not copied. 0 switched; -1 when the device did not
// open, and then output is back on the previous device if that reopened.
int engine_set_device(const char *name);

int engine_get_mute_keycode();
// The key whose double press toggles mute, by its code (X keycode - 8).
void engine_set_mute_keycode(int code);
int engine_get_stereo_width();
// Clamped to 0..100; the next clip of each key is placed by it.
void engine_set_stereo_width(int width);
// The mouse events that sound (CLICK_* bits) and whether auto-repeat sounds.
int engine_get_click_mask();
void engine_set_click_mask(int mask);
int engine_get_no_repeat();
void engine_set_no_repeat(int flag);
// Where the mouse sounds: straight ahead, fully left or right, or where the
// pointer is across the screen, mapped over the stereo field as the keys
// are (where the back end knows it: X11; elsewhere straight ahead).
enum : int { MOUSE_CENTRE = 0, MOUSE_LEFT = 1, MOUSE_RIGHT = 2, MOUSE_POINTER = 3 };
// Their words, by place: what the tray build saves.
constexpr const char *MOUSE_PLACE_WORDS[] = {"centre", "left", "right", "pointer"};
int engine_get_mouse_place();
// A place outside the four is the centre.
void engine_set_mouse_place(int place);
// The mouse's level against the keys, in whole decibels, clamped to
// MOUSE_GAIN_DB_MIN..0 and applied at once to sounding clicks.
constexpr int MOUSE_GAIN_DB_MIN = -40;
int engine_get_mouse_gain_db();
void engine_set_mouse_gain_db(int db);
// Silent for keys pressed while Ctrl, Alt or Super is held; the modifier's
// own press sounds as any key does.
int engine_get_silent_shortcuts();
void engine_set_silent_shortcuts(int flag);
// The keys that never sound, by code (X keycode - 8): the count, and at most
// room codes into codes, lowest first.
int engine_get_silent_keys(int *codes, int room);
// Codes outside 1..767 are left out.
void engine_set_silent_keys(const int *codes, int count);
// ---- The kernel back end's devices, told apart by name ----

constexpr int INPUT_DEVICE_NAME_SIZE = 128; // longer names are cut
constexpr int INPUT_DEVICE_LIMIT = 32;      // read at once
constexpr int DEVICE_CHOICE_LIMIT = 32;     // devices off; sets per device
struct InputDeviceSeen {
    char name[INPUT_DEVICE_NAME_SIZE];
    bool keyboard, pointer;
};
// The devices read now (none with X RECORD), into list, at most room of
// them, in the order they came; their count.
int engine_input_devices(InputDeviceSeen *list, int room);
// Called on the capture thread, without engine_lock, each time a device
// came or went; it may only hand the news on. Null stops it.
void engine_watch_input_devices(void (*changed)());
// The devices that do not sound, by name (copied; at most
// DEVICE_CHOICE_LIMIT). names[i]
// point into the engine's copy, good until the next set.
void engine_set_devices_off(const char *const *names, int count);
int engine_get_devices_off(const char **names, int room);
// The keyboards that play a set of their own instead of the set in use:
// by device name, the set's name as engine_set_clip_set takes it (at most
// DEVICE_CHOICE_LIMIT pairs). -1, and nothing changed, for a name no set may have (empty, a
// slash); a set that is not there is kept, and the set in use plays.
int engine_set_device_clip_sets(const char *const *devices, const char *const *sets, int count);
int engine_get_device_clip_sets(const char **devices, const char **sets, int room);

// Silent while on, apart from mute (which it leaves as it is).
void engine_set_quiet(int flag);
// Flushes the clip store, closes audio output and ends the process with 0.
[[noreturn]] void engine_quit();

// For an input back end that times auto-repeat itself: overwrites the delay
// and interval (milliseconds) where the command line gave values.
void repeat_timing(int *delay, int *interval);
