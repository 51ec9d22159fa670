#include "frame/openal_settings.h"

#include "engine/audio.h"
#include "engine/pipewire.h"
#include "frame/options.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// What the start of main learnt, kept for start-up to settle.
static struct OpenalSettings {
    OpenalFacts facts;
    char path[PATH_MAX]; // of the PipeWire settings
    bool pointed;        // ALSOFT_CONF names them, until settled
    FollowFacts follow;
    char follow_path[PATH_MAX];
    bool follow_pointed; // ALSOFT_CONF names the follow settings, until settled
    bool settled;
} OpenalSettings;

// The keys that the PipeWire settings set, by section ("general" also
// stands for the lines before any section header).
struct OutputKey {
    const char *section;
    const char *key;
};
static constexpr OutputKey OUTPUT_KEYS[] = {
    {"general", "drivers"},  {"general", "period_size"}, {"general", "periods"},
    {"general", "frequency"}, {"alsa", "device"},
};

int pipewire_graph_cycle(const OpenalFacts &facts, int period)
{
    if (facts.min_quantum < 0 || facts.force_quantum < 0)
        return -1;
    if (facts.force_quantum > 0)
        return facts.force_quantum;
    return period > facts.min_quantum ? period : facts.min_quantum;
}

OpenalChoice openal_choice(const OpenalFacts &facts)
{
    if (!facts.asked)
        return OPENAL_NOT_ASKED;
    if (facts.user_named_output)
        return OPENAL_USER_NAMED;
    if (facts.user_sets_output)
        return OPENAL_USER_CONFIGURED;
    if (!facts.pipewire_running || !facts.pipewire_alsa || facts.settings_period <= 0)
        return OPENAL_NO_PIPEWIRE_ALSA;
    if (facts.device_named)
        return OPENAL_DEVICE_NAMED;
    int cycle = pipewire_graph_cycle(facts, facts.settings_period);
    if (cycle < 0)
        return OPENAL_QUANTUM_UNKNOWN;
    if (cycle != facts.settings_period)
        return OPENAL_OTHER_CYCLE;
    return OPENAL_PIPEWIRE_SETTINGS;
}

FollowChoice follow_choice(const FollowFacts &facts)
{
    if (facts.user_named_settings)
        return FOLLOW_USER_NAMED;
    if (facts.user_sets_moves)
        return FOLLOW_USER_CONFIGURED;
    if (!facts.installed)
        return FOLLOW_NOT_INSTALLED;
    if (facts.device_named)
        return FOLLOW_DEVICE_NAMED;
    return FOLLOW_DEFAULT;
}

static std::string trimmed(const std::string &text)
{
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r") + 1 - first);
}

// Reads the file the way OpenAL Soft does: '#' starts a comment, "[name]"
// opens a section, "key = value" sets a key. Calls take(section, key,
// value) for each key until it returns true; returns whether one did.
template <typename Take>
static bool any_setting(const char *text, Take take)
{
    std::string section = "general";
    for (const char *line = text; *line;) {
        const char *end = strchr(line, '\n');
        size_t length = end ? (size_t)(end - line) : strlen(line);
        std::string raw(line, length);
        std::string content = trimmed(raw.substr(0, raw.find('#')));
        line += length + (end ? 1 : 0);
        if (content.empty())
            continue;
        if (content.front() == '[') {
            size_t close = content.find(']');
            section = trimmed(content.substr(1, close == std::string::npos ? std::string::npos
                                                                            : close - 1));
            continue;
        }
        size_t equals = content.find('=');
        if (equals == std::string::npos)
            continue;
        if (take(section, trimmed(content.substr(0, equals)), trimmed(content.substr(equals + 1))))
            return true;
    }
    return false;
}

// A key with an empty value leaves OpenAL's own default.
bool openal_text_sets_output(const char *text)
{
    return any_setting(text, [](const std::string &section, const std::string &key,
                                const std::string &value) {
        if (value.empty() || value == "\"\"")
            return false;
        for (const OutputKey &output : OUTPUT_KEYS)
            if (strcasecmp(section.c_str(), output.section) == 0 &&
                strcasecmp(key.c_str(), output.key) == 0)
                return true;
        return false;
    });
}

