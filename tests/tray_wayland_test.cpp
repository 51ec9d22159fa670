// clatterquill-tray in a Wayland session: weston (on a private Xvfb, which
// only weston sees) as the compositor, a session bus of its own with
// tests/sni_host.py as the StatusNotifier host. Without DISPLAY, GTK can
// only be on Wayland; the keys come from the kernel's devices (none on this
// machine: the back end waits for them).
#include "support/desktop.h"
#include "support/fixtures.h"
#include "support/session.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

constexpr ClipTone TONES[] = {{"1e-1", 1000}};

struct Wayland {
    XServer server; // weston's output, nothing else's
    ProgramRun weston{-1, "", ""};
    std::string runtime_dir;
};

static bool wayland_start(Wayland &wayland, const std::string &dir)
{
    wayland.runtime_dir = dir + "/runtime";
    mkdir(wayland.runtime_dir.c_str(), 0700); // libwayland wants it private
    write_text_file(dir + "/weston.ini", "[keyboard]\nrepeat-rate=40\nrepeat-delay=350\n");
    if (!xserver_start(wayland.server))
        return false;
    wayland.weston = program_start({"weston", "--backend=x11-backend.so", "--use-pixman",
                                    "--socket=cq-wayland", "--config=" + dir + "/weston.ini"},
                                   {xserver_display_env(wayland.server),
                                    "XDG_RUNTIME_DIR=" + wayland.runtime_dir});
    return wait_until([&] { return access((wayland.runtime_dir + "/cq-wayland").c_str(), F_OK) == 0; },
                      20);
}

static void wayland_stop(Wayland &wayland)
{
    if (wayland.weston.pid > 0) {
        kill(wayland.weston.pid, SIGTERM);
        program_wait(wayland.weston, 10);
        wayland.weston.pid = -1;
    }
    xserver_stop(wayland.server);
}

struct TrayWayland : testing::Test {
    Session session;
    Desktop desktop;
    Wayland wayland;
    void TearDown() override
    {
        if (session.run.pid > 0)
            program_wait(session.run, 0);
        desktop_stop(desktop);
        wayland_stop(wayland);
        session_cleanup(session);
    }
};

// The program on Wayland: its environment, with no X display at all.
static std::vector<std::string> wayland_env(const TrayWayland &t, const std::string &config)
{
    std::vector<std::string> env = desktop_env(t.desktop);
    env.insert(env.end(), {"ALSOFT_CONF=" + config, "WAYLAND_DISPLAY=cq-wayland",
                           "XDG_RUNTIME_DIR=" + t.wayland.runtime_dir, "XDG_SESSION_TYPE=wayland",
                           "GDK_BACKEND=wayland", "DISPLAY", "CLATTERQUILL_INPUT",
                           "CLATTERQUILL_WAV_DIR"});
    return env;
}

