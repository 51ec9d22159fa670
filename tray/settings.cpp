#include "tray/settings.h"

#include "frame/catalogue.h"
#include "frame/options.h"
#include "frame/printable.h"
#include "import/pack.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Not a value the command line can give: marks a field it left alone.
constexpr int UNSET_INT = INT_MIN;
static const char unset_text[] = "";

static const char SETTINGS_GROUP[] = "clatterquill";

// A settings file is a few hundred bytes; anything far larger is not one.
constexpr gsize SETTINGS_SIZE_LIMIT = 64 * 1024;
// Values quoted in messages are the file's own: at most this many bytes.
constexpr size_t SHOWN_VALUE_LIMIT = 120;

struct SettingsState {
    GKeyFile *file;      // what is saved, and changes not yet written
    bool damaged;        // the file on disk could not be read: keep a copy
    guint save_timer;    // a write is due
    const char *device;  // chosen device, null for the system default
    char *note;          // what the window says of the saved settings, or null
};
static struct SettingsState SettingsState;

static const char *settings_dir()
{
    static char *dir = g_build_filename(g_get_user_config_dir(), "clatterquill", nullptr);
    return dir;
}

static const char *settings_path()
{
    static char *path = g_build_filename(settings_dir(), "settings.ini", nullptr);
    return path;
}

char *settings_shown(const char *text)
{
    std::string whole = text, start = utf8_start(whole, SHOWN_VALUE_LIMIT);
    std::string shown = pack_printable(start) + (start.size() < whole.size() ? "…" : "");
    return g_strdup(shown.c_str());
}

void settings_mark_unset()
{
    Options.gain = UNSET_INT;
    Options.hrtf_mode = UNSET_INT;
    Options.device = unset_text;
    Options.clip_dir = unset_text;
    Options.mute = 0;
    Options.fallback_sound = 0;
    Options.stereo_width = UNSET_INT;
    Options.mute_keycode = UNSET_INT;
    Options.no_repeat = false;
    Options.click_mask = CLICK_ALL; // --no-click only takes bits away
}

struct IntKey {
    const char *key;
    int low, high;
    const char *fault;
};
static constexpr IntKey INT_KEYS[] = {
    {KEY_GAIN, GAIN_MIN, GAIN_MAX, "gain is not a number from 0 to 100"},
    {KEY_STEREO_WIDTH, STEREO_WIDTH_MIN, STEREO_WIDTH_MAX,
     "stereo-width is not a number from 0 to 100"},
    {KEY_MUTE_KEY, MUTE_KEY_MIN, MUTE_KEY_MAX, "mute-key is not a key code from 1 to 247"},
};

// The first thing wrong with the file's values, or null.
static const char *settings_fault(GKeyFile *file)
{
    GError *error = nullptr;
    for (const IntKey &key : INT_KEYS) {
        if (!g_key_file_has_key(file, SETTINGS_GROUP, key.key, nullptr))
            continue;
        int value = g_key_file_get_integer(file, SETTINGS_GROUP, key.key, &error);
        if (error || value < key.low || value > key.high) {
            g_clear_error(&error);
            return key.fault;
        }
    }
    static const char *const flags[][2] = {
        {KEY_MUTE, "mute is not true or false"},
        {KEY_FALLBACK, "fallback-sound is not true or false"},
        {KEY_NO_REPEAT, "no-repeat is not true or false"},
        {KEY_BUTTON_CLICKS, "mouse-clicks is not true or false"},
        {KEY_WHEEL_CLICKS, "wheel-clicks is not true or false"},
        {KEY_QUIET_FULL_SCREEN, "quiet-full-screen is not true or false"},
        {KEY_QUIET_IN_APPS, "quiet-in-apps is not true or false"},
        {KEY_QUIET_PASSWORD, "quiet-password is not true or false"},
    };
    for (const auto &flag : flags) {
        if (g_key_file_has_key(file, SETTINGS_GROUP, flag[0], nullptr)) {
            g_key_file_get_boolean(file, SETTINGS_GROUP, flag[0], &error);
            if (error) {
                g_clear_error(&error);
                return flag[1];
            }
        }
    }
    if (char *word = g_key_file_get_string(file, SETTINGS_GROUP, KEY_HEADPHONES, nullptr)) {
        int mode = hrtf_mode_named(word);
        g_free(word);
        if (mode < 0)
            return "headphone-filter is not auto, on or off";
    }
    if (char *name = g_key_file_get_string(file, SETTINGS_GROUP, KEY_CLIP_SET, nullptr)) {
        bool bad = !*name || strchr(name, '/');
        g_free(name);
        if (bad)
            return "clip-set is not the name of a clip set";
    }
    return nullptr;
}

