#include "frame/openal_settings.h"

#include "frame/options.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// What the start of main learnt, kept for start-up to settle.
static struct OpenalSettings {
    FollowFacts follow;
    char follow_path[PATH_MAX];
    bool follow_pointed; // ALSOFT_CONF names the follow settings, until settled
    bool settled;
} OpenalSettings;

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

static bool file_sets_moves(const std::string &path)
{
    return openal_text_sets_moves(file_text(path).c_str());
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

bool socket_answers(const char *path)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    size_t length = strlen(path);
    if (length == 0 || length >= sizeof address.sun_path)
        return false;
    memcpy(address.sun_path, path, length + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool connected = connect(fd, (const sockaddr *)&address, sizeof address) == 0;
    close(fd);
    return connected;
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

void openal_settings_choose()
{
    follow_choose();
}

void openal_settings_settle(bool device_named)
{
    if (OpenalSettings.settled)
        return;
    OpenalSettings.settled = true;
    follow_settle(device_named);
}
