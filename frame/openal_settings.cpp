#include "frame/openal_settings.h"

#include "engine/audio.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

bool openal_use_pipewire_settings(const OpenalFacts &facts)
{
    return !facts.user_named_output && !facts.user_sets_output && facts.pipewire_running &&
           facts.pipewire_alsa && facts.pipewire_settings;
}

static std::string trimmed(const std::string &text)
{
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r") + 1 - first);
}

// Reads the file the way OpenAL Soft does: '#' starts a comment, "[name]"
// opens a section, "key = value" sets a key; a key with an empty value
// leaves OpenAL's own default.
bool openal_text_sets_output(const char *text)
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
        std::string key = trimmed(content.substr(0, equals));
        std::string value = trimmed(content.substr(equals + 1));
        if (value.empty() || value == "\"\"")
            continue;
        for (const OutputKey &output : OUTPUT_KEYS)
            if (strcasecmp(section.c_str(), output.section) == 0 &&
                strcasecmp(key.c_str(), output.key) == 0)
                return true;
    }
    return false;
}

static bool file_sets_output(const std::string &path)
{
    FILE *file = fopen(path.c_str(), "r");
    if (!file)
        return false;
    std::string text;
    char chunk[4096];
    size_t got;
    while (text.size() < (1u << 20) && (got = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    fclose(file);
    return openal_text_sets_output(text.c_str());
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

// The files OpenAL Soft reads before the one beside the program, in its
// order: the system's, each of XDG_CONFIG_DIRS, ~/.alsoftrc and the XDG
// user configuration.
static bool configured_files_set_output()
{
    std::string home = env_or("HOME", "");
    if (file_sets_output("/etc/openal/alsoft.conf"))
        return true;
    if (any_listed(env_or("XDG_CONFIG_DIRS", "/etc/xdg"), "/alsoft.conf", file_sets_output))
        return true;
    if (!home.empty() && file_sets_output(home + "/.alsoftrc"))
        return true;
    std::string user = env_or("XDG_CONFIG_HOME", home.empty() ? "" : home + "/.config");
    return !user.empty() && file_sets_output(user + "/alsoft.conf");
}

// A socket file may outlive its server: only a connection tells.
static bool pipewire_running()
{
    std::string name = env_or("PIPEWIRE_REMOTE", "pipewire-0");
    std::string dir = env_or("PIPEWIRE_RUNTIME_DIR", env_or("XDG_RUNTIME_DIR", ""));
    std::string path = name.front() == '/' ? name : dir + "/" + name;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if ((name.front() != '/' && dir.empty()) || path.size() >= sizeof address.sun_path)
        return false;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool connected = connect(fd, (const sockaddr *)&address, sizeof address) == 0;
    close(fd);
    return connected;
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

void openal_settings_choose()
{
    OpenalFacts facts = {};
    facts.user_named_output = getenv("ALSOFT_CONF") || getenv("ALSOFT_DRIVERS") ||
                              getenv("PULSE_SERVER");
    std::string settings = beside_program(PIPEWIRE_SETTINGS_FILE);
    facts.pipewire_settings = !settings.empty() && access(settings.c_str(), R_OK) == 0;
    // Cheap tests first; the rest only when they could change the answer.
    if (facts.user_named_output || !facts.pipewire_settings)
        return;
    facts.pipewire_running = pipewire_running();
    facts.pipewire_alsa = facts.pipewire_running && pipewire_alsa_installed();
    facts.user_sets_output = facts.pipewire_alsa && configured_files_set_output();
    if (openal_use_pipewire_settings(facts)) {
        setenv("ALSOFT_CONF", settings.c_str(), 1);
        AudioState.idle_pause_s = IDLE_PAUSE_S;
    }
}
