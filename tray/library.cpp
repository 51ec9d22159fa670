#include "tray/library.h"

#include "frame/catalogue.h"
#include "frame/options.h"
#include "import/install.h"
#include "import/run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <gio/gio.h>
#include <glib.h>
#include <numeric>
#include <pthread.h>
#include <thread>

// ---- The sets by their own names ----

// A name from a file or a directory as a label may show it: valid UTF-8,
// on one line.
static std::string displayable(const char *text)
{
    char *valid = g_utf8_make_valid(text, -1);
    for (char *c = valid; *c; c++)
        if ((unsigned char)*c < 0x20 || *c == 0x7f)
            *c = ' ';
    std::string shown = valid;
    g_free(valid);
    return shown;
}

// Longer names are cut, so that one set's name cannot widen the window
// beyond the screen.
constexpr glong SHOWN_NAME_LIMIT = LIBRARY_NAME_CHARS;

// Ends in "…" after SHOWN_NAME_LIMIT characters in all.
static std::string cut_to_fit(std::string shown)
{
    if (g_utf8_strlen(shown.c_str(), -1) > SHOWN_NAME_LIMIT) {
        const char *cut = g_utf8_offset_to_pointer(shown.c_str(), SHOWN_NAME_LIMIT - 1);
        shown = shown.substr(0, cut - shown.c_str()) + "\u2026";
    }
    return shown;
}

static std::string own_name(const char *name, const ClipSetAbout &about)
{
    std::string shown = displayable(about.name ? about.name : name);
    return cut_to_fit(shown);
}

static bool is_own(const char *name)
{
    char *dir = name ? clip_set_path(name) : nullptr;
    bool own = in_user_clips_root(dir);
    free(dir);
    return own;
}

// A set as the window lists it, from one read of its about file.
static LibrarySet listed_set(const char *name)
{
    ClipSetAbout about = clip_set_about(name);
    LibrarySet set = {name, own_name(name, about),
                      about.description ? displayable(about.description) : "", is_own(name)};
    clip_set_about_free(&about);
    return set;
}

// Two sets that give the same name (a pack added twice) are told apart by
// their directories'. Found among the sets sorted by the names they give,
// not by comparing each with every other: a library may hold thousands.
static void tell_namesakes_apart(std::vector<LibrarySet> &sets)
{
    std::vector<size_t> order(sets.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return sets[a].shown < sets[b].shown; });
    std::vector<bool> shared(sets.size(), false);
    for (size_t i = 1; i < order.size(); i++)
        if (sets[order[i]].shown == sets[order[i - 1]].shown)
            shared[order[i]] = shared[order[i - 1]] = true;
    for (size_t i = 0; i < sets.size(); i++)
        if (shared[i] && sets[i].shown != sets[i].name)
            sets[i].shown += " (" + cut_to_fit(displayable(sets[i].name.c_str())) + ")";
}

static std::vector<LibrarySet> read_sets()
{
    std::vector<LibrarySet> sets;
    char **names = clip_sets_list();
    for (char **name = names; name && *name; name++)
        sets.push_back(listed_set(*name));
    string_list_free(names);
    tell_namesakes_apart(sets);
    // By the names as a reader orders them, whatever their case ("pandas"
    // before "Wooden"), each name's key made once.
    std::vector<std::string> keys(sets.size());
    for (size_t i = 0; i < sets.size(); i++) {
        char *folded = g_utf8_casefold(sets[i].shown.c_str(), -1);
        char *key = g_utf8_collate_key(folded, -1);
        keys[i] = key;
        g_free(key);
        g_free(folded);
    }
    std::vector<size_t> order(sets.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (sets[a].own != sets[b].own)
            return sets[a].own;
        if (keys[a] != keys[b])
            return keys[a] < keys[b];
        return sets[a].name < sets[b].name;
    });
    std::vector<LibrarySet> sorted;
    sorted.reserve(sets.size());
    for (size_t i : order)
        sorted.push_back(std::move(sets[i]));
    return sorted;
}

// The sets as last read, on the heap so that no destructor runs at exit;
// null until they are read. The roots are watched once the sets are read.
static struct Listing {
    std::vector<LibrarySet> *sets;
    GFileMonitor *roots[2]; // null where a root cannot be watched
    bool watched;
} Listing;

static void forget_sets()
{
    delete Listing.sets;
    Listing.sets = nullptr;
}

void library_sets_written()
{
    forget_sets();
}

static void on_root_changed(GFileMonitor *, GFile *, GFile *, GFileMonitorEvent, gpointer)
{
    forget_sets();
}

// A set installed or removed by hand (or by a package) while the program runs.
static GFileMonitor *watch_root(const char *root)
{
    GFile *dir = root ? g_file_new_for_path(root) : nullptr;
    GFileMonitor *monitor = dir ? g_file_monitor_directory(dir, G_FILE_MONITOR_NONE, nullptr,
                                                           nullptr)
                                : nullptr;
    if (monitor)
        g_signal_connect(monitor, "changed", G_CALLBACK(on_root_changed), nullptr);
    if (dir)
        g_object_unref(dir);
    return monitor;
}

const std::vector<LibrarySet> &library_sets()
{
    if (!Listing.watched) {
        Listing.watched = true;
        char *own_root = user_clips_root();
        Listing.roots[0] = watch_root(CLIPS_ROOT);
        Listing.roots[1] = watch_root(own_root);
        free(own_root);
    }
    if (!Listing.sets)
        Listing.sets = new std::vector<LibrarySet>(read_sets());
    return *Listing.sets;
}

static const LibrarySet *listed(const char *name)
{
    for (const LibrarySet &set : library_sets())
        if (name && set.name == name)
            return &set;
    return nullptr;
}