bool openal_text_sets_moves(const char *text)
{
    return any_setting(text, [](const std::string &section, const std::string &key,
                                const std::string &value) {
        return !value.empty() && value != "\"\"" && strcasecmp(section.c_str(), "pulse") == 0 &&
               strcasecmp(key.c_str(), "allow-moves") == 0;
    });
}

std::string openal_text_value(const char *text, const char *section, const char *key)
{
    std::string found;
    any_setting(text, [&](const std::string &in, const std::string &name, const std::string &value) {
        if (strcasecmp(in.c_str(), section) == 0 && strcasecmp(name.c_str(), key) == 0)
            found = value;
        return false;
    });
    return found;
}

// Lines such as "update: id:0 key:'clock.min-quantum' value:'16' type:''".
int pipewire_metadata_number(const char *text, const char *key)
{
    std::string wanted = std::string("id:0 key:'") + key + "' value:'";
    int number = -1;
    for (const char *at = strstr(text, wanted.c_str()); at; at = strstr(at + 1, wanted.c_str())) {
        const char *digits = at + wanted.size();
        char *end;
        errno = 0;
        long value = strtol(digits, &end, 10);
        bool whole = end != digits && *digits >= '0' && *digits <= '9' && *end == '\'';
        number = whole && errno == 0 && value <= INT_MAX ? (int)value : -1;
    }
    return number;
}

