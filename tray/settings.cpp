/*
 * Holds the saved choices in one key file record in memory, fills it from settings.ini at the
 * start and writes it back after changes. A load reads the text, parses it, checks the values
 * against the SETTINGS rows and hands them to the engine through the rows' function pointers. A
 * later choice goes the other way: the engine takes it first, then it enters the record, and a
 * timer writes the record out. settings_load_and_apply has to run before anything else that
 * touches the record, since it creates it. The autostart functions at the end stand apart and work
 * on a desktop entry alone.
 */
#include "tray/settings.h"

#include "engine/control.h"
#include "frame/catalogue.h"
#include "frame/cmdline.h"
#include "frame/options.h"
#include "frame/printable.h"
#include "import/pack.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static const char SETTINGS_GROUP[] = "clatterquill";

// A settings file is a few hundred bytes; anything far larger is not one.
constexpr gsize SETTINGS_SIZE_LIMIT = 64 * 1024;
// Values quoted in messages are the file's own: at most this many bytes.
constexpr size_t SHOWN_VALUE_LIMIT = 120;

// Zeroed at the start, so file is null until settings_load_and_apply sets it. A save_timer other
// than 0 doubles as the mark of an unwritten change, which settings_flush goes by.
struct SettingsState {
    GKeyFile *file;      // what is saved, and changes not yet written
    // Also set when the file parsed but held a bad value; the next write clears it.
    bool damaged;        // the file on disk could not be read: keep a copy
    guint save_timer;    // a write is due
};
static struct SettingsState SettingsState;

static const char *settings_dir()
{
    // Built at the first call and kept for the run, so callers must not free it.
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
    // The cut comes before the escaping, so the limit counts bytes of the original text and the
    // result may be longer: 120 newlines come out as 240 characters. text must not be null.
    std::string whole = text, start = utf8_start(whole, SHOWN_VALUE_LIMIT);
    std::string shown = pack_printable(start) + (start.size() < whole.size() ? "…" : "");
    return g_strdup(shown.c_str());
}

const Setting *setting_row(const char *key)
{
    for (const Setting &row : SETTINGS)
        if (strcmp(row.key, key) == 0)
            return &row;
    return nullptr;
}

// The index of text in the words, or -1.
static int word_index(std::span<const char *const> words, const char *text)
{
    // The index is the number the engine takes for the word, so the order of a row's words matters
    // as much as their spelling. Case counts.
    for (size_t i = 0; i < words.size(); i++)
        if (strcmp(words[i], text) == 0)
            return (int)i;
    return -1;
}

// A name the file may hold for the row: a set's is one path component.
static bool name_fits(const Setting &row, const char *name)
{
    // A row without a noun takes any text, even an empty one, which for the output device means
    // the system default. With a noun, "" and "a/b" are both refused.
    return !row.noun || (*name && !strchr(name, '/'));
}

// What is wrong with the row's value in the file, as a new string, or null.
static char *row_fault(GKeyFile *file, const Setting &row)
{
    GError *error = nullptr;
    char *text = g_key_file_get_string(file, SETTINGS_GROUP, row.key, nullptr);
    // A key that is not there is no fault; the default stands for it.
    if (!text)
        return nullptr;
    char *fault = nullptr;
    switch (row.type) {
    case SETTING_FLAG:
        g_key_file_get_boolean(file, SETTINGS_GROUP, row.key, &error);
        if (error)
            fault = g_strdup_printf("%s is not true or false", row.key);
        break;
    case SETTING_NUMBER: {
        int value = g_key_file_get_integer(file, SETTINGS_GROUP, row.key, &error);
        // A failed read gives 0, which may lie within a row's range (mouse-gain-db ends at 0), so
        // error must be tested as well as the value. For mute-key, 248 gives "mute-key is not a
        // key code from 1 to 247".
        if (error || value < row.low || value > row.high)
            fault = g_strdup_printf("%s is not %s from %d to %d", row.key, row.noun, row.low,
                                    row.high);
        break;
    }
    case SETTING_WORD:
        if (word_index(row.words, text) < 0) {
            GString *words = g_string_new(nullptr);
            // Joins the words as a sentence would. With three words a, b and c, i = 1 puts ", "
            // before b and i = 2 puts " or " before c: "a, b or c".
            for (size_t i = 0; i < row.words.size(); i++)
                g_string_append_printf(words, "%s%s",
                                       i == 0 ? "" : i + 1 < row.words.size() ? ", " : " or ",
                                       row.words[i]);
            fault = g_strdup_printf("%s is not %s", row.key, words->str);
            g_string_free(words, TRUE);
        }
        break;
    case SETTING_NAME:
        if (!name_fits(row, text))
            fault = g_strdup_printf("%s is not %s", row.key, row.noun);
        break;
    // The words of a list are not judged here; a row's set_list may refuse them when they are
    // applied, as silent_keys_set does with a word that is no key code.
    case SETTING_LIST:
        break;
    }
    g_clear_error(&error);
    g_free(text);
    return fault;
}

