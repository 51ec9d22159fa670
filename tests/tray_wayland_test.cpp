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
    ProgramResult window = desktop_drive(desktop, wayland.server, {"window"});
    EXPECT_EQ(window.status, 0) << window.err << window.out;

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
    // The list of apps cannot work here, and the note on why stands under
    // the switches it concerns, above the password field's, which works.
    std::string state = desktop_drive(desktop, wayland.server, {"state"}).out;
    EXPECT_NE(state.find("Silent apps, usable=off\n"), std::string::npos) << state;
    EXPECT_NE(state.find("Add a running app, usable=off\n"), std::string::npos) << state;
    auto y_of = [&](const std::string &name) {
        return atoi(desktop_drive(desktop, wayland.server, {"y", name}).out.c_str());
    };
    int note = y_of("This session tells programs nothing of other windows (Wayland), so this "
                    "cannot work here.");
    EXPECT_GT(note, y_of("Add a running app"));
    EXPECT_LT(note, y_of("Silent while a password field has focus"));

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