TEST_F(TrayWayland, ShowsItsIconHearsTheKernelsDevicesAndRunsOnce)
{
    if (access("/usr/bin/weston", X_OK) != 0 || access("/usr/bin/dbus-daemon", X_OK) != 0)
        GTEST_SKIP() << "needs weston and dbus-daemon (tools/setup-debian.sh installs them)";
    session_prepare(session, "cq-tray-wayland", TONES, 0.05, false);
    ASSERT_TRUE(wayland_start(wayland, session.dir)) << read_file(wayland.weston.err_path);
    ASSERT_TRUE(desktop_start(desktop, session.dir + "/home"));
    std::string sni_log = session.dir + "/sni.log";
    ASSERT_TRUE(desktop_start_sni_host(desktop, sni_log));
    std::string config = write_openal_config(session.dir, "");
    std::vector<std::string> env = wayland_env(*this, config);

    session.run = program_start({CLATTERQUILL_TRAY_BINARY, "-v", "-p", session.clips}, env);
    ASSERT_TRUE(wait_for_text(sni_log, "registered ", 20))
        << "no StatusNotifier item: GTK did not come up on Wayland\n"
        << read_file(session.run.err_path);
    EXPECT_TRUE(wait_for_text(session.run.err_path, "Seat seat0", 10));
    std::string err = read_file(session.run.err_path);
    EXPECT_NE(err.find("Input from the kernel's devices: WAYLAND_DISPLAY is set"), std::string::npos)
        << err;
    EXPECT_NE(err.find("Key repeat: 350 ms, then every 25 ms, as the compositor says"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Unable to open display"), std::string::npos) << err;

    // The window, on Wayland too, as an assistive technology sees it.
    EXPECT_EQ(desktop_sni(desktop, {"click", "Preferences…"}).status, 0);
    ProgramResult window = desktop_drive(desktop, wayland.server, {"window", "state"});
    EXPECT_EQ(window.status, 0) << window.err << window.out;
    // weston offers no list of windows: full screen cannot be followed, and
    // the window says so; the app list follows the accessibility bus.
    EXPECT_NE(window.out.find("note=This desktop tells programs nothing of full-screen windows"),
              std::string::npos)
        << window.out;

    // weston tells nothing of windows either: the app of the active one
    // comes from the accessibility bus. weston gives a new window the focus.
    std::string shown = session.dir + "/focus.log";
    auto focus_window = [&] {
        return program_start({"/usr/bin/python3", TESTS_SOURCE_DIR "/focus_window.py", shown},
                             env);
    };
    ProgramRun other = focus_window();
    ASSERT_TRUE(wait_for_text(shown, "ready wayland", 20)) << read_file(other.err_path);
    window = desktop_drive(desktop, wayland.server,
                           {"check", "Silent while one of these apps has focus", "on", "select",
                            "Add a running app", "cqfocus"});
    EXPECT_EQ(window.status, 0) << window.err << window.out;
    program_wait(other, 0);
    other = focus_window(); // shown anew, and given the focus
    EXPECT_TRUE(wait_until([&] {
        return read_file(session.run.err_path).find("Silent while an app on the list has focus") !=
               std::string::npos;
    }, 20)) << read_file(session.run.err_path);
    program_wait(other, 0); // closed while it has focus
    EXPECT_TRUE(wait_until([&] {
        return read_file(session.run.err_path).find("Sound again: nothing silences it now") !=
               std::string::npos;
    }, 20)) << read_file(session.run.err_path);

    // A second start reaches the running one and starts no engine.
    ProgramResult second = program_run({CLATTERQUILL_TRAY_BINARY, "-v", "--preferences"}, env, 20);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err.find("Opening OpenAL"), std::string::npos) << second.err;

    ProgramResult clicked = desktop_sni(desktop, {"click", "Quit"});
    EXPECT_EQ(clicked.status, 0) << clicked.err << clicked.out;
    session.result = program_wait(session.run, 15);
    session.run.pid = -1;
    EXPECT_EQ(session.result.status, 0) << session.result.err;
}

// ---- sway, whose list of windows says which is focused and full screen ----

// sway will not run as root: it runs as nobody, headless, without Xwayland,
// in a runtime directory of nobody's that root's programs may reach.
constexpr uid_t NOBODY = 65534;

struct Sway {
    ProgramRun run{-1, "", ""};
    std::string runtime_dir, ipc; // sway's IPC socket, for swaymsg
    std::string socket;           // its Wayland display's, for WAYLAND_DISPLAY
};

static bool sway_start(Sway &sway, const std::string &dir)
{
    sway.runtime_dir = dir + "/sway-runtime";
    mkdir(sway.runtime_dir.c_str(), 0700);
    std::string config = dir + "/sway.config";
    write_text_file(config, "xwayland disable\n");
    if (chown(sway.runtime_dir.c_str(), NOBODY, NOBODY) != 0 || chmod(dir.c_str(), 0755) != 0 ||
        chmod(config.c_str(), 0644) != 0)
        return false;
    sway.run = program_start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              "sway", "-c", config},
                             {"XDG_RUNTIME_DIR=" + sway.runtime_dir, "HOME=" + sway.runtime_dir,
                              "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1",
                              "WLR_RENDERER=pixman", "WAYLAND_DISPLAY", "DISPLAY", "SWAYSOCK"});
    return wait_until(
        [&] {
            for (const auto &entry : std::filesystem::directory_iterator(sway.runtime_dir)) {
                std::string name = entry.path().filename().string();
                if (name.starts_with("sway-ipc."))
                    sway.ipc = entry.path().string();
                else if (name.starts_with("wayland-") && !name.ends_with(".lock"))
                    sway.socket = name;
            }
            return !sway.ipc.empty() && !sway.socket.empty();
        },
        20);
}

static void swaymsg(const Sway &sway, const std::string &command)
{
    ProgramResult result = program_run({"swaymsg", "-s", sway.ipc, command}, {});
    EXPECT_EQ(result.status, 0) << command << ": " << result.err << result.out;
}

struct TraySway : testing::Test {
    Session session;
    Desktop desktop;
    Sway sway;
    ProgramRun other{-1, "", ""};
    void TearDown() override
    {
        for (ProgramRun *run : {&session.run, &other})
            if (run->pid > 0)
                program_wait(*run, 0);
        desktop_stop(desktop);
        if (sway.run.pid > 0) {
            kill(sway.run.pid, SIGTERM);
            program_wait(sway.run, 10);
        }
        session_cleanup(session);
    }
};