static char *decibels_fault(GKeyFile *file, const Setting &row)
{
    if (!row.db_key || !g_key_file_has_key(file, SETTINGS_GROUP, row.db_key, nullptr))
        return nullptr;
    GError *error = nullptr;
    double db = g_key_file_get_double(file, SETTINGS_GROUP, row.db_key, &error);
    // Written as "not within" rather than "below or above" because every comparison with NaN is
    // false: this form rejects a NaN, the other would let it through.
    bool bad = error || !(db >= GAIN_DB_MIN && db <= GAIN_DB_MAX);
    g_clear_error(&error);
    return bad ? g_strdup_printf("%s is not a number of decibels from %g to %g", row.db_key,
                                 GAIN_DB_MIN, GAIN_DB_MAX)
               : nullptr;
}

// The first thing wrong with the file's values, or null; a new string.
static char *settings_fault(GKeyFile *file)
{
    // Stops at the first fault, as one is enough for settings_read to set the file's values aside.
    for (const Setting &row : SETTINGS) {
        if (char *fault = row_fault(file, row))
            return fault;
        if (char *fault = decibels_fault(file, row))
            return fault;
    }
    return nullptr;
}

// The file's text, if it is a regular file of a settings file's size: a
// FIFO or a device there would block the start or never end.
static bool settings_load_text(char **text, gsize *size, GError **error)
{
    // The checks below use this descriptor, not the path, so the file checked is the file read.
    // O_NONBLOCK keeps the open itself from waiting on a FIFO that has no writer.
    int fd = open(settings_path(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Kept at once, before another call can change errno. A missing file becomes
        // G_FILE_ERROR_NOENT, which settings_read tells apart from the other failures.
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
        // INVAL, and so never mistaken for a file that is not there yet.
        g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, refusal);
        close(fd);
        return false;
    }
    GString *read_so_far = g_string_sized_new((gsize)st.st_size);
    char block[4096];
    ssize_t got = 0;
    // The size is tested again because the file may grow after fstat. The loop goes on at exactly
    // 65536 bytes and stops once past it, so at most one block too much is held. An interrupted
    // read adds nothing and is tried again.
    while (read_so_far->len <= SETTINGS_SIZE_LIMIT &&
           ((got = read(fd, block, sizeof block)) > 0 || (got < 0 && errno == EINTR)))
        if (got > 0)
            g_string_append_len(read_so_far, block, got);
    // got is below 0 here only after a real read error, as EINTR stays in the loop. errno is taken
    // before close can change it.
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
    // Either step sets error when it fails. If the first one does, text is still null, which
    // g_free accepts.
    if (!settings_load_text(&text, &size, &error) ||
        !g_key_file_load_from_data(file, text, size, G_KEY_FILE_NONE, &error)) {
        // Having no file is normal on a first run: it does not count as damage, so no copy is made
        // later.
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
    // One bad value drops all of them: with mute-key=248 a good gain line in the same file is not
    // used either. The old file stays on disk until the next write, which moves it aside first.
    if (char *fault = settings_fault(file)) {
        fprintf(stderr, "The settings in %s are damaged (%s); using the defaults\n",
                settings_path(), fault);
        g_free(fault);
        SettingsState.damaged = true;
        g_key_file_free(file);
        return g_key_file_new();
    }
    return file;
}

// ---- Loading ----

bool setting_of_engine(const Setting &row)
{
    // One setter of any kind is enough. The quiet rows have none, so the load passes over them and
    // their owner asks for them by key.
    return row.set || row.set_name || row.set_list;
}

static bool row_given(const Setting &row)
{
    // Only whether there is a string matters here, not what it says. given_as_path covers a
    // directory that names no clip set: clip_set_given then returns null, yet the saved set must
    // not replace that directory.
    char *given = row.given ? row.given() : nullptr;
    g_free(given);
    return given != nullptr || (row.given_as_path && row.given_as_path());
}

// The saved value of a row of the engine, which the file holds and checked.
static void apply_saved(GKeyFile *file, const Setting &row)
{
    if (row.type == SETTING_LIST) {
        char **list = g_key_file_get_string_list(file, SETTINGS_GROUP, row.key, nullptr, nullptr);
        // Stands in for a list that could not be read, so that set_list gets a null-ended array it
        // can walk.
        static const char *const none[] = {nullptr};
        row.set_list(list ? list : none);
        g_strfreev(list);
        return;
    }
    if (row.type == SETTING_NAME) {
        // The start form is preferred because the engine has not started: device_start only notes
        // the device, where device_set would switch to it. If the device or set is gone, the saved
        // name stays in the record and is tried again at the next start.
        char *name = g_key_file_get_string(file, SETTINGS_GROUP, row.key, nullptr);
        (row.start_name ? row.start_name : row.set_name)(name);
        g_free(name);
        return;
    }
    int value = 0;
    if (row.type == SETTING_FLAG) {
        value = g_key_file_get_boolean(file, SETTINGS_GROUP, row.key, nullptr);
    } else if (row.type == SETTING_NUMBER) {
        value = g_key_file_get_integer(file, SETTINGS_GROUP, row.key, nullptr);
    } else if (row.type == SETTING_WORD) {
        char *word = g_key_file_get_string(file, SETTINGS_GROUP, row.key, nullptr);
        value = word_index(row.words, word);
        g_free(word);
    }
    (row.start ? row.start : row.set)(value);
}

void settings_load_and_apply(bool quiet)
{
    // Quiet begins with an empty record, so no row below finds a key.
    GKeyFile *file = quiet ? g_key_file_new() : settings_read();
    SettingsState.file = file;
    // The setters are called directly rather than through settings_apply, so loading neither
    // schedules a write nor runs a row's then. A row given on the command line is skipped but
    // keeps its saved value in the record, so the option holds for this run only.
    for (const Setting &row : SETTINGS) {
        if (!setting_of_engine(row) || row_given(row))
            continue;
        // One or the other, never both: the whole percent applied after the decibels would lose
        // their finer value.
        if (row.db_key && g_key_file_has_key(file, SETTINGS_GROUP, row.db_key, nullptr))
            row.set_db(g_key_file_get_double(file, SETTINGS_GROUP, row.db_key, nullptr));
        else if (g_key_file_has_key(file, SETTINGS_GROUP, row.key, nullptr))
            apply_saved(file, row);
    }
    // Must follow the loop. The loop skips the device row when the command line gave it, so
    // device_get would not know of that device without this call.
    device_after_load();
}

// What the command line gave, in the words of the settings file.
char **settings_given()
{
    GPtrArray *words = g_ptr_array_new();
    for (const Setting &row : SETTINGS) {
        if (char *value = row.given ? row.given() : nullptr) {
            g_ptr_array_add(words, g_strdup_printf("%s=%s", row.key, value));
            g_free(value);
        }
    }
    // The end mark is added even when nothing was given, so the caller gets an empty list and not
    // null.
    g_ptr_array_add(words, nullptr);
    return (char **)g_ptr_array_free(words, FALSE);
}

// ---- Choices ----

static void settings_save_soon();

static void save_value(const Setting &row, int value)
{
    if (row.type == SETTING_FLAG)
        g_key_file_set_boolean(SettingsState.file, SETTINGS_GROUP, row.key, value);
    else if (row.type == SETTING_WORD)
        g_key_file_set_string(SettingsState.file, SETTINGS_GROUP, row.key, row.words[value]);
    else
        g_key_file_set_integer(SettingsState.file, SETTINGS_GROUP, row.key, value);
    // The two forms are saved together because the load prefers the decibels: an old gain-db left
    // beside a new percent would win at the next start. get_db asks the engine, so the new value
    // must be set before save_value is called.
    if (row.db_key) {
        // Not printf's %f, which writes the locale's decimal comma.
        char db[G_ASCII_DTOSTR_BUF_SIZE];
        g_key_file_set_string(SettingsState.file, SETTINGS_GROUP, row.db_key,
                              g_ascii_formatd(db, sizeof db, "%.2f", row.get_db()));
    }
    settings_save_soon();
}

bool settings_apply(const Setting &row, int value)
{
    // The engine comes first, so a value it refuses is never saved. A row the tray keeps itself
    // has no set and answers false. then runs last, when both the engine and the record hold the
    // new value.
    if (!row.set || !row.set(value))
        return false;
    save_value(row, value);
    if (row.then)
        row.then();
    return true;
}

bool settings_apply_db(const Setting &row, double db)
{
    // For rows with set_db, get and get_db, which are called here without a test. set_db gives no
    // answer, so the result is true.
    row.set_db(db);
    // The percent is read back from the engine after the change, so that both saved forms describe
    // the same gain.
    save_value(row, row.get());
    if (row.then)
        row.then();
    return true;
}

bool settings_apply_name(const Setting &row, const char *name)
{
    if (!row.set_name || !row.set_name(name))
        return false;
    // Null and "" are saved alike, as an empty value.
    g_key_file_set_string(SettingsState.file, SETTINGS_GROUP, row.key, name ? name : "");
    settings_save_soon();
    if (row.then)
        row.then();
    return true;
}

bool settings_apply_list(const Setting &row, const char *const *list)
{
    if (!row.set_list || !row.set_list(list))
        return false;
    // An empty list is saved as a key with an empty value, not left out, so the next start applies
    // it as a choice. The cast only suits g_strv_length, which changes nothing.
    g_key_file_set_string_list(SettingsState.file, SETTINGS_GROUP, row.key, list,
                               g_strv_length((char **)list));
    settings_save_soon();
    if (row.then)
        row.then();
    return true;
}

// A list as a later start gives it: names apart by ';', as the file writes
// them; a new list for g_strfreev.
static char **list_words(const char *text)
{
    GKeyFile *file = g_key_file_new();
    // set_value stores the text raw, so GLib splits and unescapes it exactly as it would a line of
    // the file: a;b\;c gives "a" and "b;c".
    g_key_file_set_value(file, SETTINGS_GROUP, "list", text);
    char **list = g_key_file_get_string_list(file, SETTINGS_GROUP, "list", nullptr, nullptr);
    g_key_file_free(file);
    return list ? list : g_new0(char *, 1);
}

static bool choose_list(const Setting &row, const char *text)
{
    // The list is freed right after it is applied, so a row's set_list must not keep pointers into
    // it.
    char **list = list_words(text);
    bool done = settings_apply_list(row, list);
    g_strfreev(list);
    return done;
}

// The value as the file writes it, into *value; false when it is not one.
static bool parse_value(const Setting &row, const char *text, int *value)
{
    char *end = nullptr;
    long number = 0;
    switch (row.type) {
    case SETTING_FLAG:
        if (strcmp(text, "true") != 0 && strcmp(text, "false") != 0)
            return false;
        *value = strcmp(text, "true") == 0;
        return true;
    case SETTING_NUMBER:
        // Base 0 also reads 0x1e as 30. The test below refuses an empty text and trailing
        // characters such as in "30x". The range is tested on the long, so a huge number is turned
        // away before the cast could change it.
        number = strtol(text, &end, 0);
        if (!*text || *end || number < row.low || number > row.high)
            return false;
        *value = (int)number;
        return true;
    case SETTING_WORD:
        *value = word_index(row.words, text);
        // On a miss *value is -1, so callers must look at the result first.
        return *value >= 0;
    // Names and lists have no number; settings_choose sends them elsewhere before it gets here.
    case SETTING_NAME:
    case SETTING_LIST:
        return false;
    }
    return false;
}

void name_said(const Setting &row, int, const char *text, GString *said)
{
    g_string_append_printf(said, "%s \"%s\"", row.what, *text ? text : "System default");
}

static void say(const Setting &row, int value, const char *text, GString *said)
{
    // A row's own wording goes first. Otherwise a flag reads "on" or "off", and a number or word
    // repeats the text as it was given.
    if (row.said)
        row.said(row, value, text, said);
    else if (row.type == SETTING_FLAG)
        g_string_append_printf(said, "%s %s", row.what, value ? "on" : "off");
    else
        g_string_append_printf(said, "%s %s", row.what, text);
}

bool settings_choose(const Setting &row, const char *text, GString *said)
{
    int value = 0;
    bool done;
    // Names and lists leave value at 0. For the rest, && keeps a text that does not parse from
    // reaching the engine. said is left untouched unless the choice was taken.
    if (row.type == SETTING_NAME)
        done = settings_apply_name(row, text);
    else if (row.type == SETTING_LIST)
        done = choose_list(row, text);
    else
        done = parse_value(row, text, &value) && settings_apply(row, value);
    if (done)
        say(row, value, text, said);
    return done;
}

static void settings_write()
{
    // settings_flush may come here while the timer still runs; without this the same record would
    // be written a second time. The id is cleared even if the write then fails: the change stays
    // in the record and goes out with the next save.
    if (SettingsState.save_timer) {
        g_source_remove(SettingsState.save_timer);
        SettingsState.save_timer = 0;
    }
    // The mode applies to directories made here; one that exists keeps its own.
    if (g_mkdir_with_parents(settings_dir(), 0700) != 0) {
        fprintf(stderr, "Cannot save the settings: %s: %s\n", settings_dir(), strerror(errno));
        return;
    }
    // Has to come before the save, which replaces the file. The flag is cleared so that later
    // writes do not move a good file over the copy.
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
    // This source ends with the return below, so its id is dropped first and settings_write does
    // not try to remove it.
    SettingsState.save_timer = 0;
    settings_write();
    return G_SOURCE_REMOVE;
}

// A dragged slider changes many times a second: write once it rests.
static void settings_save_soon()
{
    // Each change starts the wait anew: changes at 0, 100 and 200 ms lead to a single write at
    // about 600 ms.
    if (SettingsState.save_timer)
        g_source_remove(SettingsState.save_timer);
    SettingsState.save_timer = g_timeout_add(400, on_save_due, nullptr);
}

void settings_save_bool(const char *key, bool value)
{
    // Touches the record only: no engine setter and no then are called.
    g_key_file_set_boolean(SettingsState.file, SETTINGS_GROUP, key, value);
    settings_save_soon();
}

bool settings_get_bool(const char *key)
{
    const Setting *row = setting_row(key);
    // A key that is not saved takes its row's fallback; one that no row has reads as false.
    if (!g_key_file_has_key(SettingsState.file, SETTINGS_GROUP, key, nullptr))
        return row && row->fallback;
    return g_key_file_get_boolean(SettingsState.file, SETTINGS_GROUP, key, nullptr);
}

char **settings_get_list(const char *key)
{
    char **list = g_key_file_get_string_list(SettingsState.file, SETTINGS_GROUP, key, nullptr,
                                             nullptr);
    // The caller can walk and free the result either way, as it is never null.
    return list ? list : g_new0(char *, 1);
}

void settings_save_list(const char *key, const char *const *list)
{
    g_key_file_set_string_list(SettingsState.file, SETTINGS_GROUP, key, list, g_strv_length((char **)list));
    settings_save_soon();
}

void settings_flush()
{
    // A run that changed nothing writes nothing, so it does not create a settings file.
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
    // Only the presence of the entry counts; its content is not read.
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
        // An entry that is already gone is what the caller wanted, so ENOENT counts as success.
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
    // -1 means the text runs to its ending null. An existing entry is replaced whole, along with
    // any edits made to it.
    if (made != 0 || !g_file_set_contents(autostart_path(), autostart_entry, -1, &error)) {
        // error is still null when the directory could not be made, because || then skips the
        // write.
        fprintf(stderr, "Cannot write %s: %s\n", autostart_path(),
                error ? error->message : strerror(errno));
        g_clear_error(&error);
        return false;
    }
    return true;
}