// The first MiB of a file; empty when it cannot be read.
static std::string file_text(const std::string &path)
{
    std::string text;
    FILE *file = fopen(path.c_str(), "r");
    if (!file)
        return text;
    char chunk[4096];
    size_t got;
    while (text.size() < (1u << 20) && (got = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    fclose(file);
    return text;
}

static bool file_sets_output(const std::string &path)
{
    return openal_text_sets_output(file_text(path).c_str());
}

static bool file_sets_moves(const std::string &path)
{
    return openal_text_sets_moves(file_text(path).c_str());
}

static bool file_contains(const std::string &path, const char *needle)
{
    FILE *file = fopen(path.c_str(), "r");
    if (!file)
        return false;
    char line[1024];
    bool found = false;
    while (!found && fgets(line, sizeof line, file))
        found = strstr(line, needle) != nullptr;
    fclose(file);
    return found;
}

static std::string env_or(const char *name, const std::string &fallback)
{
    const char *value = getenv(name);
    return value && *value ? std::string(value) : fallback;
}

// Whether `test` holds for a file named by one of the colon-separated
// entries of `list`, each followed by `suffix`; empty entries are skipped.
static bool any_listed(const std::string &list, const char *suffix,
                       bool (*test)(const std::string &path))
{
    for (size_t at = 0; at <= list.size();) {
        size_t colon = list.find(':', at);
        if (colon == std::string::npos)
            colon = list.size();
        std::string entry = list.substr(at, colon - at);
        if (!entry.empty() && test(entry + suffix))
            return true;
        at = colon + 1;
    }
    return false;
}

// Whether `test` holds for one of the files OpenAL Soft reads before the
// one beside the program, in its order: the system's, each of
// XDG_CONFIG_DIRS, ~/.alsoftrc and the XDG user configuration.
static bool any_configured_file(bool (*test)(const std::string &path))
{
    std::string home = env_or("HOME", "");
    if (test("/etc/openal/alsoft.conf"))
        return true;
    if (any_listed(env_or("XDG_CONFIG_DIRS", "/etc/xdg"), "/alsoft.conf", test))
        return true;
    if (!home.empty() && test(home + "/.alsoftrc"))
        return true;
    std::string user = env_or("XDG_CONFIG_HOME", home.empty() ? "" : home + "/.config");
    return !user.empty() && test(user + "/alsoft.conf");
}

// pipewire-alsa defines the device in ALSA's configuration directories;
// ALSA_CONFIG_PATH may name more files.
static bool pipewire_alsa_installed()
{
    static const char *const places[] = {
        "/usr/share/alsa/alsa.conf.d/50-pipewire.conf",
        "/etc/alsa/conf.d/50-pipewire.conf",
    };
    for (const char *place : places)
        if (file_contains(place, "pcm.pipewire"))
            return true;
    return any_listed(env_or("ALSA_CONFIG_PATH", ""), "",
                      [](const std::string &path) { return file_contains(path, "pcm.pipewire"); });
}

static std::string beside_program(const char *name)
{
    char exe[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length <= 0)
        return std::string();
    std::string path(exe, (size_t)length);
    return path.substr(0, path.rfind('/') + 1) + name;
}

// It answers in a few milliseconds; a server that takes longer than this
// does not hold up the start for long, and its settings count as unknown.
constexpr double METADATA_WAIT_S = 0.5;

// Starts the tool with its output into a pipe; returns the pipe's reading
// end, or -1.
static int metadata_start(pid_t *pid)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) < 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char *argv[] = {(char *)PIPEWIRE_METADATA_PROGRAM, (char *)"-n", (char *)"settings",
                    (char *)"0", nullptr};
    int failed = posix_spawnp(pid, PIPEWIRE_METADATA_PROGRAM, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (failed) {
        close(out[0]);
        return -1;
    }
    return out[0];
}

// Reads to the end of the output, unless the deadline comes first.
static bool read_to_end(int fd, double deadline, std::string *text)
{
    for (;;) {
        int left_ms = (int)((deadline - clock_seconds()) * 1000);
        pollfd ready = {fd, POLLIN, 0};
        int polled = left_ms > 0 ? poll(&ready, 1, left_ms) : 0;
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return false;
        char chunk[1024];
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0;
        if (text->size() < (1u << 16))
            text->append(chunk, (size_t)got);
    }
}

// Whether the child ended with status 0 by the deadline; one that has not
// (it may close its output and still run) is killed. Reaped either way.
static bool ended_well(pid_t pid, double deadline)
{
    int status = 0;
    for (;;) {
        pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended > 0)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (ended < 0 && errno != EINTR)
            return false;
        if (clock_seconds() >= deadline)
            break;
        usleep(1000);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return false;
}

std::string pipewire_settings_text()
{
    pid_t pid;
    int fd = metadata_start(&pid);
    std::string text;
    if (fd < 0)
        return text;
    double deadline = clock_seconds() + METADATA_WAIT_S;
    bool whole = read_to_end(fd, deadline, &text);
    close(fd);
    if (!ended_well(pid, whole ? deadline : 0) || !whole)
        text.clear();
    return text;
}

// period_size of the PipeWire settings; 0 when they are not installed.
static int settings_period(const std::string &path)
{
    std::string value = openal_text_value(file_text(path).c_str(), "general", "period_size");
    return atoi(value.c_str()) > 0 ? atoi(value.c_str()) : 0;
}

// Points ALSOFT_CONF at the follow settings unless something refuses them
// before a device may be named.
static void follow_choose()
{
    FollowFacts &facts = OpenalSettings.follow;
    facts = {};
    facts.user_named_settings = getenv("ALSOFT_CONF") != nullptr;
    std::string settings = beside_program(FOLLOW_SETTINGS_FILE);
    facts.installed = !settings.empty() && settings.size() < sizeof OpenalSettings.follow_path &&
                      access(settings.c_str(), R_OK) == 0;
    facts.user_sets_moves = !facts.user_named_settings && any_configured_file(file_sets_moves);
    if (follow_choice(facts) != FOLLOW_DEFAULT)
        return;
    memcpy(OpenalSettings.follow_path, settings.c_str(), settings.size() + 1);
    setenv("ALSOFT_CONF", OpenalSettings.follow_path, 1);
    OpenalSettings.follow_pointed = true;
}

// The PipeWire settings, when they may be used; false when they may not.
static bool pipewire_choose()
{
    OpenalFacts &facts = OpenalSettings.facts;
    facts = {};
    facts.min_quantum = facts.force_quantum = -1;
    const char *asked = getenv(PIPEWIRE_ALSA_VARIABLE);
    facts.asked = asked && strcmp(asked, "1") == 0;
    facts.user_named_output = getenv("ALSOFT_CONF") || getenv("ALSOFT_DRIVERS") ||
                              getenv("PULSE_SERVER");
    std::string settings = beside_program(PIPEWIRE_SETTINGS_FILE);
    // Cheap tests first; the rest only when they could change the answer.
    if (!facts.asked || facts.user_named_output || settings.empty() ||
        settings.size() >= sizeof OpenalSettings.path)
        return false;
    facts.settings_period = settings_period(settings);
    if (!facts.settings_period)
        return false;
    facts.pipewire_running = pipewire_answers();
    facts.pipewire_alsa = facts.pipewire_running && pipewire_alsa_installed();
    facts.user_sets_output = facts.pipewire_alsa && any_configured_file(file_sets_output);
    // With no device named and the graph's cycle not yet read, this is the
    // one refusal left when everything else allows the settings.
    if (openal_choice(facts) != OPENAL_QUANTUM_UNKNOWN)
        return false;
    memcpy(OpenalSettings.path, settings.c_str(), settings.size() + 1);
    setenv("ALSOFT_CONF", OpenalSettings.path, 1);
    OpenalSettings.pointed = true;
    return true;
}

void openal_settings_choose()
{
    if (!pipewire_choose())
        follow_choose();
}

static void read_pipewire_clock(OpenalFacts &facts)
{
    std::string text = pipewire_settings_text();
    facts.min_quantum = pipewire_metadata_number(text.c_str(), "clock.min-quantum");
    facts.force_quantum = pipewire_metadata_number(text.c_str(), "clock.force-quantum");
}

// Blanked, not unset: replacing the value of a variable that is there
// leaves the environment's array in place for any thread reading it.
// OpenAL Soft reads no file for an empty ALSOFT_CONF.
static void settings_blank()
{
    setenv("ALSOFT_CONF", "", 1);
}

static void follow_settle(bool device_named)
{
    FollowFacts &facts = OpenalSettings.follow;
    facts.device_named = device_named;
    switch (follow_choice(facts)) {
    case FOLLOW_DEFAULT:
        debug_log("Output follows the default device (\"%s\")", OpenalSettings.follow_path);
        return;
    case FOLLOW_DEVICE_NAMED:
        settings_blank();
        OpenalSettings.follow_pointed = false;
        debug_log("Output stays on the device named, also when the default device changes");
        return;
    case FOLLOW_USER_CONFIGURED:
        debug_log("Whether output follows the default device is left to [pulse] allow-moves "
                  "of OpenAL's settings");
        return;
    case FOLLOW_USER_NAMED: // the user's whole configuration: nothing to say
    case FOLLOW_NOT_INSTALLED:
        return;
    }
}

void openal_settings_settle(bool device_named)
{
    if (OpenalSettings.settled)
        return;
    OpenalSettings.settled = true;
    if (!OpenalSettings.pointed) {
        follow_settle(device_named);
        return;
    }
    OpenalFacts &facts = OpenalSettings.facts;
    facts.device_named = device_named;
    if (!device_named)
        read_pipewire_clock(facts);
    OpenalChoice choice = openal_choice(facts);
    int period = facts.settings_period;
    int cycle = pipewire_graph_cycle(facts, period);
    if (choice == OPENAL_PIPEWIRE_SETTINGS) {
        AudioState.idle_pause_s = IDLE_PAUSE_S;
        debug_log("Using the PipeWire settings \"%s\": PipeWire's ALSA device, a graph cycle "
                  "of %d frames",
                  OpenalSettings.path, cycle);
        return;
    }
    settings_blank();
    OpenalSettings.pointed = false;
    if (choice == OPENAL_DEVICE_NAMED)
        debug_log("Not using the PipeWire settings: a device is named or listed, by the names "
                  "of OpenAL's own settings");
    else if (choice == OPENAL_QUANTUM_UNKNOWN)
        debug_log("Not using the PipeWire settings: %s could not read PipeWire's clock settings",
                  PIPEWIRE_METADATA_PROGRAM);
    else
        debug_log("Not using the PipeWire settings: PipeWire's graph would cycle at %d frames "
                  "(clock.min-quantum %d, clock.force-quantum %d), not at their %d",
                  cycle, facts.min_quantum, facts.force_quantum, period);
}
