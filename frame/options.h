// The settings record that every subsystem reads, and the diagnostic writer.
#pragma once

// Installed clip sets are the directories below this root, which the build
// takes from the install prefix: /usr/local/share/clatterquill/clips unless
// configured otherwise.
constexpr const char CLIPS_ROOT[] = CLATTERQUILL_CLIPS_ROOT;
constexpr const char DEFAULT_CLIP_DIR[] = CLATTERQUILL_CLIPS_ROOT "/clatterquill";
// The project's version, from the build.
constexpr const char VERSION[] = CLATTERQUILL_VERSION;

// The gain in percent that the window and the control interface keep to
// (the command line passes any number on, as it always has).
constexpr int GAIN_MIN = 0, GAIN_MAX = 100;
// Likewise the stereo width in percent.
constexpr int STEREO_WIDTH_MIN = 0, STEREO_WIDTH_MAX = 100;
// The tray's finer gain, in decibels: the lowest rounds to 0 %.
constexpr double GAIN_DB_MIN = -100, GAIN_DB_MAX = 0;

// Headphone-filter request.
enum : int { HRTF_AUTO = 0, HRTF_ON = 1, HRTF_OFF = 2 };
// Its words, for HRTF_AUTO, HRTF_ON and HRTF_OFF in that order: what --hrtf
// takes, what start-up reports and what the tray build saves.
constexpr const char *HRTF_WORDS[] = {"auto", "on", "off"};
// The request that one of HRTF_WORDS names, or -1.
int hrtf_mode_named(const char *word);

// The bits of Options.click_mask: the mouse events that sound.
enum : int {
    CLICK_LEFT = 1,
    CLICK_MIDDLE = 2,
    CLICK_RIGHT = 4,
    CLICK_SIDE = 8,
    CLICK_EXTRA = 16,
    CLICK_WHEEL = 32,
    CLICK_HWHEEL = 64,
    CLICK_ALL = 127,
};

struct Options {
    const char *device;       // borrowed; null means OpenAL's default device
    const char *clip_dir;     // borrowed
    int gain;                 // percent, 100 is unit gain; not clamped here
    int stereo_width;
    int mute_keycode;
    int mute;
    int fallback_sound;
    bool no_repeat;
    int hrtf_mode;
    int repeat_delay;         // ms, 0 leaves it to the system
    int repeat_rate;          // repeats per second, 0 leaves it to the system
    int click_mask;           // mouse events that sound
    int verbose;
};

constexpr struct Options OPTIONS_DEFAULTS = {
    .device = nullptr,
    .clip_dir = DEFAULT_CLIP_DIR,
    .gain = 100,
    .stereo_width = 50,
    .mute_keycode = 0x46, // Scroll Lock
    .mute = 0,
    .fallback_sound = 0,
    .no_repeat = false,
    .hrtf_mode = HRTF_AUTO,
    .repeat_delay = 0,
    .repeat_rate = 0,
    .click_mask = CLICK_ALL,
    .verbose = 0,
};

// Device, clip_dir, gain, mute, fallback_sound, hrtf_mode, stereo_width,
// mute_keycode, click_mask and no_repeat change at run time only with
// engine_lock held; the rest are set by the command line alone.
extern struct Options Options;

void debug_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
