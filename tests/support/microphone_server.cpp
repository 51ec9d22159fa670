#include "support/microphone_server.h"

#include "support/sound_server.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The programs of each kind, all of which must be installed.
static const std::vector<std::string> &programs_of(MicrophoneServerKind kind)
{
    static const std::vector<std::string> pulse = {"pulseaudio", "pactl"};
    static const std::vector<std::string> pipewire = {"dbus-daemon", "pipewire", "wireplumber",
                                                      "pipewire-pulse", "pactl"};
    return kind == MICROPHONE_PULSEAUDIO ? pulse : pipewire;
}

static bool start(MicrophoneServer &server, const std::vector<std::string> &args,
                  const std::vector<std::string> &env)
{
    server.runs.push_back(program_start(args, env));
    return server.runs.back().pid > 0;
}

// PipeWire's daemons find one another on the session bus; the bus tells its
// address on its standard output.
static bool pipewire_start(MicrophoneServer &server, std::vector<std::string> env)
{
    if (!start(server, {"dbus-daemon", "--session", "--nofork", "--print-address=1"}, env))
        return false;
    std::string bus;
    const std::string &out = server.runs.back().out_path;
    if (!wait_until([&] { return read_file(out).find('\n') != std::string::npos; }, 10))
        return false;
    bus = read_file(out);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.substr(0, bus.find('\n')));
    return pipewire_daemons_start(server.runs, env, server.dir);
}

bool microphone_server_start(MicrophoneServer &server, MicrophoneServerKind kind,
                             std::string *why)
{
    for (const std::string &program : programs_of(kind))
        if (access(("/usr/bin/" + program).c_str(), X_OK) != 0) {
            *why = program + " is not installed (tools/setup-debian.sh test installs it)";
            return false;
        }
    if (!temp_dir_create("cq-microphone", &server.dir)) {
        *why = "no temporary directory";
        return false;
    }
    std::ofstream(server.dir + "/alsoft.conf") << "[general]\ndrivers = pulse\n"
                                                  "period_size = 240\nperiods = 3\n";
    mkdir((server.dir + "/home").c_str(), 0700);
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + server.dir, "HOME=" + server.dir + "/home",
                                    "PULSE_SERVER", "PIPEWIRE_REMOTE", "DBUS_SESSION_BUS_ADDRESS"};
    bool started;
    if (kind == MICROPHONE_PULSEAUDIO) {
        server.socket = server.dir + "/native";
        started = start(server,
                        {"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1",
                         "--log-target=file:" + server.dir + "/server.log", "-L",
                         "module-native-protocol-unix auth-anonymous=1 socket=" + server.socket,
                         "-L", "module-null-sink sink_name=keys rate=48000 channels=1"},
                        env);
    } else {
        server.socket = server.dir + "/pulse/native";
        started = pipewire_start(server, env);
    }
    std::vector<std::string> client = microphone_server_env(server);
    auto pactl = [&](const std::vector<std::string> &args) {
        std::vector<std::string> command = {"pactl"};
        command.insert(command.end(), args.begin(), args.end());
        return program_run(command, client, 5).status == 0;
    };
    bool up = started && wait_until([&] { return pactl({"info"}); }, 30, 0.1);
    if (up && kind == MICROPHONE_PIPEWIRE)
        up = pactl({"load-module", "module-null-sink", "sink_name=keys", "rate=48000",
                    "channels=1"}) &&
             pactl({"set-default-sink", "keys"});
    // The sink's monitor shows up a moment after the sink.
    up = up && wait_until([&] { return pactl({"set-default-source", "keys.monitor"}); }, 10, 0.1);
    if (!up) {
        *why = "the sound server did not come up: " + read_file(server.dir + "/server.log");
        for (const ProgramRun &run : server.runs)
            *why += read_file(run.err_path);
        microphone_server_stop(server);
    }
    return up;
}

void microphone_server_stop(MicrophoneServer &server)
{
    for (auto run = server.runs.rbegin(); run != server.runs.rend(); run++)
        if (run->pid > 0) {
            kill(run->pid, SIGTERM);
            program_wait(*run, 5);
        }
    server.runs.clear();
}

std::vector<std::string> microphone_server_env(const MicrophoneServer &server)
{
    return {"PULSE_SERVER=unix:" + server.socket, "ALSOFT_CONF=" + server.dir + "/alsoft.conf"};
}

void microphone_server_use(const MicrophoneServer &server)
{
    for (const std::string &change : microphone_server_env(server)) {
        size_t equals = change.find('=');
        setenv(change.substr(0, equals).c_str(), change.c_str() + equals + 1, 1);
    }
}
