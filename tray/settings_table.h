// The tray's settings, one row each: how settings.ini writes it, how the
// engine takes it, how the window shows it and how a later start gives it.
// settings.cpp reads, checks and saves the file from these rows; the window
// builds, fills and handles the plain ones; a later start's KEY=VALUE words
// are the rows' keys and the file's values.
//
// To add a setting:
//  1. A row below, in the order the window shows it in its room. Its key is
//     the file's and a later start's; the type says how the file writes the
//     value (FLAG, NUMBER in [low, high], WORD one of words, NAME, LIST; a
//     gain in decibels beside its percent under .db_key).
//  2. For a setting of the engine: its getter and setter in
//     engine/control.h, named in .get and .set (.get_name and .set_name for a
//     NAME, .get_list and .set_list for a LIST). A setting the tray keeps
//     itself (the silent apps, say) leaves them null, and its owner reads it
//     with settings_get_bool or settings_get_list.
//  3. .room, .control and .label for the window: CONTROL_CHECK (FLAG),
//     CONTROL_SLIDER (NUMBER, named by .name) or CONTROL_CHOOSER (WORD, named
//     by .name, a caption per word in .captions) are built, filled and
//     handled from the row alone; CONTROL_OWN is built by its room.
//  4. .given when the command line has an option for it; .what for what a
//     later start says it changed; a line in the man page's FILES section.
// A list of names (silent keys, say) is a LIST: in the file and in a later
// start's words the names stand apart by ';' (a name's own ';' as "\;"). A
// value per device is a LIST of "DEVICE=VALUE" words, split at the last '='.
#pragma once

#include "engine/control.h"
#include "frame/options.h"

#include <glib.h>
#include <span>

enum SettingType : unsigned char {
    SETTING_FLAG,     // true or false
    SETTING_NUMBER,   // a whole number from low to high
    SETTING_WORD,     // one of words; the value is its index
    SETTING_NAME,     // a name of something that may be gone by the next start
    SETTING_LIST,     // names apart by ';'
};

enum SettingRoom : unsigned char { ROOM_SOUND, ROOM_KEYS_AND_MOUSE, ROOM_SILENCE };

enum SettingControl : unsigned char {
    CONTROL_OWN,     // the room builds it (or none)
    CONTROL_CHECK,   // a check box
    CONTROL_SLIDER,  // a slider over [low, high]
    CONTROL_CHOOSER, // a combo box of .captions, one per word
};

struct Setting {
    const char *key = nullptr;        // in settings.ini, and a later start's KEY
    SettingType type = SETTING_FLAG;
    int low = 0, high = 0;            // NUMBER: the range
    std::span<const char *const> words = {}; // WORD: the file's words, by value
    int fallback = 0;                 // the default (the engine's own, for its settings)
    const char *noun = nullptr;       // what a NUMBER or NAME is, in the file's complaint
    // The engine's value and the way a choice is applied, through the
    // control interface; null for a setting the tray keeps itself. False
    // from set: the value did not take (the engine is as it was).
    int (*get)() = nullptr;
    bool (*set)(int value) = nullptr;
    const char *(*get_name)() = nullptr;
    bool (*set_name)(const char *name) = nullptr;
    char **(*get_list)() = nullptr; // a new null-ended list, for g_strfreev
    bool (*set_list)(const char *const *list) = nullptr;
    // A gain kept finer than its whole percent: the file holds it in
    // decibels too, under db_key, which is read first (an older file has
    // only the percent); the engine takes it through these.
    const char *db_key = nullptr;
    double (*get_db)() = nullptr;
    void (*set_db)(double db) = nullptr;
    // Before the engine starts, where that differs from set (it opens a
    // device, or wants one): the saved value taken for the first open.
    bool (*start)(int value) = nullptr;
    bool (*start_name)(const char *name) = nullptr;
    // What the command line gave, as the file writes it (a new string), or
    // null; a setting given there is not read from the file. given_as_path:
    // the command line gave it in a way the file cannot write (-p names a
    // directory), which rules it out for the run all the same.
    char *(*given)() = nullptr;
    bool (*given_as_path)() = nullptr;
    // After a choice from the window or a later start: what else follows
    // (the icon, the menu).
    void (*then)() = nullptr;
    // What a later start says it changed: "stereo width 40"; said, when
    // set, writes it itself.
    const char *what = nullptr;
    void (*said)(const Setting &row, int value, const char *text, GString *said) = nullptr;
    // The window: where the row stands, its caption (with its mnemonic; a
    // check box is named by it), the accessible name of a slider or a
    // chooser, a chooser's caption per word, and what the room says when
    // the engine did not take a value the control gave.
    SettingRoom room = ROOM_SOUND;
    SettingControl control = CONTROL_OWN;
    const char *label = nullptr;
    const char *name = nullptr;
    const char *const *captions = nullptr;
    const char *refused = nullptr;
};