// The file's text, if it is a regular file of a settings file's size: a
// FIFO or a device there would block the start or never end.
static bool settings_load_text(char **text, gsize *size, GError **error)
{
    int fd = open(settings_path(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        int code = errno;
        g_set_error_literal(error, G_FILE_ERROR, g_file_error_from_errno(code), g_strerror(code));
        return false;
    }
    struct stat st;
    const char *refusal = nullptr;
    if (fstat(fd, &st) != 0)
        refusal = g_strerror(errno);
    else if (!S_ISREG(st.st_mode))
        refusal = "not a regular file";
    else if ((gsize)st.st_size > SETTINGS_SIZE_LIMIT)
        refusal = "larger than 64 KiB";
    if (refusal) {
        g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, refusal);
        close(fd);
        return false;
    }
    GString *read_so_far = g_string_sized_new((gsize)st.st_size);
    char block[4096];
    ssize_t got = 0;
    while (read_so_far->len <= SETTINGS_SIZE_LIMIT &&
           ((got = read(fd, block, sizeof block)) > 0 || (got < 0 && errno == EINTR)))
        if (got > 0)
            g_string_append_len(read_so_far, block, got);
    int code = got < 0 ? errno : 0;
    close(fd);
    if (code != 0 || read_so_far->len > SETTINGS_SIZE_LIMIT) {
        g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_INVAL,
                            code ? g_strerror(code) : "larger than 64 KiB");
        g_string_free(read_so_far, TRUE);
        return false;
    }
    *size = read_so_far->len;
    *text = g_string_free(read_so_far, FALSE);
    return true;
}

// The saved settings, or an empty record after one line on standard error.
static GKeyFile *settings_read()
{
    GKeyFile *file = g_key_file_new();
    GError *error = nullptr;
    char *text = nullptr;
    gsize size = 0;
    if (!settings_load_text(&text, &size, &error) ||
        !g_key_file_load_from_data(file, text, size, G_KEY_FILE_NONE, &error)) {
        if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
            fprintf(stderr, "No saved settings in %s yet; using the defaults\n", settings_path());
        } else {
            // GLib's message quotes the line it could not read.
            char *why = settings_shown(error->message);
            fprintf(stderr, "Cannot read the settings in %s (%s); using the defaults\n",
                    settings_path(), why);
            g_free(why);
            SettingsState.damaged = true;
        }
        g_error_free(error);
        g_free(text);
        return file;
    }
    g_free(text);
    if (const char *fault = settings_fault(file)) {
        fprintf(stderr, "The settings in %s are damaged (%s); using the defaults\n",
                settings_path(), fault);
        SettingsState.damaged = true;
        g_key_file_free(file);
        return g_key_file_new();
    }
    return file;
}

// Whether the list holds name; frees the list.
static bool listed(char **list, const char *name)
{
    bool found = list && g_strv_contains((const char *const *)list, name);
    string_list_free(list);
    return found;
}

