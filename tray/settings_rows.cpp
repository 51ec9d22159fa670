// What the settings table's rows call where the engine's shape is not the
// table's: what the command line gave, the click mask as two switches, the
// saved set and device at the start, the device the window chose.
#include "tray/settings.h"

#include "engine/clip_names.h"
#include "engine/control.h"
#include "frame/catalogue.h"
#include "frame/cmdline.h"
#include "frame/options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static struct Rows {
    const char *device; // chosen device, null for the system default; kept for the engine
    char *note;         // what the window says of the saved settings, or null
} Rows;

// Whether the list holds name; frees the list.
static bool listed(char **list, const char *name)
{
    bool found = list && g_strv_contains((const char *const *)list, name);
    string_list_free(list);
    return found;
}

bool device_start(const char *name)
{
    if (!*name)
        return true;
    if (!listed(audio_devices_list(), name)) {
        char *shown = settings_shown(name);
        fprintf(stderr, "The saved output device \"%s\" is not there; using the default\n", shown);
        g_free(shown);
        return false;
    }
    Rows.device = g_strdup(name); // kept for the whole run, as the engine borrows it
    engine_prefer_device(Rows.device);
    return true;
}

bool hrtf_start(int mode)
{
    engine_prefer_hrtf_mode(mode);
    return true;
}

const char *device_get()
{
    return Rows.device;
}

// name: "" or null for the system default. The engine keeps the pointer for
// as long as the device is in use.
bool device_set(const char *name)
{
    char *kept = name && *name ? g_strdup(name) : nullptr;
    if (engine_set_device(kept) != 0) {
        g_free(kept);
        return false;
    }
    Rows.device = kept;
    return true;
}

void settings_device_lost()
{
    Rows.device = nullptr;
}

// Only a set that is there: the engine would take any name, and play nothing.
bool clip_set_set(const char *name)
{
    return listed(clip_sets_list(), name) && engine_set_clip_set(name) == 0;
}

bool clip_set_start(const char *name)
{
    if (clip_set_set(name))
        return true;
    char *shown = settings_shown(name);
    fprintf(stderr, "The saved clip set \"%s\" is not installed; using the default set\n", shown);
    Rows.note = g_strdup_printf(
        "The clip set \"%s\" chosen before is not installed any more; playing the default set.",
        shown);
    g_free(shown);
    return false;
}

// The set, the user's own or an installed one, that dir is; null for a
// directory of no clip root, or one deeper down.
static const char *clip_set_named(const char *dir)
{
    const char *name = clip_set_name_in(dir);
    if (!name || !*name || strchr(name, '/'))
        return nullptr;
    return name;
}

bool clip_dir_given()
{
    return cmdline_gave("clips") || cmdline_gave("audio-path");
}

// ---- What the command line gave, in the file's words ----

static char *number_given(const char *option, int value)
{
    return cmdline_gave(option) ? g_strdup_printf("%d", value) : nullptr;
}

// The command line can only turn these on.
static char *flag_given(bool on)
{
    return on ? g_strdup("true") : nullptr;
}

static char *clicks_given(int bits)
{
    if (Options.click_mask == CLICK_ALL)
        return nullptr;
    return g_strdup(Options.click_mask & bits ? "true" : "false");
}

char *gain_given() { return number_given("gain", Options.gain); }
char *stereo_width_given() { return number_given("stereo-width", Options.stereo_width); }
char *mute_key_given() { return number_given("mute-keycode", Options.mute_keycode); }
char *hrtf_given()
{
    return cmdline_gave("hrtf") ? g_strdup(HRTF_WORDS[Options.hrtf_mode]) : nullptr;
}
char *mute_given() { return flag_given(Options.mute); }
char *fallback_given() { return flag_given(Options.fallback_sound); }
char *no_repeat_given() { return flag_given(Options.no_repeat); }
char *button_clicks_given() { return clicks_given(CLICK_BUTTONS); }
char *wheel_clicks_given() { return clicks_given(CLICK_WHEELS); }
char *device_given()
{
    return cmdline_gave("device") ? g_strdup(Options.device ? Options.device : "") : nullptr;
}
char *clip_set_given()
{
    const char *set = clip_dir_given() ? clip_set_named(Options.clip_dir) : nullptr;
    return set ? g_strdup(set) : nullptr;
}

