#include "support/sound_server.h"

#include "support/program.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

bool sound_server_start(SoundServer &server, std::string *why, double timeout)
{
    if (access("/usr/bin/pulseaudio", X_OK) != 0) {
        *why = "pulseaudio is not installed (tools/setup-debian.sh installs it)";
        return false;
    }
    if (!temp_dir_create("cq-pulse", &server.dir)) {
        *why = "no temporary directory";
        return false;
    }
    server.socket = server.dir + "/native";
    std::ofstream(server.dir + "/alsoft.conf") << "[general]\ndrivers = pulse\n"
                                                  "period_size = 240\nperiods = 3\n";
    mkdir((server.dir + "/home").c_str(), 0700);
    ProgramRun run = program_start(
        {"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disable-shm=yes",
         "--log-target=file:" + server.dir + "/server.log",
         "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + server.socket,
         "-L", "module-null-sink sink_name=keys rate=48000 channels=1"},
        {"XDG_RUNTIME_DIR=" + server.dir, "HOME=" + server.dir + "/home", "PULSE_SERVER"});
    server.pid = run.pid;
    std::vector<std::string> env = sound_server_env(server);
    bool up = server.pid > 0 && wait_until([&] {
        return program_run({"pactl", "set-default-source", "keys.monitor"}, env, 5).status == 0;
    }, timeout, 0.1);
    if (!up) {
        *why = "pulseaudio did not come up: " + read_file(server.dir + "/server.log");
        sound_server_stop(server);
    }
    return up;
}

void sound_server_stop(SoundServer &server)
{
    if (server.pid <= 0)
        return;
    kill(server.pid, SIGTERM);
    int status;
    waitpid(server.pid, &status, 0);
    server.pid = -1;
}

std::vector<std::string> sound_server_env(const SoundServer &server)
{
    return {"PULSE_SERVER=unix:" + server.socket, "ALSOFT_CONF=" + server.dir + "/alsoft.conf"};
}

void sound_server_use(const SoundServer &server)
{
    for (const std::string &change : sound_server_env(server)) {
        size_t equals = change.find('=');
        setenv(change.substr(0, equals).c_str(), change.c_str() + equals + 1, 1);
    }
}
