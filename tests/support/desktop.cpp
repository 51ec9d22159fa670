/*
 * Runs a desktop's helper programs in the background and keeps each one's ProgramRun in the
 * Desktop, where a pid of -1 stands for not running. desktop_start has to come first: it makes the
 * directories and learns the bus address that desktop_env hands to the programs started later. The
 * starters that return bool launch a program and then wait for proof that it serves, such as a
 * line in a file, a window in the X tree or an answer to pactl. A start that times out leaves its
 * pid in place, so desktop_stop is still needed after a failure.
 */
#include "support/desktop.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

bool desktop_start(Desktop &desktop, const std::string &dir, double timeout)
{
    desktop.dir = dir;
    // The empty first entry makes dir itself, the parent of the others; mkdir makes one level
    // only, so the parent of dir must exist already. Results are not looked at, so directories
    // left from before do no harm.
    for (const char *sub : {"", "/config", "/data", "/cache", "/runtime"})
        mkdir((dir + sub).c_str(), 0700);
    if (FILE *client = fopen((desktop_config_dir(desktop) + "/pulse-client.conf").c_str(), "w")) {
        fputs("autospawn = no\n", client);
        fclose(client);
    }
    // setsid puts the daemon in a new process group, which desktop_stop later kills by the negated
    // pid, and --nofork keeps the daemon in that process. The environment is spelled out here
    // because desktop_env needs the bus address, which is not known yet.
    desktop.bus = program_start({"setsid", "dbus-daemon", "--session", "--nofork",
                                 "--print-address=1"},
                                {"HOME=" + dir, "XDG_RUNTIME_DIR=" + dir + "/runtime"});
    // Waiting for the newline, not just for some output, makes sure that the address is read
    // whole.
    if (desktop.bus.pid < 0 || !wait_for_text(desktop.bus.out_path, "\n", timeout)) {
        fprintf(stderr, "the session bus did not start: %s\n", read_file(desktop.bus.err_path).c_str());
        return false;
    }
    std::string out = read_file(desktop.bus.out_path);
    desktop.bus_address = out.substr(0, out.find('\n'));
    return true;
}

std::string desktop_config_dir(const Desktop &desktop)
{
    return desktop.dir + "/config";
}

std::vector<std::string> desktop_env(const Desktop &desktop)
{
    // A name without "=" is there to take the variable out of the environment. Without
    // PULSE_SERVER and PULSE_RUNTIME_PATH, PulseAudio's clients look for the socket below
    // XDG_RUNTIME_DIR, which is the private one. NO_AT_BRIDGE would keep GTK programs off the
    // accessibility bus, and the window driver depends on that bus.
    return {"DBUS_SESSION_BUS_ADDRESS=" + desktop.bus_address,
            "HOME=" + desktop.dir,
            "XDG_CONFIG_HOME=" + desktop_config_dir(desktop),
            "XDG_DATA_HOME=" + desktop.dir + "/data",
            "XDG_CACHE_HOME=" + desktop.dir + "/cache",
            "XDG_RUNTIME_DIR=" + desktop.dir + "/runtime",
            // The sound server is the desktop's own, when it starts one;
            // none is ever started on demand.
            "PULSE_SERVER",
            "PULSE_RUNTIME_PATH",
            "PULSE_CLIENTCONFIG=" + desktop_config_dir(desktop) + "/pulse-client.conf",
            "GSETTINGS_BACKEND=memory",
            "NO_AT_BRIDGE",
            "GTK_MODULES",
            "GTK_THEME",
            "LC_ALL=C.UTF-8"};
}

static std::vector<std::string> with_display(const Desktop &desktop, const XServer &server)
{
    std::vector<std::string> env = desktop_env(desktop);
    env.push_back(xserver_display_env(server));
    return env;
}

static std::string window_tree(const XServer &server)
{
    // The status is dropped: when xwininfo fails, the text merely lacks the window sought, and the
    // callers ask again until their own deadline.
    return program_run({"xwininfo", "-root", "-tree"}, {xserver_display_env(server)}, 5).out;
}