// ---- What the rows call: adapters where the engine's shape differs ----

// A void setter of the control interface as one that always takes.
template <void (*engine_setter)(int)> bool always_takes(int value)
{
    engine_setter(value);
    return true;
}
// One that answers 0 when it took.
template <int (*engine_setter)(int)> bool takes_on_zero(int value)
{
    return engine_setter(value) == 0;
}

// The window's two mouse switches stand for these bits of the click mask.
constexpr int CLICK_WHEELS = CLICK_WHEEL | CLICK_HWHEEL;
constexpr int CLICK_BUTTONS = CLICK_ALL & ~CLICK_WHEELS;
int button_clicks_get();
bool button_clicks_set(int on);
int wheel_clicks_get();
bool wheel_clicks_set(int on);

// A set chosen in the window or by a later start: false for a name that no
// set has.
bool clip_set_set(const char *name);
// The saved set and device at the start: false, with a line on standard
// error, when they are gone (the default plays).
bool clip_set_start(const char *name);
bool device_start(const char *name);
// The window's device choice, the pointer kept for the engine; the note
// and the chooser follow.
bool device_set(const char *name);
const char *device_get();
bool hrtf_start(int mode);
// The devices switched off, and the keyboards' own sets as "DEVICE=SET".
char **devices_off_get();
bool devices_off_set(const char *const *names);
char **device_sets_get();
bool device_sets_set(const char *const *pairs);
// The silent keys as the file writes them: their codes in decimal.
char **silent_keys_get();
bool silent_keys_set(const char *const *codes);

// What the command line gave.
char *gain_given();
char *stereo_width_given();
char *mute_key_given();
char *hrtf_given();
char *mute_given();
char *fallback_given();
char *no_repeat_given();
char *button_clicks_given();
char *wheel_clicks_given();
char *device_given();
char *clip_set_given();
bool clip_dir_given();

// What a later start says of a choice with words of its own.
void gain_said(const Setting &row, int value, const char *text, GString *said);
void mute_key_said(const Setting &row, int value, const char *text, GString *said);
void name_said(const Setting &row, int value, const char *text, GString *said);
void decibels_said(const Setting &row, int value, const char *text, GString *said);

// The front end's: mute shown in the menu and the icon, and saved. The
// window's: the icon's title after the gain or the set changed, the device
// note after a device was chosen.
void front_end_mute_changed();
void window_summary_changed();
void window_device_chosen();

constexpr const char *HEADPHONE_CAPTIONS[] = {"Automatic", "On", "Off"};
// By MOUSE_PLACE_WORDS.
constexpr const char *MOUSE_PLACE_CAPTIONS[] = {"In the centre", "On the left", "On the right",
                                                "Where the pointer is (X11)"};

// X keycodes less 8: the mute key the window and the file can name.
constexpr int MUTE_KEY_MIN = 1, MUTE_KEY_MAX = 247;

// The keys by which the tray's own code names its rows.
constexpr const char KEY_MUTE[] = "mute";
constexpr const char KEY_MUTE_KEY[] = "mute-key";
constexpr const char KEY_GAIN[] = "gain";
constexpr const char KEY_CLIP_SET[] = "clip-set";
constexpr const char KEY_DEVICE[] = "device";
constexpr const char KEY_HEADPHONES[] = "headphone-filter";
constexpr const char KEY_SILENT_KEYS[] = "silent-keys";
constexpr const char KEY_DEVICES_OFF[] = "devices-off";
constexpr const char KEY_DEVICE_SETS[] = "device-clip-sets";
constexpr const char KEY_QUIET_FULL_SCREEN[] = "quiet-full-screen";
constexpr const char KEY_QUIET_IN_APPS[] = "quiet-in-apps";
constexpr const char KEY_QUIET_APPS[] = "quiet-apps";
constexpr const char KEY_QUIET_PASSWORD[] = "quiet-password";
constexpr const char KEY_QUIET_MICROPHONE[] = "quiet-microphone";