char *library_shown_name(const char *name)
{
    if (const LibrarySet *set = listed(name))
        return g_strdup(set->shown.c_str());
    return g_strdup(listed_set(name).shown.c_str());
}

char *library_description(const char *name)
{
    const LibrarySet *set = listed(name);
    return set && !set->description.empty() ? g_strdup(set->description.c_str()) : nullptr;
}

bool library_is_own(const char *name)
{
    const LibrarySet *set = listed(name);
    return set ? set->own : is_own(name);
}

// ---- Adding a pack ----

enum ImportStage { STAGE_READING, STAGE_DECODING, STAGE_WRITING };

struct ImportJob {
    ImportRequest request;
    ImportResult result;
    std::string error;
    bool ok;
};

struct Library {
    // The worker's news for the front end's thread, in a POSIX mutex, which
    // ThreadSanitizer sees (GLib's idle sources lock with futexes of their own).
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    ImportStage stage = STAGE_READING; // these four under the mutex
    size_t done = 0, total = 0;
    bool progress_due = false; // an idle call to show it is on its way
    bool finished = false;
    ImportJob *job = nullptr; // the front end's thread: the import that runs
    LibraryWatch watch = {nullptr, nullptr};
};
static struct Library Library;

void library_watch(const LibraryWatch &watch)
{
    Library.watch = watch;
}

bool library_importing()
{
    return Library.job != nullptr;
}

static gboolean on_progress(gpointer)
{
    pthread_mutex_lock(&Library.mutex);
    ImportStage stage = Library.stage;
    size_t done = Library.done, total = Library.total;
    Library.progress_due = false;
    pthread_mutex_unlock(&Library.mutex);
    if (!Library.job || !Library.watch.progress)
        return G_SOURCE_REMOVE;
    // Decoding is the first half of the work, writing the second.
    double part = total ? (double)done / (double)total : 0;
    char *text = stage == STAGE_DECODING
                     ? g_strdup_printf("Decoding the pack's sounds: %zu of %zu", done, total)
                     : g_strdup_printf("Writing the clips: %zu of %zu", done, total);
    Library.watch.progress(stage == STAGE_DECODING ? part / 2 : 0.5 + part / 2, text);
    g_free(text);
    return G_SOURCE_REMOVE;
}

// On the worker: at most one idle call on its way at a time.
static void report(ImportStage stage, size_t done, size_t total)
{
    pthread_mutex_lock(&Library.mutex);
    Library.stage = stage;
    Library.done = done;
    Library.total = total;
    bool due = !Library.progress_due;
    Library.progress_due = true;
    pthread_mutex_unlock(&Library.mutex);
    if (due)
        g_idle_add(on_progress, nullptr);
}

static void on_decoding(size_t done, size_t total) { report(STAGE_DECODING, done, total); }
static void on_writing(size_t done, size_t total) { report(STAGE_WRITING, done, total); }

static void on_warning(const std::string &text)
{
    fprintf(stderr, "Adding a pack: %s\n", text.c_str());
}

static void on_leftover(const std::string &path)
{
    fprintf(stderr, "Adding a pack: removed %s, left by an import that did not finish\n",
            path.c_str());
}

static gboolean on_import_done(gpointer)
{
    pthread_mutex_lock(&Library.mutex);
    bool finished = Library.finished; // and with it everything the worker wrote
    pthread_mutex_unlock(&Library.mutex);
    ImportJob *job = Library.job;
    if (!finished || !job)
        return G_SOURCE_REMOVE;
    Library.job = nullptr;
    forget_sets();
    char *set = job->ok ? g_path_get_basename(job->result.target.c_str()) : nullptr;
    if (job->ok)
        for (const std::string &line : job->result.lines)
            fprintf(stderr, "%s\n", line.c_str());
    if (Library.watch.done)
        Library.watch.done(set, job->ok ? nullptr : job->error.c_str());
    g_free(set);
    delete job;
    return G_SOURCE_REMOVE;
}

// The worker thread. A quit meanwhile ends the process with it; what the
// import staged is swept away by the next one.
static void import_work(ImportJob *job)
{
    static constexpr ImportHooks hooks = {on_warning, on_leftover, on_decoding, on_writing};
    job->ok = import_run(job->request, hooks, &job->result, &job->error);
    pthread_mutex_lock(&Library.mutex);
    Library.finished = true;
    pthread_mutex_unlock(&Library.mutex);
    g_idle_add(on_import_done, nullptr);
}

bool library_import_start(const char *pack, std::string *error)
{
    if (Library.job) {
        *error = "another pack is being added; try again when it is done";
        return false;
    }
    char *root = user_clips_root();
    if (!root) {
        *error = "there is no home for your clip sets (neither XDG_DATA_HOME nor HOME is an "
                 "absolute path)";
        return false;
    }
    ImportJob *job = new ImportJob{};
    job->request = {pack, "", root, false, false, true};
    free(root);
    pthread_mutex_lock(&Library.mutex);
    Library.finished = false;
    Library.progress_due = false;
    pthread_mutex_unlock(&Library.mutex);
    Library.job = job;
    std::thread(import_work, job).detach();
    return true;
}

// ---- Removing one ----

bool library_remove(const char *name, std::string *next, std::string *error)
{
    if (!user_set_remove(name, error))
        return false;
    forget_sets();
    char *installed = g_build_filename(CLIPS_ROOT, name, nullptr);
    bool shadowed = g_file_test(installed, G_FILE_TEST_IS_DIR);
    g_free(installed);
    *next = shadowed ? name : clip_set_name_in(DEFAULT_CLIP_DIR);
    return true;
}
