/*
 * Runs a private PulseAudio or PipeWire for a test, with null sinks whose monitors can be
 * recorded. sound_server_start points this process's environment at a fresh runtime directory
 * before it starts a daemon, and the daemons, pactl and parec inherit it; that is how they find
 * one another. The daemons are kept in server.runs in starting order, for the failure text and for
 * sound_server_stop. The state of the server is read and changed through pactl, whose
 * tab-separated lists short_list parses.
 */
#include "support/sound_server.h"

#include "support/private_root.h"

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

static const std::vector<std::string> PULSEAUDIO_PROGRAMS = {"pulseaudio", "pactl", "parec"};
static const std::vector<std::string> PIPEWIRE_PROGRAMS = {
    "pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon", "pactl", "parec"};

static bool on_path(const std::string &program)
{
    // The program is passed as $0 and not pasted into the script, so the shell never parses its
    // name.
    return program_run({"sh", "-c", "command -v \"$0\" >/dev/null", program}).status == 0;
}

bool sound_server_installed(SoundServerKind kind, std::string *missing)
{
    missing->clear();
    for (const std::string &program :
         kind == SERVER_PULSEAUDIO ? PULSEAUDIO_PROGRAMS : PIPEWIRE_PROGRAMS)
        if (!on_path(program))
            *missing += (missing->empty() ? "" : " ") + program;
    return missing->empty();
}

ProgramResult pactl(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return program_run(argv, {}, 10);
}

// The rows of `pactl list short WHAT`, each split at its tabs.
static std::vector<std::vector<std::string>> short_list(const char *what)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(pactl({"list", "short", what}).out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');)
            fields.push_back(cell);
        // Callers index row[0] and row[1] unchecked, so shorter rows are dropped here. When pactl
        // fails and prints nothing, the list is empty.
        if (fields.size() >= 2)
            rows.push_back(fields);
    }
    return rows;
}

int sink_index(const std::string &name)
{
    for (const auto &row : short_list("sinks"))
        if (row[1] == name)
            return atoi(row[0].c_str());
    return -1;
}

std::vector<int> sink_input_sinks()
{
    std::vector<int> sinks;
    // The second column of a sink input is the index of the sink it plays to, the number that
    // sink_index gives for a name.
    for (const auto &row : short_list("sink-inputs"))
        sinks.push_back(atoi(row[1].c_str()));
    return sinks;
}

std::vector<int> sink_inputs()
{
    std::vector<int> inputs;
    for (const auto &row : short_list("sink-inputs"))
        inputs.push_back(atoi(row[0].c_str()));
    return inputs;
}

bool null_sink_unload(const std::string &name)
{
    // The blank after the name keeps "left" from matching "sink_name=left2 rate=48000". It relies
    // on null_sink_arguments putting another argument after sink_name. Only the first match is
    // unloaded.
    for (const auto &row : short_list("modules"))
        if (row.size() >= 3 && row[1] == "module-null-sink" &&
            row[2].find("sink_name=" + name + " ") != std::string::npos)
            return pactl({"unload-module", row[0]}).status == 0;
    return false;
}

static std::string described(const std::string &name)
{
    std::string description = name;
    // toupper is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char.
    if (!description.empty())
        description[0] = (char)toupper((unsigned char)description[0]);
    return description;
}

// Blanks separate a module's arguments, so name must hold none.
static std::string null_sink_arguments(const std::string &name)
{
    return "sink_name=" + name + " rate=48000 sink_properties=device.description=" +
           described(name);
}

static bool server_answers(double timeout)
{
    // A single pactl may itself take up to 10 s, so the wait can overrun timeout by about that
    // much.
    return wait_until([] { return pactl({"info"}).status == 0; }, timeout, 0.1);
}

// Each start gives null, or which of its steps failed.
static const char *pulseaudio_start(SoundServer &server, const std::vector<std::string> &sinks)
{
    // -n: only the modules named; auth-anonymous: no cookie.
    std::vector<std::string> args = {"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1",
                                     "-L", "module-native-protocol-unix auth-anonymous=1"};
    for (const std::string &sink : sinks)
        args.insert(args.end(), {"-L", "module-null-sink " + null_sink_arguments(sink)});
    // Stored before the server is known to answer, so that a failed start still has its error
    // output reported and its process stopped.
    server.runs.push_back(program_start(args));
    return server_answers(30) ? nullptr : "PulseAudio did not answer pactl within 30 s";
}

// The session bus's address, once dbus-daemon has printed it.
static std::string bus_address(const ProgramRun &bus)
{
    std::string address;
    // The newline shows that the whole address has been written. If nothing is printed in time the
    // result is empty, which pipewire_start reports as a failure.
    wait_until(
        [&] {
            address = read_file(bus.out_path);
            return address.find('\n') != std::string::npos;
        },
        10);
    return address.substr(0, address.find('\n'));
}