// ---- The click mask as two switches ----

static bool clicks_set(int bits, int on)
{
    int mask = engine_get_click_mask();
    engine_set_click_mask(on ? mask | bits : mask & ~bits);
    return true;
}

int button_clicks_get() { return (engine_get_click_mask() & CLICK_BUTTONS) != 0; }
bool button_clicks_set(int on) { return clicks_set(CLICK_BUTTONS, on); }
int wheel_clicks_get() { return (engine_get_click_mask() & CLICK_WHEELS) != 0; }
bool wheel_clicks_set(int on) { return clicks_set(CLICK_WHEELS, on); }

// ---- The devices ----

static char **copied(const char *const *names, int count)
{
    char **list = g_new0(char *, count + 1);
    for (int i = 0; i < count; i++)
        list[i] = g_strdup(names[i]);
    return list;
}

char **devices_off_get()
{
    const char *names[DEVICE_CHOICE_LIMIT];
    return copied(names, std::min(engine_get_devices_off(names, DEVICE_CHOICE_LIMIT), DEVICE_CHOICE_LIMIT));
}

bool devices_off_set(const char *const *names)
{
    engine_set_devices_off(names, (int)g_strv_length((char **)names));
    return true;
}

char **device_sets_get()
{
    const char *devices[DEVICE_CHOICE_LIMIT], *sets[DEVICE_CHOICE_LIMIT];
    int count = std::min(engine_get_device_clip_sets(devices, sets, DEVICE_CHOICE_LIMIT), DEVICE_CHOICE_LIMIT);
    char **list = g_new0(char *, count + 1);
    for (int i = 0; i < count; i++)
        list[i] = g_strdup_printf("%s=%s", devices[i], sets[i]);
    return list;
}

// Each word split at its last '=': a device's name may hold one, a set's
// name not.
bool device_sets_set(const char *const *pairs)
{
    int count = (int)g_strv_length((char **)pairs);
    char **devices = g_new0(char *, count + 1);
    const char **sets = g_new0(const char *, count + 1);
    bool whole = true;
    for (int i = 0; i < count && whole; i++) {
        const char *equals = strrchr(pairs[i], '=');
        whole = equals && equals != pairs[i];
        if (whole) {
            devices[i] = g_strndup(pairs[i], equals - pairs[i]);
            sets[i] = equals + 1;
        }
    }
    whole = whole && engine_set_device_clip_sets(devices, sets, count) == 0;
    g_strfreev(devices);
    g_free(sets);
    return whole;
}

// ---- The silent keys ----

char **silent_keys_get()
{
    int codes[CODE_LIMIT];
    int count = std::min(engine_get_silent_keys(codes, CODE_LIMIT), CODE_LIMIT);
    char **list = g_new0(char *, count + 1);
    for (int i = 0; i < count; i++)
        list[i] = g_strdup_printf("%d", codes[i]);
    return list;
}

// A list with a word that is no key code is not taken.
bool silent_keys_set(const char *const *list)
{
    int codes[CODE_LIMIT];
    int count = 0;
    for (const char *const *word = list; *word; word++) {
        char *end = nullptr;
        long code = strtol(*word, &end, 10);
        if (end == *word || *end || code < MUTE_KEY_MIN || code > MUTE_KEY_MAX)
            return false;
        if (count < CODE_LIMIT)
            codes[count++] = (int)code;
    }
    engine_set_silent_keys(codes, count);
    return true;
}

void device_after_load()
{
    if (cmdline_gave("device"))
        Rows.device = Options.device;
}

bool settings_path_given()
{
    return clip_dir_given() && !clip_set_named(Options.clip_dir);
}

const char *settings_note()
{
    return Rows.note;
}