// Kept for the whole run, as Options.device borrows it.
static const char *saved_device(GKeyFile *file)
{
    char *name = g_key_file_get_string(file, SETTINGS_GROUP, KEY_DEVICE, nullptr);
    if (!name || !*name) {
        g_free(name);
        return nullptr;
    }
    if (!listed(audio_devices_list(), name)) {
        char *shown = settings_shown(name);
        fprintf(stderr, "The saved output device \"%s\" is not there; using the default\n", shown);
        g_free(shown);
        g_free(name);
        return nullptr;
    }
    return name;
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

// The directory of the saved set, kept for the whole run as Options.clip_dir
// borrows it; the default set when none is saved or the saved one is gone.
static const char *saved_clip_dir(GKeyFile *file)
{
    char *name = g_key_file_get_string(file, SETTINGS_GROUP, KEY_CLIP_SET, nullptr);
    if (!name)
        return OPTIONS_DEFAULTS.clip_dir;
    char *dir = listed(clip_sets_list(), name) ? clip_set_path(name) : nullptr;
    if (!dir) {
        char *shown = settings_shown(name);
        fprintf(stderr, "The saved clip set \"%s\" is not installed; using the default set\n",
                shown);
        SettingsState.note = g_strdup_printf(
            "The clip set \"%s\" chosen before is not installed any more; playing the default set.",
            shown);
        g_free(shown);
    }
    g_free(name);
    return dir ? dir : OPTIONS_DEFAULTS.clip_dir;
}

static int saved_int(GKeyFile *file, const char *key, int fallback)
{
    if (!g_key_file_has_key(file, SETTINGS_GROUP, key, nullptr))
        return fallback;
    return g_key_file_get_integer(file, SETTINGS_GROUP, key, nullptr);
}

static bool saved_bool(GKeyFile *file, const char *key, bool fallback)
{
    if (!g_key_file_has_key(file, SETTINGS_GROUP, key, nullptr))
        return fallback;
    return g_key_file_get_boolean(file, SETTINGS_GROUP, key, nullptr);
}

void settings_load_and_apply(bool quiet)
{
    GKeyFile *file = quiet ? g_key_file_new() : settings_read();
    SettingsState.file = file;
    if (Options.gain == UNSET_INT)
        Options.gain = saved_int(file, KEY_GAIN, OPTIONS_DEFAULTS.gain);
    if (Options.stereo_width == UNSET_INT)
        Options.stereo_width = saved_int(file, KEY_STEREO_WIDTH, OPTIONS_DEFAULTS.stereo_width);
    if (Options.mute_keycode == UNSET_INT)
        Options.mute_keycode = saved_int(file, KEY_MUTE_KEY, OPTIONS_DEFAULTS.mute_keycode);
    if (!Options.no_repeat)
        Options.no_repeat = saved_bool(file, KEY_NO_REPEAT, false);
    if (Options.click_mask == CLICK_ALL)
        Options.click_mask = (saved_bool(file, KEY_BUTTON_CLICKS, true) ? CLICK_BUTTONS : 0) |
                             (saved_bool(file, KEY_WHEEL_CLICKS, true) ? CLICK_WHEELS : 0);
    if (Options.hrtf_mode == UNSET_INT) {
        char *word = g_key_file_get_string(file, SETTINGS_GROUP, KEY_HEADPHONES, nullptr);
        Options.hrtf_mode = word ? hrtf_mode_named(word) : OPTIONS_DEFAULTS.hrtf_mode;
        g_free(word);
    }
    if (!Options.mute)
        Options.mute = g_key_file_get_boolean(file, SETTINGS_GROUP, KEY_MUTE, nullptr);
    if (!Options.fallback_sound)
        Options.fallback_sound = g_key_file_get_boolean(file, SETTINGS_GROUP, KEY_FALLBACK, nullptr);
    if (Options.clip_dir == unset_text)
        Options.clip_dir = saved_clip_dir(file);
    if (Options.device == unset_text)
        Options.device = quiet ? nullptr : saved_device(file);
    SettingsState.device = Options.device;
}

const char *settings_device_choice()
{
    return SettingsState.device;
}

// What the command line gave, in the words of the settings file.
char **settings_given()
{
    GPtrArray *words = g_ptr_array_new();
    auto add = [words](const char *key, char *value) {
        g_ptr_array_add(words, g_strdup_printf("%s=%s", key, value));
        g_free(value);
    };
    if (Options.gain != UNSET_INT)
        add(KEY_GAIN, g_strdup_printf("%d", Options.gain));
    if (Options.stereo_width != UNSET_INT)
        add(KEY_STEREO_WIDTH, g_strdup_printf("%d", Options.stereo_width));
    if (Options.mute_keycode != UNSET_INT)
        add(KEY_MUTE_KEY, g_strdup_printf("%d", Options.mute_keycode));
    if (Options.hrtf_mode != UNSET_INT)
        add(KEY_HEADPHONES, g_strdup(HRTF_WORDS[Options.hrtf_mode]));
    if (Options.mute)
        add(KEY_MUTE, g_strdup("true"));
    if (Options.fallback_sound)
        add(KEY_FALLBACK, g_strdup("true"));
    if (Options.no_repeat)
        add(KEY_NO_REPEAT, g_strdup("true"));
    if (Options.click_mask != CLICK_ALL) {
        add(KEY_BUTTON_CLICKS, g_strdup(Options.click_mask & CLICK_BUTTONS ? "true" : "false"));
        add(KEY_WHEEL_CLICKS, g_strdup(Options.click_mask & CLICK_WHEELS ? "true" : "false"));
    }
    if (Options.device != unset_text)
        add(KEY_DEVICE, g_strdup(Options.device ? Options.device : ""));
    const char *set = Options.clip_dir == unset_text ? nullptr : clip_set_named(Options.clip_dir);
    if (set)
        add(KEY_CLIP_SET, g_strdup(set));
    g_ptr_array_add(words, nullptr);
    return (char **)g_ptr_array_free(words, FALSE);
}

bool settings_path_given()
{
    return Options.clip_dir != unset_text && !clip_set_named(Options.clip_dir);
}

const char *settings_note()
{
    return SettingsState.note;
}

static void settings_write()
{
    if (SettingsState.save_timer) {
        g_source_remove(SettingsState.save_timer);
        SettingsState.save_timer = 0;
    }
    if (g_mkdir_with_parents(settings_dir(), 0700) != 0) {
        fprintf(stderr, "Cannot save the settings: %s: %s\n", settings_dir(), strerror(errno));
        return;
    }
    if (SettingsState.damaged) {
        // The user may want what could not be read; keep it beside.
        char *copy = g_strconcat(settings_path(), ".damaged", nullptr);
        g_rename(settings_path(), copy);
        g_free(copy);
        SettingsState.damaged = false;
    }
    GError *error = nullptr;
    // A temporary file renamed over the old one: a crash leaves one or the other.
    if (!g_key_file_save_to_file(SettingsState.file, settings_path(), &error)) {
        fprintf(stderr, "Cannot save the settings: %s\n", error->message);
        g_error_free(error);
    }
}

static gboolean on_save_due(gpointer)
{
    SettingsState.save_timer = 0;
    settings_write();
    return G_SOURCE_REMOVE;
}

// A dragged slider changes many times a second: write once it rests.
static void settings_save_soon()
{
    if (SettingsState.save_timer)
        g_source_remove(SettingsState.save_timer);
    SettingsState.save_timer = g_timeout_add(400, on_save_due, nullptr);
}

void settings_save_bool(const char *key, bool value)
{
    g_key_file_set_boolean(SettingsState.file, SETTINGS_GROUP, key, value);
    settings_save_soon();
}

void settings_save_int(const char *key, int value)
{
    g_key_file_set_integer(SettingsState.file, SETTINGS_GROUP, key, value);
    settings_save_soon();
}

void settings_save_string(const char *key, const char *value)
{
    g_key_file_set_string(SettingsState.file, SETTINGS_GROUP, key, value ? value : "");
    settings_save_soon();
}

bool settings_get_bool(const char *key)
{
    return saved_bool(SettingsState.file, key, false);
}

char **settings_get_list(const char *key)
{
    char **list = g_key_file_get_string_list(SettingsState.file, SETTINGS_GROUP, key, nullptr,
                                             nullptr);
    return list ? list : g_new0(char *, 1);
}

void settings_save_list(const char *key, const char *const *list)
{
    g_key_file_set_string_list(SettingsState.file, SETTINGS_GROUP, key, list, g_strv_length((char **)list));
    settings_save_soon();
}

void settings_flush()
{
    if (SettingsState.save_timer)
        settings_write();
}

static const char *autostart_path()
{
    static char *path = g_build_filename(g_get_user_config_dir(), "autostart",
                                         "clatterquill-tray.desktop", nullptr);
    return path;
}

bool autostart_enabled()
{
    return g_file_test(autostart_path(), G_FILE_TEST_EXISTS);
}

// Named as the menu entry names it (the build takes both from it). TryExec:
// once the program is removed, a login does not try to start it.
static const char autostart_entry[] =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=" CLATTERQUILL_DESKTOP_NAME "\n"
    "Comment=" CLATTERQUILL_DESKTOP_COMMENT "\n"
    "TryExec=" CLATTERQUILL_TRAY_INSTALLED "\n"
    "Exec=" CLATTERQUILL_TRAY_INSTALLED "\n"
    "Icon=clatterquill\n"
    "Terminal=false\n"
    "X-GNOME-Autostart-enabled=true\n";

bool autostart_set(bool on)
{
    if (!on) {
        if (g_unlink(autostart_path()) != 0 && errno != ENOENT) {
            fprintf(stderr, "Cannot remove %s: %s\n", autostart_path(), strerror(errno));
            return false;
        }
        return true;
    }
    char *dir = g_path_get_dirname(autostart_path());
    int made = g_mkdir_with_parents(dir, 0700);
    g_free(dir);
    GError *error = nullptr;
    if (made != 0 || !g_file_set_contents(autostart_path(), autostart_entry, -1, &error)) {
        fprintf(stderr, "Cannot write %s: %s\n", autostart_path(),
                error ? error->message : strerror(errno));
        g_clear_error(&error);
        return false;
    }
    return true;
}