bool desktop_start_tray_host(Desktop &desktop, const XServer &server, double timeout)
{
    desktop.tray_host = program_start({"trayer", "--edge", "bottom", "--height", "26"},
                                      with_display(desktop, server));
    // An icon that arrives while the host is still setting up its panel
    // comes out one pixel wide.
    double deadline = monotonic_seconds() + timeout;
    while (desktop.tray_host.pid > 0 && monotonic_seconds() < deadline) {
        // xwininfo writes a window as "name": ("instance" "class"), so this asks for a window
        // named panel whose class is trayer.
        if (window_tree(server).find("\"panel\": (\"panel\" \"trayer\")") != std::string::npos) {
            // The window is in the tree before the panel is fully set up, hence the further 0.3 s
            // before an icon may come.
            usleep(300000);
            return true;
        }
        usleep(50000);
    }
    fprintf(stderr, "trayer showed no panel within %g s\n", timeout);
    return false;
}

// A python script of tests/ with its arguments.
static std::vector<std::string> script_args(const char *script,
                                            const std::vector<std::string> &words)
{
    std::vector<std::string> args = {"/usr/bin/python3", script};
    args.insert(args.end(), words.begin(), words.end());
    return args;
}

// A script of tests/ that serves the session bus and writes "ready" to the
// file named by its last argument once it owns its name.
static bool start_bus_service(const Desktop &desktop, ProgramRun *run, const char *script,
                              const std::vector<std::string> &args, const std::string &log_path,
                              double timeout, const char *what)
{
    std::vector<std::string> words = args;
    // The log path goes last, where the scripts look for it: the StatusNotifier host, for one,
    // gets "watch" and then the path.
    words.push_back(log_path);
    *run = program_start(script_args(script, words), desktop_env(desktop));
    if (run->pid > 0 && wait_for_text(log_path, "ready\n", timeout))
        return true;
    fprintf(stderr, "%s did not start: %s\n", what, read_file(run->err_path).c_str());
    return false;
}

bool desktop_start_notifications(Desktop &desktop, const std::string &log_path, double timeout)
{
    return start_bus_service(desktop, &desktop.notifications,
                             TESTS_SOURCE_DIR "/notification_server.py", {}, log_path, timeout,
                             "the notification server");
}

bool desktop_start_sni_host(Desktop &desktop, const std::string &log_path, double timeout)
{
    // The word "watch" makes the script stay and serve; desktop_sni runs the same script with
    // other words as a short-lived client of this one, on the same bus.
    return start_bus_service(desktop, &desktop.sni_host,
                             TESTS_SOURCE_DIR "/sni_host.py", {"watch"}, log_path, timeout,
                             "the StatusNotifier host");
}

ProgramResult desktop_sni(const Desktop &desktop, const std::vector<std::string> &words,
                          double timeout)
{
    return program_run(script_args(TESTS_SOURCE_DIR "/sni_host.py", words), desktop_env(desktop),
                       timeout);
}

bool desktop_start_focus_window(Desktop &desktop, const XServer &server,
                                const std::string &log_path, std::string *window, double timeout)
{
    desktop.focus_window = program_start(script_args(TESTS_SOURCE_DIR "/focus_window.py",
                                                     {log_path}),
                                         with_display(desktop, server));
    if (desktop.focus_window.pid > 0 && wait_for_text(log_path, "ready 0x", timeout)) {
        std::string log = read_file(log_path);
        // Skips the six characters of "ready " and takes the rest of the line: from "ready
        // 0x400007" at the start of the log, at is 6, the newline is at 14, and the 8 characters
        // between are the id. *window is left alone when the wait fails.
        size_t at = log.find("ready ") + 6;
        *window = log.substr(at, log.find('\n', at) - at);
        return true;
    }
    fprintf(stderr, "the focus window did not show: %s\n",
            read_file(desktop.focus_window.err_path).c_str());
    return false;
}

bool desktop_start_sound_server(Desktop &desktop, double timeout)
{
    // Its own modules only: no default.pa, no hardware, no autospawn, no exit
    // when idle; anonymous clients, as the tests' have no cookie to share.
    desktop.sound_server = program_start(
        {"pulseaudio", "-n", "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=-1",
         "--realtime=no", "--high-priority=no", "--log-target=stderr",
         "-L", "module-null-sink sink_name=desktop rate=44100 channels=2",
         "-L", "module-native-protocol-unix auth-anonymous=1"},
        desktop_env(desktop));
    // A running process does not yet accept clients, so pactl is tried every 0.1 s until it gets
    // an answer. Each try may itself take up to 5 s.
    if (desktop.sound_server.pid > 0 &&
        wait_until([&] { return program_run({"pactl", "info"}, desktop_env(desktop), 5).status == 0; },
                   timeout, 0.1))
        return true;
    fprintf(stderr, "the sound server did not start: %s\n",
            read_file(desktop.sound_server.err_path).c_str());
    return false;
}