constexpr Setting SETTINGS[] = {
    // ---- Sound ----
    {.key = KEY_MUTE, .type = SETTING_FLAG, .get = engine_get_mute,
     .set = always_takes<engine_set_mute>, .given = mute_given, .then = front_end_mute_changed,
     .what = "mute", .room = ROOM_SOUND, .control = CONTROL_OWN, .label = "_Mute"},
    {.key = KEY_MUTE_KEY, .type = SETTING_NUMBER, .low = MUTE_KEY_MIN, .high = MUTE_KEY_MAX,
     .fallback = OPTIONS_DEFAULTS.mute_keycode, .noun = "a key code",
     .get = engine_get_mute_keycode, .set = always_takes<engine_set_mute_keycode>,
     .given = mute_key_given, .what = "mute key", .said = mute_key_said, .room = ROOM_SOUND,
     .control = CONTROL_OWN, .label = "Mute _key, pressed twice", .name = "Mute key"},
    {.key = KEY_GAIN, .type = SETTING_NUMBER, .low = GAIN_MIN, .high = GAIN_MAX,
     .fallback = OPTIONS_DEFAULTS.gain, .noun = "a number", .get = engine_get_gain,
     .set = always_takes<engine_set_gain>, .db_key = "gain-db", .get_db = engine_get_gain_db,
     .set_db = engine_set_gain_db, .given = gain_given, .then = window_summary_changed,
     .what = "gain", .said = gain_said, .room = ROOM_SOUND, .control = CONTROL_OWN,
     .label = "_Gain", .name = "Gain"},
    {.key = "stereo-width", .type = SETTING_NUMBER, .low = STEREO_WIDTH_MIN,
     .high = STEREO_WIDTH_MAX, .fallback = OPTIONS_DEFAULTS.stereo_width, .noun = "a number",
     .get = engine_get_stereo_width, .set = always_takes<engine_set_stereo_width>,
     .given = stereo_width_given, .what = "stereo width", .room = ROOM_SOUND,
     .control = CONTROL_SLIDER, .label = "_Stereo width", .name = "Stereo width"},
    {.key = KEY_CLIP_SET, .type = SETTING_NAME, .noun = "the name of a clip set",
     .get_name = engine_get_clip_set, .set_name = clip_set_set,
     .start_name = clip_set_start, .given = clip_set_given, .given_as_path = clip_dir_given,
     .then = window_summary_changed,
     .what = "clip set", .said = name_said, .room = ROOM_SOUND, .control = CONTROL_OWN,
     .label = "_Clip set", .name = "Clip set"},
    {.key = "fallback-sound", .type = SETTING_FLAG, .get = engine_get_fallback,
     .set = always_takes<engine_set_fallback>, .given = fallback_given,
     .what = "fallback sound", .room = ROOM_SOUND, .control = CONTROL_CHECK,
     .label = "_Fallback sound for keys without clips"},
    {.key = KEY_HEADPHONES, .type = SETTING_WORD, .words = HRTF_WORDS,
     .fallback = HRTF_AUTO, .get = engine_get_hrtf_mode,
     .set = takes_on_zero<engine_set_hrtf_mode>, .start = hrtf_start, .given = hrtf_given,
     .what = "headphone filter", .room = ROOM_SOUND, .control = CONTROL_CHOOSER,
     .label = "_Headphone filter", .name = "Headphone filter", .captions = HEADPHONE_CAPTIONS,
     .refused = "This output device cannot change its headphone filter."},
    {.key = KEY_DEVICE, .type = SETTING_NAME, .get_name = device_get, .set_name = device_set,
     .start_name = device_start, .given = device_given, .then = window_device_chosen,
     .what = "output device",
     .said = name_said, .room = ROOM_SOUND, .control = CONTROL_OWN, .label = "Output _device",
     .name = "Output device"},
    // ---- Keys and mouse ----
    {.key = "no-repeat", .type = SETTING_FLAG, .get = engine_get_no_repeat,
     .set = always_takes<engine_set_no_repeat>, .given = no_repeat_given,
     .what = "silent auto-repeat", .room = ROOM_KEYS_AND_MOUSE, .control = CONTROL_CHECK,
     .label = "Silent while a held key _repeats"},
    {.key = "mouse-clicks", .type = SETTING_FLAG, .fallback = true, .get = button_clicks_get,
     .set = button_clicks_set, .given = button_clicks_given, .what = "mouse button clicks",
     .room = ROOM_KEYS_AND_MOUSE, .control = CONTROL_CHECK, .label = "Mouse _button clicks"},
    {.key = "wheel-clicks", .type = SETTING_FLAG, .fallback = true, .get = wheel_clicks_get,
     .set = wheel_clicks_set, .given = wheel_clicks_given, .what = "mouse wheel clicks",
     .room = ROOM_KEYS_AND_MOUSE, .control = CONTROL_CHECK, .label = "Mouse _wheel clicks"},
    {.key = "silent-shortcuts", .type = SETTING_FLAG, .get = engine_get_silent_shortcuts,
     .set = always_takes<engine_set_silent_shortcuts>, .what = "silent shortcuts",
     .room = ROOM_KEYS_AND_MOUSE, .control = CONTROL_CHECK,
     .label = "Silent for keys pressed with Ctrl, Alt or Super h_eld"},
    {.key = KEY_SILENT_KEYS, .type = SETTING_LIST, .get_list = silent_keys_get,
     .set_list = silent_keys_set, .what = "silent keys", .room = ROOM_KEYS_AND_MOUSE,
     .control = CONTROL_OWN, .label = "_Never sound", .name = "Add a silent key"},
    {.key = "mouse-gain-db", .type = SETTING_NUMBER, .low = MOUSE_GAIN_DB_MIN, .high = 0,
     .fallback = 0, .noun = "a number of decibels", .get = engine_get_mouse_gain_db,
     .set = always_takes<engine_set_mouse_gain_db>, .what = "mouse level", .said = decibels_said,
     .room = ROOM_KEYS_AND_MOUSE, .control = CONTROL_SLIDER,
     .label = "Mouse le_vel against the keys, dB", .name = "Mouse level"},
    {.key = "mouse-place", .type = SETTING_WORD, .words = MOUSE_PLACE_WORDS,
     .fallback = MOUSE_CENTRE, .get = engine_get_mouse_place,
     .set = always_takes<engine_set_mouse_place>, .what = "mouse place",
     .room = ROOM_KEYS_AND_MOUSE, .control = CONTROL_CHOOSER, .label = "Mouse _place",
     .name = "Mouse place", .captions = MOUSE_PLACE_CAPTIONS},
    {.key = KEY_DEVICES_OFF, .type = SETTING_LIST, .get_list = devices_off_get,
     .set_list = devices_off_set, .what = "devices switched off", .room = ROOM_KEYS_AND_MOUSE,
     .control = CONTROL_OWN, .label = "Dev_ices that sound", .name = "Devices"},
    {.key = KEY_DEVICE_SETS, .type = SETTING_LIST, .get_list = device_sets_get,
     .set_list = device_sets_set, .what = "keyboards' own clip sets",
     .room = ROOM_KEYS_AND_MOUSE, .control = CONTROL_OWN},
    // ---- Silence (kept by tray/quiet.cpp) ----
    {.key = KEY_QUIET_FULL_SCREEN, .type = SETTING_FLAG, .room = ROOM_SILENCE,
     .label = "Silent while a f_ull-screen window has focus"},
    {.key = KEY_QUIET_IN_APPS, .type = SETTING_FLAG, .room = ROOM_SILENCE,
     .label = "Silent while one of these _apps has focus"},
    {.key = KEY_QUIET_APPS, .type = SETTING_LIST, .room = ROOM_SILENCE, .name = "Silent apps"},
    {.key = KEY_QUIET_PASSWORD, .type = SETTING_FLAG, .room = ROOM_SILENCE,
     .label = "Silent while a pass_word field has focus"},
    {.key = KEY_QUIET_MICROPHONE, .type = SETTING_FLAG, .room = ROOM_SILENCE,
     .label = "Silent while a program records from a _microphone"},
};

// The row of that key, or null.
const Setting *setting_row(const char *key);