TEST_F(TraySway, SilentWhileAFullScreenWindowOrAnAppOfTheListHasFocus)
{
    if (access("/usr/bin/sway", X_OK) != 0 || access("/usr/bin/dbus-daemon", X_OK) != 0)
        GTEST_SKIP() << "needs sway and dbus-daemon (tools/setup-debian.sh installs them)";
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to start sway as another user";
    session_prepare(session, "cq-tray-sway", TONES, 0.05, false);
    ASSERT_TRUE(sway_start(sway, session.dir)) << read_file(sway.run.err_path);
    ASSERT_TRUE(desktop_start(desktop, session.dir + "/home"));
    std::vector<std::string> env = desktop_env(desktop);
    env.insert(env.end(), {"ALSOFT_CONF=" + write_openal_config(session.dir, ""),
                           "WAYLAND_DISPLAY=" + sway.socket, "XDG_RUNTIME_DIR=" + sway.runtime_dir,
                           "XDG_SESSION_TYPE=wayland", "GDK_BACKEND=wayland", "DISPLAY",
                           "CLATTERQUILL_INPUT", "CLATTERQUILL_WAV_DIR"});
    session.run = program_start(
        {CLATTERQUILL_TRAY_BINARY, "-v", "--no-tray", "--preferences", "-p", session.clips}, env);
    auto drive = [&](const std::vector<std::string> &words) {
        std::vector<std::string> args = {"/usr/bin/python3", TESTS_SOURCE_DIR "/tray_drive.py"};
        args.insert(args.end(), words.begin(), words.end());
        ProgramResult result = program_run(args, env, 30);
        EXPECT_EQ(result.status, 0) << result.err << result.out;
        return result.out;
    };
    auto logged = [&](const std::string &start, int count) {
        return wait_until(
            [&] { return count_lines_starting(read_file(session.run.err_path), start) >= count; },
            10);
    };
    drive({"window"});
    std::string shown = session.dir + "/focus.log";
    other = program_start({"/usr/bin/python3", TESTS_SOURCE_DIR "/focus_window.py", shown}, env);
    ASSERT_TRUE(wait_for_text(shown, "ready wayland", 20)) << read_file(other.err_path);
    const char sound_again[] = "Sound again: nothing silences it now";
    const char ours[] = "[title=\"clatterquill preferences\"] focus";

    std::string state = drive({"state", "check", "Silent while a full-screen window has focus", "on"});
    swaymsg(sway, "[app_id=cqfocus] focus");
    swaymsg(sway, "[app_id=cqfocus] fullscreen enable");
    EXPECT_TRUE(logged("Silent while a full-screen window has focus", 1))
        << read_file(session.run.err_path);
    swaymsg(sway, "[app_id=cqfocus] fullscreen disable");
    EXPECT_TRUE(logged(sound_again, 1)) << read_file(session.run.err_path);

    // The app picked from those the accessibility bus knows.
    drive({"check", "Silent while one of these apps has focus", "on", "select",
           "Add a running app", "cqfocus"});
    swaymsg(sway, ours);
    swaymsg(sway, "[app_id=cqfocus] focus");
    EXPECT_TRUE(logged("Silent while an app on the list has focus", 1))
        << read_file(session.run.err_path);
    swaymsg(sway, ours);
    EXPECT_TRUE(logged(sound_again, 2)) << read_file(session.run.err_path);
    std::string after = drive({"state"});
    kill(session.run.pid, SIGTERM);
    session.result = program_wait(session.run, 15);
    session.run.pid = -1;

    // Neither switch is greyed out here, nor is there a word of why.
    EXPECT_EQ(state.find("note=This desktop tells programs nothing"), std::string::npos) << state;
    EXPECT_NE(after.find("Silent apps=cqfocus"), std::string::npos) << after;
    EXPECT_EQ(session.result.status, 0) << session.result.err;
}

// No tray host on Wayland (weston has none): the window stands in for the
// icon, with no GTK critical from an XEmbed icon that cannot be; the quit
// action asked over the bus is answered before the program ends.
TEST_F(TrayWayland, WithoutATrayHostShowsItsWindowAndAnswersAQuit)
{
    if (access("/usr/bin/weston", X_OK) != 0 || access("/usr/bin/dbus-daemon", X_OK) != 0 ||
        access("/usr/bin/gdbus", X_OK) != 0)
        GTEST_SKIP() << "needs weston, dbus-daemon and gdbus (tools/setup-debian.sh installs them)";
    session_prepare(session, "cq-tray-wayland-alone", TONES, 0.05, false);
    ASSERT_TRUE(wayland_start(wayland, session.dir)) << read_file(wayland.weston.err_path);
    ASSERT_TRUE(desktop_start(desktop, session.dir + "/home"));
    std::vector<std::string> env = wayland_env(*this, write_openal_config(session.dir, ""));
    session.run = program_start({CLATTERQUILL_TRAY_BINARY, "-p", session.clips}, env);
    ASSERT_TRUE(wait_for_text(session.run.err_path, "No system tray runs", 20))
        << read_file(session.run.err_path);
    ProgramResult window = desktop_drive(desktop, wayland.server, {"window"});
    EXPECT_EQ(window.status, 0) << window.err << window.out;
    ProgramResult quit = program_run(
        {"gdbus", "call", "--session", "--dest", "org.clatterquill.Tray", "--object-path",
         "/org/clatterquill/Tray", "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}"},
        desktop_env(desktop));
    EXPECT_EQ(quit.status, 0) << quit.err;
    EXPECT_EQ(quit.out, "()\n");
    session.result = program_wait(session.run, 15);
    session.run.pid = -1;
    EXPECT_EQ(session.result.status, 0);
    EXPECT_EQ(session.result.err.find("CRITICAL"), std::string::npos) << session.result.err;
}
