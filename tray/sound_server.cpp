#include "tray/sound_server.h"

#include "frame/openal_settings.h"
#include "frame/options.h"

#include <alsa/asoundlib.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

extern char **environ;

// Set in the environment of a fresh start, to what its window was; taken
// away again at once.
static const char RESTART_VARIABLE[] = "CLATTERQUILL_TRAY_RESTART";
static const char RESTART_WINDOW[] = "window", RESTART_NO_WINDOW[] = "icon";

// The variables the start changes for OpenAL, given back to a fresh start
// as the user set them.
static const char *const OPENAL_VARIABLES[] = {"ALSOFT_CONF", "ALSOFT_LOGLEVEL"};
constexpr int OPENAL_VARIABLE_COUNT = sizeof OPENAL_VARIABLES / sizeof *OPENAL_VARIABLES;

static struct SoundServer {
    char **argv;
    char *user_values[OPENAL_VARIABLE_COUNT]; // "NAME=VALUE" as it was, or null
    char socket_path[sizeof(sockaddr_un::sun_path)]; // "" when none can be watched
    bool answered_at_start;
    SoundServerRestart restart;
    std::atomic<bool> alsa_quiet;
} SoundServer;

// PulseAudio's socket, where PipeWire's PulseAudio service listens too: the
// first local one that PULSE_SERVER lists ("unix:PATH", "{MACHINE}unix:PATH"
// or "/PATH"), else the one in PULSE_RUNTIME_PATH or the user's runtime
// directory. A server named only by its network address is not watched.
static void find_socket_path(char *path, size_t size)
{
    path[0] = 0;
    if (const char *servers = getenv("PULSE_SERVER"); servers && *servers) {
        for (const char *at = servers; *at;) {
            size_t length = strcspn(at, " ");
            const char *entry = at;
            if (*entry == '{' && memchr(entry, '}', length))
                entry = (const char *)memchr(entry, '}', length) + 1;
            size_t entry_length = length - (size_t)(entry - at);
            if (entry_length > 5 && strncmp(entry, "unix:", 5) == 0)
                entry += 5, entry_length -= 5;
            if (entry_length > 0 && entry[0] == '/' && entry_length < size) {
                memcpy(path, entry, entry_length);
                path[entry_length] = 0;
                return;
            }
            at += length;
            at += strspn(at, " ");
        }
        return;
    }
    const char *runtime = getenv("PULSE_RUNTIME_PATH");
    const char *user = getenv("XDG_RUNTIME_DIR");
    int written = -1;
    if (runtime && *runtime)
        written = snprintf(path, size, "%s/native", runtime);
    else if (user && *user)
        written = snprintf(path, size, "%s/pulse/native", user);
    if (written < 0 || (size_t)written >= size)
        path[0] = 0;
}

void sound_server_note_start(char **argv)
{
    SoundServer.argv = argv;
    for (int i = 0; i < OPENAL_VARIABLE_COUNT; i++)
        if (const char *value = getenv(OPENAL_VARIABLES[i])) {
            size_t size = strlen(OPENAL_VARIABLES[i]) + strlen(value) + 2;
            SoundServer.user_values[i] = (char *)malloc(size); // for the process's life
            if (SoundServer.user_values[i])
                snprintf(SoundServer.user_values[i], size, "%s=%s", OPENAL_VARIABLES[i], value);
        }
    if (const char *restart = getenv(RESTART_VARIABLE)) {
        SoundServer.restart = strcmp(restart, RESTART_WINDOW) == 0
                                  ? SOUND_SERVER_RESTARTED_WITH_WINDOW
                                  : SOUND_SERVER_RESTARTED;
        unsetenv(RESTART_VARIABLE); // not for the programs this one starts
    }
    find_socket_path(SoundServer.socket_path, sizeof SoundServer.socket_path);
    SoundServer.answered_at_start = socket_answers(SoundServer.socket_path);
}

SoundServerRestart sound_server_restart_kind()
{
    return SoundServer.restart;
}

// As ALSA's own handler writes them, while they are wanted.
static void alsa_message(const char *file, int line, const char *function, int error,
                         const char *format, ...)
{
    if (SoundServer.alsa_quiet.load(std::memory_order_relaxed))
        return;
    va_list arguments;
    va_start(arguments, format);
    fprintf(stderr, "ALSA lib %s:%i:(%s) ", file, line, function);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
    if (error)
        fprintf(stderr, ": %s", snd_strerror(error));
    fputc('\n', stderr);
}

void sound_server_quiet_retries()
{
    if (Options.verbose)
        return;
    // OpenAL reads its level at its first use, and has only the one: its
    // error lines are left to the program's own ("unable to open audio
    // device"). A level the user set stays.
    setenv("ALSOFT_LOGLEVEL", "0", 0);
    snd_lib_error_set_handler(alsa_message);
}

void sound_server_first_attempt_done()
{
    SoundServer.alsa_quiet.store(true, std::memory_order_relaxed);
}

bool sound_server_appeared()
{
    return !SoundServer.answered_at_start && socket_answers(SoundServer.socket_path);
}

// Nothing this process opened is handed to the fresh start but the
// standard streams.
static void close_on_exec_from_3()
{
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    DIR *fds = opendir("/proc/self/fd");
    if (!fds)
        return;
    int own = dirfd(fds);
    while (dirent *entry = readdir(fds)) {
        int fd = atoi(entry->d_name);
        if (fd > 2 && fd != own)
            fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    closedir(fds);
}

static bool is_variable(const char *entry, const char *name)
{
    size_t length = strlen(name);
    return strncmp(entry, name, length) == 0 && entry[length] == '=';
}

void sound_server_restart(bool window_shown)
{
    // The environment as the user gave it, with the word for the fresh start.
    std::vector<char *> env;
    for (char **entry = environ; *entry; entry++) {
        bool changed = is_variable(*entry, RESTART_VARIABLE);
        for (const char *name : OPENAL_VARIABLES)
            changed = changed || is_variable(*entry, name);
        if (!changed)
            env.push_back(*entry);
    }
    for (char *value : SoundServer.user_values)
        if (value)
            env.push_back(value);
    char restart[64];
    snprintf(restart, sizeof restart, "%s=%s", RESTART_VARIABLE,
             window_shown ? RESTART_WINDOW : RESTART_NO_WINDOW);
    env.push_back(restart);
    env.push_back(nullptr);

    fprintf(stderr, "A sound server now runs (%s); starting afresh to reach it\n",
            SoundServer.socket_path);
    fflush(stdout);
    fflush(stderr);
    close_on_exec_from_3();
    execve("/proc/self/exe", SoundServer.argv, env.data());
    fprintf(stderr, "Cannot start afresh (%s); staying without sound\n", strerror(errno));
}