// Starts the daemons in the order of their dependence and appends each to runs at once, so the
// caller can stop them even after false. The environment, with env applied, must make runtime_dir
// the XDG_RUNTIME_DIR of the daemons, or the socket is awaited in the wrong place. True does not
// mean that the last two are ready: pipewire_start polls pactl for that.
bool pipewire_daemons_start(std::vector<ProgramRun> &runs, const std::vector<std::string> &env,
                            const std::string &runtime_dir)
{
    runs.push_back(program_start({"pipewire"}, env));
    std::string socket = runtime_dir + "/pipewire-0";
    // WirePlumber and pipewire-pulse connect to PipeWire through this socket, so they start only
    // once it exists.
    if (!wait_until([&] { return access(socket.c_str(), F_OK) == 0; }, 30))
        return false;
    // WirePlumber watches logind's records and ends when it cannot; the
    // test's own /run/systemd holds none, so it is given logind's empty
    // directories: a machine where no one is logged in.
    for (const char *dir : {"seats", "sessions", "users", "machines"})
        mkdir((std::string(LOGIND_RECORDS) + "/" + dir).c_str(), 0755);
    runs.push_back(program_start({"wireplumber"}, env));
    // pactl, asked later whether the server answers, makes the runtime's
    // pulse directory too; PipeWire's PulseAudio service gives up when the
    // directory appears between its own look and its mkdir, so it is there
    // first.
    mkdir((runtime_dir + "/pulse").c_str(), 0700);
    runs.push_back(program_start({"pipewire-pulse"}, env));
    return true;
}

static const char *pipewire_start(SoundServer &server, const std::vector<std::string> &sinks)
{
    server.runs.push_back(program_start({"dbus-daemon", "--session", "--nofork", "--print-address=1"}));
    std::string address = bus_address(server.runs.back());
    if (address.empty())
        return "the session bus gave no address within 10 s";
    // Set in this process, so the daemons started next inherit it; that is why env can be empty
    // below.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    if (!pipewire_daemons_start(server.runs, {}, server.dir + "/run"))
        return "PipeWire's socket did not appear within 30 s";
    if (!server_answers(30))
        return "PipeWire's PulseAudio service did not answer pactl within 30 s";
    // PulseAudio gets its sinks on the command line; here they are loaded through pactl, which
    // works only once the service answers.
    for (const std::string &sink : sinks)
        if (pactl({"load-module", "module-null-sink", null_sink_arguments(sink)}).status != 0)
            return "pactl load-module module-null-sink failed";
    return nullptr;
}

bool default_sink_set(const std::string &name)
{
    // A sink just loaded is known to PipeWire's PulseAudio service a moment
    // later.
    return wait_until([&] { return pactl({"set-default-sink", name}).status == 0; }, 30, 0.05);
}

// sinks must name at least one sink, as the first becomes the default. After false the daemons
// already started are still running, and sound_server_stop ends them.
bool sound_server_start(SoundServer &server, SoundServerKind kind,
                        const std::vector<std::string> &sinks)
{
    if (!temp_dir_create("cq-server", &server.dir)) {
        server.failure = "no temporary directory";
        return false;
    }
    std::string run = server.dir + "/run", home = server.dir + "/home";
    mkdir(run.c_str(), 0700);
    mkdir(home.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    // Either variable would send clients to a server other than the one in the new runtime
    // directory.
    unsetenv("PULSE_SERVER");
    unsetenv("PIPEWIRE_REMOTE");
    const char *failed = kind == SERVER_PULSEAUDIO ? pulseaudio_start(server, sinks)
                                                   : pipewire_start(server, sinks);
    if (!failed && !default_sink_set(sinks.front()))
        failed = "the default sink could not be set within 30 s";
    if (!failed)
        return true;
    server.failure = std::string(failed) + ":";
    // Read while the runs are still uncollected: program_wait, called by sound_server_stop,
    // deletes these files.
    for (const ProgramRun &started_run : server.runs)
        server.failure += "\n" + read_file(started_run.err_path);
    return false;
}

void sound_server_stop(SoundServer &server)
{
    // Last started, first stopped: pipewire-pulse and WirePlumber go before the PipeWire they are
    // connected to, and the bus goes last.
    for (auto run = server.runs.rbegin(); run != server.runs.rend(); ++run) {
        // kill with a pid of -1 would signal every process it may reach, so a run that never
        // started is skipped.
        if (run->pid > 0)
            kill(run->pid, SIGTERM);
        // Gives the daemon 5 s to end after SIGTERM, then kills it. The call also removes the
        // run's output directory.
        program_wait(*run, 5);
    }
    server.runs.clear();
}

// Records what is played to the sink, as headerless samples in the run's stdout file. The rate is
// the one null_sink_arguments gives the sinks; monitor_record_stop assumes the same rate, channels
// and format, so they must change together.
ProgramRun monitor_record_start(const std::string &sink)
{
    return program_start({"parec", "-d", sink + ".monitor", "--raw", "--format=float32le",
                          "--rate=48000", "--channels=2", "--latency-msec=20"});
}

RenderedAudio monitor_record_stop(ProgramRun &recording)
{
    if (recording.pid > 0)
        kill(recording.pid, SIGTERM);
    ProgramResult result = program_wait(recording, 5);
    RenderedAudio audio;
    audio.channels = 2;
    audio.rate = 48000;
    // The division drops a sample cut off by the signal: 10 bytes give two floats, and the last 2
    // bytes are ignored.
    audio.samples.resize(result.out.size() / sizeof(float));
    // A recording stopped before parec wrote anything holds no samples (and
    // no buffer to copy into).
    if (!audio.samples.empty())
        memcpy(audio.samples.data(), result.out.data(), audio.samples.size() * sizeof(float));
    return audio;
}