ProgramRun desktop_record_sound_server(const Desktop &desktop, const std::string &wav)
{
    // Rate and channels are those of the null sink, so nothing has to be converted. The run is not
    // kept in the Desktop: the caller must end it with desktop_stop_recording, as desktop_stop
    // knows nothing of it.
    return program_start({"parecord", "--device=desktop.monitor", "--format=s16le",
                          "--rate=44100", "--channels=2", "--file-format=wav", wav},
                         desktop_env(desktop));
}

void desktop_stop_recording(ProgramRun &recording)
{
    // The check matters: kill with a pid of -1 would signal every process the user may signal.
    if (recording.pid > 0)
        kill(recording.pid, SIGINT); // which closes the file
    program_wait(recording, 5);
    recording.pid = -1;
}

void desktop_stop(Desktop &desktop)
{
    // The programs that use the bus go before the bus itself. Setting each pid to -1 lets
    // desktop_stop be called again, or after a start that got only part of the way.
    for (ProgramRun *run : {&desktop.tray_host, &desktop.notifications, &desktop.sni_host,
                            &desktop.focus_window, &desktop.sound_server}) {
        if (run->pid > 0)
            program_wait(*run, 0);
        run->pid = -1;
    }
    if (desktop.bus.pid > 0) {
        // A negative pid means the whole process group. Without the check above, a pid of -1 would
        // turn into 1, the init process.
        kill(-desktop.bus.pid, SIGKILL); // the accessibility bus and registry with it
        program_wait(desktop.bus, 5);
    }
    desktop.bus.pid = -1;
}

static std::vector<std::string> drive_args(const std::vector<std::string> &words)
{
    return script_args(TESTS_SOURCE_DIR "/tray_drive.py", words);
}

ProgramResult desktop_drive(const Desktop &desktop, const XServer &server,
                            const std::vector<std::string> &words, double timeout)
{
    return program_run(drive_args(words), with_display(desktop, server), timeout);
}

ProgramRun desktop_drive_start(const Desktop &desktop, const XServer &server,
                               const std::vector<std::string> &words)
{
    return program_start(drive_args(words), with_display(desktop, server));
}

// A line of xwininfo -tree for the embedded icon reads
//   0x400007 "clatterquill: low, gain 0 dB": ("clatterquill" "clatterquill")  24x24+0+0  +1+999
// (its name is the icon's title, its class the program's)
// whose last field is its place on the screen. Under the tests' Xvfb trayer
// gives it a width of one pixel (by hand, the same programs get 24): enough
// to click.
static bool icon_in_tree(const std::string &tree, int *x, int *y)
{
    std::istringstream lines(tree);
    std::string line;
    // The first line that passes wins. Besides the title, instance and class must both match, and
    // the line must be indented by eight spaces or more.
    while (std::getline(lines, line)) {
        // Embedded: deep in the host's tree, not a top-level window.
        if (line.find(" \"clatterquill") == std::string::npos ||
            line.find(": (\"clatterquill\" \"clatterquill\")") == std::string::npos ||
            line.find_first_not_of(' ') < 8)
            continue;
        int width = 0, height = 0;
        // In the example line, last is the space before "+1+999", which gives x 1 and y 999. Two
        // spaces part the last fields, so the search from last - 2 starts inside "24x24+0+0" and
        // finds its beginning. The result is the icon's centre, 13 and 1011; at a width of one
        // pixel, x stays at the left edge. *x and *y count only when true is returned, since a
        // line that fails later may have changed them.
        size_t last = line.rfind(' ');
        if (sscanf(line.c_str() + last + 1, "+%d+%d", x, y) == 2 &&
            sscanf(line.c_str() + line.rfind(' ', last - 2) + 1, "%dx%d", &width, &height) == 2 &&
            width > 0 && height > 0) {
            *x += width / 2;
            *y += height / 2;
            return true;
        }
    }
    return false;
}

bool desktop_find_tray_icon(const XServer &server, int *x, int *y, double timeout)
{
    double deadline = monotonic_seconds() + timeout;
    // The tree is looked at once even with a timeout of 0.
    do {
        if (icon_in_tree(window_tree(server), x, y))
            return true;
        usleep(100000);
    } while (monotonic_seconds() < deadline);
    return false;
}
