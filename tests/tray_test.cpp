// clatterquill-tray in a private desktop: Xvfb, a session bus of its own
// (with the accessibility bus it starts), trayer as the XEmbed tray host,
// tests/sni_host.py as the StatusNotifier host, OpenAL Soft's wave writer. The icon and the window are worked as a user of
// assistive technology works them (tests/tray_drive.py, at-spi2), and each
// change is checked in what the render holds.
#include "support/desktop.h"
#include "support/fixtures.h"
#include "support/key_player.h"
#include "support/microphone_server.h"
#include "support/private_root.h"
#include "support/session.h"

#include "frame/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace fs = std::filesystem;

constexpr int KEYCODE_A = 38;           // code 30, 1e
constexpr int KEYCODE_B = 56;           // code 48, 30: never has a clip
constexpr int KEYCODE_SCROLL_LOCK = 78; // the mute key
constexpr double CLIP_SECONDS = 0.05;

// Two installed sets that tell themselves apart by pitch; the fallback clip
// (code 31) sounds for keys without clips when asked.
constexpr ClipTone LOW_SET[] = {{"1e-1", 1000}, {"31-1", 700}};
constexpr ClipTone HIGH_SET[] = {{"1e-1", 1500}, {"31-1", 700}};
constexpr ClipTone HEARD[] = {{"low", 1000}, {"high", 1500}, {"fallback", 700}};

static bool tools_present(std::string *missing)
{
    for (const char *tool : {"/usr/bin/trayer", "/usr/bin/dbus-daemon", "/usr/bin/xwininfo",
                             "/usr/bin/xdotool", "/usr/bin/gdbus"})
        if (access(tool, X_OK) != 0)
            *missing = tool;
    if (access("/usr/lib/python3/dist-packages/pyatspi", R_OK) != 0)
        *missing = "python3-pyatspi";
    return missing->empty();
}

#define REQUIRE_DESKTOP_TOOLS()                                                                \
    do {                                                                                       \
        std::string missing;                                                                   \
        if (!tools_present(&missing))                                                          \
            GTEST_SKIP() << "needs " << missing << " (tools/setup-debian.sh installs it)";      \
    } while (0)

// The tray build in a private desktop, recording, its sound rendered.
struct Tray {
    Desktop desktop;
    Session session;
    std::string config; // the OpenAL configuration
};

static void tray_prepare(Tray &tray, const char *tag)
{
    session_prepare(tray.session, tag, LOW_SET, CLIP_SECONDS, true);
    tray.config = write_openal_config(tray.session.dir, tray.session.wav, "", "sample-type = int16");
    ASSERT_TRUE(desktop_start(tray.desktop, tray.session.dir + "/home"));
}

// Starts clatterquill-tray -v with the options in the private desktop and
// waits until it records.
static bool tray_start(Tray &tray, const std::vector<std::string> &options)
{
    return session_start_verbose(tray.session, CLATTERQUILL_TRAY_BINARY, options, tray.config,
                                 desktop_env(tray.desktop), 20);
}

// The environment of a later start beside the running instance: its
// desktop, its display and its OpenAL configuration.
static std::vector<std::string> later_start_env(const Tray &tray)
{
    std::vector<std::string> env = desktop_env(tray.desktop);
    env.push_back(xserver_display_env(tray.session.server));
    env.push_back("ALSOFT_CONF=" + tray.config);
    return env;
}

static ProgramResult drive(Tray &tray, const std::vector<std::string> &words)
{
    ProgramResult result = desktop_drive(tray.desktop, tray.session.server, words);
    EXPECT_EQ(result.status, 0) << "tray_drive.py failed:\n" << result.err << result.out;
    return result;
}

// Ends the program by its window's Quit button; its exit status.
static int tray_quit(Tray &tray)
{
    desktop_drive(tray.desktop, tray.session.server, {"press", "Quit clatterquill"});
    ProgramResult result = program_wait(tray.session.run, 15);
    tray.session.run.pid = -1;
    tray.session.result = result;
    xserver_stop(tray.session.server);
    return result.status;
}

// What still runs of the session, leaving its files.
static void tray_stop_programs(Tray &tray)
{
    xserver_stop(tray.session.server);
    if (tray.session.run.pid > 0)
        program_wait(tray.session.run, 0);
    tray.session.run.pid = -1;
}

static void tray_cleanup(Tray &tray)
{
    tray_stop_programs(tray);
    desktop_stop(tray.desktop);
    session_cleanup(tray.session);
}

// Every test of a desktop ends what it started, also when an assertion
// ends it early.
struct TrayDesktop : testing::Test {
    Tray tray;
    void TearDown() override { tray_cleanup(tray); }
};
using TrayIcon = TrayDesktop;
using TrayWindow = TrayDesktop;
using TrayInstance = TrayDesktop;
using TraySettings = TrayDesktop;
using TrayDevice = TrayDesktop;
using TrayControlThreads = TrayDesktop;
using TrayQuiet = TrayDesktop;

static void tap(Tray &tray, int keycode)
{
    xserver_hold_key(tray.session.server, keycode, 0.08, 0.25);
}

static std::vector<std::string> heard(const std::vector<Burst> &bursts)
{
    return tones_heard(bursts, HEARD);
}

static double level(const Burst &burst)
{
    return std::max(burst.left_rms, burst.right_rms);
}

static std::string settings_file(const Tray &tray)
{
    return desktop_config_dir(tray.desktop) + "/clatterquill/settings.ini";
}

// The user's own clip root in the private desktop.
static std::string own_root(const Tray &tray)
{
    return tray.desktop.dir + "/data/clatterquill/clips";
}

// ---- The icon and its menu ----

TEST_F(TrayIcon, EmbedsAndItsMenuMutesAsTheMuteKeyDoes)
{
    REQUIRE_DESKTOP_TOOLS();
    tray_prepare(tray, "cq-tray-icon");
    ASSERT_TRUE(xserver_start(tray.session.server));
    ASSERT_TRUE(desktop_start_tray_host(tray.desktop, tray.session.server));
    ASSERT_TRUE(tray_start(tray, {"-p", tray.session.clips}));
    int x = 0, y = 0;
    ASSERT_TRUE(desktop_find_tray_icon(tray.session.server, &x, &y))
        << "no icon embedded in trayer\n" << read_file(tray.session.run.err_path);

    tap(tray, KEYCODE_A); // heard
    std::string display = xserver_display_env(tray.session.server);
    std::string place = std::to_string(x) + " " + std::to_string(y);
    auto open_menu = [&] {
        program_run({"sh", "-c", "xdotool mousemove " + place + " click 1"}, {display});
    };
    open_menu();
    drive(tray, {"menu", "Mute"});
    tap(tray, KEYCODE_A); // silent
    // The double press of the mute key unmutes; the menu's check item follows.
    xserver_tap_key(tray.session.server, KEYCODE_SCROLL_LOCK);
    xserver_tap_key(tray.session.server, KEYCODE_SCROLL_LOCK);
    xserver_sync(tray.session.server);
    usleep(200000); // the engine tells the front end, which updates the menu
    open_menu();
    ProgramResult menu = drive(tray, {"menu-state"});
    EXPECT_NE(menu.out.find("Mute=off"), std::string::npos) << menu.out;
    program_run({"xdotool", "key", "Escape"}, {display});
    tap(tray, KEYCODE_A); // heard again

    session_end(tray.session, 0.3);
    std::vector<Burst> bursts = render_bursts(tray.session.wav);
    EXPECT_EQ(heard(bursts), (std::vector<std::string>{"low", "low"}))
        << tray.session.result.err;
}

// ---- The StatusNotifierItem ----

// What desktops with a StatusNotifier host (KDE, Xfce, GNOME's extension)
// get: the item registered with tests/sni_host.py, read and worked over
// the session bus as their panels do.
struct Sni {
    std::string log; // the watcher's: "registered ITEM", "unregistered ITEM"
};

static bool sni_start(Tray &tray, Sni &sni)
{
    sni.log = tray.session.dir + "/sni.log";
    return desktop_start_sni_host(tray.desktop, sni.log);
}

static ProgramResult sni(Tray &tray, const std::vector<std::string> &words)
{
    ProgramResult result = desktop_sni(tray.desktop, words);
    EXPECT_EQ(result.status, 0) << "sni_host.py failed:\n" << result.err << result.out;
    return result;
}

static bool tray_icon_embedded(const XServer &server, double timeout)
{
    int x = 0, y = 0;
    return desktop_find_tray_icon(server, &x, &y, timeout);
}

static std::string built_icon(const char *name)
{
    return fs::path(CLATTERQUILL_TRAY_BINARY).parent_path().string() +
           "/icons/hicolor/scalable/apps/" + name + ".svg";
}

// The value of NAME= in the item's properties.
static std::string item_property(Tray &tray, const std::string &name)
{
    std::string item = sni(tray, {"item"}).out;
    size_t at = item.find("\n" + name + "=");
    if (at == std::string::npos)
        return "(no " + name + ")";
    at += name.size() + 2;
    return item.substr(at, item.find('\n', at) - at);
}

// Xvfb with trayer, the watcher and the program, the watcher first or
// last (then the XEmbed icon stands in until it comes); returns once the
// watcher holds the program's one item.
static void sni_desktop_start(Tray &tray, Sni &watcher, const char *tag, bool watcher_first)
{
    tray_prepare(tray, tag);
    ASSERT_TRUE(xserver_start(tray.session.server));
    ASSERT_TRUE(desktop_start_tray_host(tray.desktop, tray.session.server));
    if (watcher_first) {
        ASSERT_TRUE(sni_start(tray, watcher));
    }
    ASSERT_TRUE(tray_start(tray, {"-p", tray.session.clips}));
    if (!watcher_first) {
        ASSERT_TRUE(tray_icon_embedded(tray.session.server, 10)) << "no fallback icon in trayer";
        ASSERT_TRUE(sni_start(tray, watcher));
    }
    ASSERT_TRUE(wait_for_text(watcher.log, "registered ", 10)) << read_file(watcher.log);
    EXPECT_EQ(count_lines_starting(sni(tray, {"items"}).out, ":"), 1);
}

TEST_F(TrayIcon, RegistersWithTheWatcherAndItsMenuWorksTheProgram)
{
    REQUIRE_DESKTOP_TOOLS();
    Sni watcher;
    ASSERT_NO_FATAL_FAILURE(sni_desktop_start(tray, watcher, "cq-tray-sni", true));

    // A panel draws the icon from the item's own theme path: the build's.
    EXPECT_EQ(item_property(tray, "Status"), "Active");
    // Panels show the title as the icon's tooltip.
    EXPECT_EQ(item_property(tray, "Title"), "clatterquill: clips of a directory, gain 0 dB");
    EXPECT_EQ(item_property(tray, "IconName"), "clatterquill");
    std::string icon = item_property(tray, "IconFile");
    EXPECT_TRUE(fs::exists(icon) && fs::equivalent(icon, built_icon("clatterquill"))) << icon;
    EXPECT_EQ(sni(tray, {"layout"}).out, "Mute|standard|checkmark|0\n"
                                         "Preferences…|standard||-1\n"
                                         "Quit|standard||-1\n");

    tap(tray, KEYCODE_A); // heard
    sni(tray, {"click", "Mute", "icon", "clatterquill-muted", "toggle", "Mute", "on"});
    icon = item_property(tray, "IconFile");
    EXPECT_TRUE(fs::exists(icon) && fs::equivalent(icon, built_icon("clatterquill-muted"))) << icon;
    tap(tray, KEYCODE_A); // silent
    // The double press of the mute key unmutes; the item follows.
    xserver_tap_key(tray.session.server, KEYCODE_SCROLL_LOCK);
    xserver_tap_key(tray.session.server, KEYCODE_SCROLL_LOCK);
    xserver_sync(tray.session.server);
    sni(tray, {"toggle", "Mute", "off", "icon", "clatterquill"});
    tap(tray, KEYCODE_A); // heard again
    sni(tray, {"middle", "toggle", "Mute", "on", "icon", "clatterquill-muted"});
    tap(tray, KEYCODE_A); // silent
    sni(tray, {"middle", "toggle", "Mute", "off", "icon", "clatterquill"});
    usleep(200000);

    // With a host, nothing falls back to the XEmbed tray.
    EXPECT_FALSE(tray_icon_embedded(tray.session.server, 0));
    sni(tray, {"click", "Preferences…"});
    drive(tray, {"window"});
    sni(tray, {"click", "Quit"});
    ProgramResult result = program_wait(tray.session.run, 15);
    tray.session.run.pid = -1;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(wait_for_text(watcher.log, "unregistered ", 5)) << read_file(watcher.log);
    EXPECT_EQ(heard(render_bursts(tray.session.wav)), (std::vector<std::string>{"low", "low"}))
        << result.err;
}

// A panel that starts after the program (or restarts) gets the item, and
// the XEmbed icon that stood in for it goes.
TEST_F(TrayIcon, RegistersWhenTheWatcherComesLater)
{
    REQUIRE_DESKTOP_TOOLS();
    Sni watcher;
    ASSERT_NO_FATAL_FAILURE(sni_desktop_start(tray, watcher, "cq-tray-sni-later", false));
    EXPECT_EQ(item_property(tray, "IconName"), "clatterquill");
    double deadline = monotonic_seconds() + 5;
    while (tray_icon_embedded(tray.session.server, 0) && monotonic_seconds() < deadline)
        usleep(100000);
    EXPECT_FALSE(tray_icon_embedded(tray.session.server, 0));
}

// The time of the icon's last change that the watcher saw, -1 for none.
static double last_icon_change(const Sni &watcher)
{
    std::string log = read_file(watcher.log);
    size_t at = log.rfind("new-icon ");
    return at == std::string::npos ? -1 : atof(log.c_str() + at + 9);
}

// The mute key's double press: the icon follows at once, and the state is
// saved as the menu's is, so that a restart finds mute as the key left it.
TEST_F(TrayIcon, FollowsTheMuteKeyAtOnceAndARestartKeepsWhatTheKeyLeft)
{
    REQUIRE_DESKTOP_TOOLS();
    Sni watcher;
    ASSERT_NO_FATAL_FAILURE(sni_desktop_start(tray, watcher, "cq-tray-mute-key", true));
    sni(tray, {"click", "Mute", "icon", "clatterquill-muted"});
    for (const char *icon : {"clatterquill", "clatterquill-muted", "clatterquill"}) {
        SCOPED_TRACE(icon);
        xserver_tap_key(tray.session.server, KEYCODE_SCROLL_LOCK);
        double before = last_icon_change(watcher);
        double pressed = monotonic_seconds();
        xserver_tap_key(tray.session.server, KEYCODE_SCROLL_LOCK);
        xserver_sync(tray.session.server);
        ASSERT_TRUE(wait_until([&] { return last_icon_change(watcher) != before; }, 2));
        EXPECT_LT(last_icon_change(watcher) - pressed, 0.1);
        EXPECT_EQ(item_property(tray, "IconName"), icon);
        usleep(1100000); // the next double press is a pair of its own
    }
    sni(tray, {"click", "Quit"});
    EXPECT_EQ(program_wait(tray.session.run, 15).status, 0);
    tray.session.run.pid = -1;
    xserver_stop(tray.session.server);
    EXPECT_NE(read_file(settings_file(tray)).find("mute=false\n"), std::string::npos);
    ASSERT_TRUE(tray_start(tray, {"--preferences", "--no-tray", "-p", tray.session.clips}));
    std::string state = drive(tray, {"state"}).out;
    EXPECT_NE(state.find("Mute=off"), std::string::npos) << state;
}

// ---- The preferences window ----

// What cmake --install would leave: the two sets, alone in the clip root
// (the test process's own, support/private_root.h).
static void install_two_sets(const std::string &dir)
{
    std::string sets = dir + "/sets";
    fs::create_directory(sets);
    write_tone_clips(sets + "/low", LOW_SET, CLIP_SECONDS);
    write_tone_clips(sets + "/high", HIGH_SET, CLIP_SECONDS);
    fs::remove_all(CLIPS_ROOT);
    fs::create_directories(CLIPS_ROOT);
    fs::copy(sets, CLIPS_ROOT, fs::copy_options::recursive);
}

// Taps key A after choosing the headphone filter; how much louder the right
// ear hears it than the left (each choice resets the device, and the writer
// its file).
static double right_over_left(Tray &tray, const char *filter)
{
    drive(tray, {"select", "Headphone filter", filter});
    tap(tray, KEYCODE_A);
    usleep(200000);
    std::vector<Burst> bursts = render_bursts(tray.session.wav);
    return bursts.empty() ? -1 : bursts.back().right_rms / bursts.back().left_rms;
}

TEST_F(TrayWindow, EachControlChangesWhatIsHeard)
{
    REQUIRE_DESKTOP_TOOLS();
    REQUIRE_PRIVATE_CLIP_ROOT();
    tray_prepare(tray, "cq-tray-window");
    // A device that offers the headphone filter.
    tray.config = write_openal_config(tray.session.dir, tray.session.wav, "stereo-mode = headphones",
                                      "sample-type = int16");
    install_two_sets(tray.session.dir);
    ASSERT_TRUE(tray_start(tray, {"--preferences", "--no-tray", "--clips=low"}));

    drive(tray, {"window"});
    tap(tray, KEYCODE_A);
    drive(tray, {"value", "Gain", "-12"}); // dB: a quarter of the level
    tap(tray, KEYCODE_A);
    drive(tray, {"select", "Clip set", "high"});
    tap(tray, KEYCODE_A);
    tap(tray, KEYCODE_B); // no clip: silent
    drive(tray, {"check", "Fallback sound for keys without clips", "on"});
    tap(tray, KEYCODE_B);
    drive(tray, {"check", "Mute", "on"});
    tap(tray, KEYCODE_A);
    drive(tray, {"check", "Mute", "off"});
    usleep(200000);
    // Full level, a quarter of it, the other set, the fallback clip; none
    // while muted.
    std::vector<Burst> bursts = render_bursts(tray.session.wav);
    ASSERT_EQ(heard(bursts), (std::vector<std::string>{"low", "low", "high", "fallback"}));
    EXPECT_NEAR(level(bursts[1]) / level(bursts[0]), 0.25, 0.05);

    // A new device: the writer starts its file afresh, and plays go on there.
    drive(tray, {"select", "Output device", "Wave File Writer"});
    tap(tray, KEYCODE_A);
    usleep(200000);
    EXPECT_EQ(heard(render_bursts(tray.session.wav)), (std::vector<std::string>{"high"}));

    // Panned plainly, a key left of the middle is almost silent on the
    // right; through the filter, both ears hear it.
    double plain = right_over_left(tray, "Off"), filtered = right_over_left(tray, "On");
    EXPECT_GT(plain, 0);
    EXPECT_GT(filtered, 2 * plain);
    std::string state = drive(tray, {"state"}).out;
    EXPECT_NE(state.find("Output device=Wave File Writer"), std::string::npos) << state;
    EXPECT_NE(state.find("Gain=-12"), std::string::npos) << state;
    EXPECT_EQ(tray_quit(tray), 0) << tray.session.result.err;
}

// Neither a StatusNotifier watcher nor an XEmbed tray: a plain start would
// show nothing at all, so the window opens and says how to get an icon.
TEST_F(TrayWindow, OpensWhenNoTrayRuns)
{
    REQUIRE_DESKTOP_TOOLS();
    tray_prepare(tray, "cq-tray-no-host");
    ASSERT_TRUE(tray_start(tray, {"-p", tray.session.clips}));
    std::string state = drive(tray, {"state"}).out;
    EXPECT_NE(state.find("note=No system tray runs in this desktop, so clatterquill has no icon"),
              std::string::npos) << state;
    EXPECT_EQ(tray_quit(tray), 0) << tray.session.result.err;
    EXPECT_NE(tray.session.result.err.find("No system tray runs; showing the preferences window "
                                           "instead of an icon\n"), std::string::npos);
}

// Key A and a mouse press, told apart by pitch.
constexpr ClipTone SWITCH_SET[] = {{"1e-1", 1000}, {"ff-1", 2000}};
constexpr ClipTone SWITCH_HEARD[] = {{"key", 1000}, {"click", 2000}};
constexpr int KEYCODE_F9 = 75; // code 67

static double right_over_left(const Burst &burst)
{
    return burst.right_rms / burst.left_rms;
}

// The window of a tray playing the tones as its clips.
static bool window_with_tones(Tray &tray, const char *tag, std::span<const ClipTone> tones)
{
    tray_prepare(tray, tag);
    std::string clips = tray.session.dir + "/tones";
    write_tone_clips(clips, tones, CLIP_SECONDS);
    if (!tray_start(tray, {"--preferences", "--no-tray", "-p", clips}))
        return false;
    return drive(tray, {"window"}).status == 0;
}

TEST_F(TrayWindow, ItsSwitchesAndSlidersChangeWhatIsHeard)
{
    REQUIRE_DESKTOP_TOOLS();
    ASSERT_TRUE(window_with_tones(tray, "cq-tray-switches", SWITCH_SET));
    // The window away from the pointer, which would work its controls.
    ProgramResult moved = program_run({"xdotool", "search", "--name", "clatterquill preferences",
                                       "windowmove", "--sync", "400", "0", "mousemove", "0", "0"},
                                      {xserver_display_env(tray.session.server)});
    ASSERT_EQ(moved.status, 0) << moved.err;
    auto click = [&](int button) { session_press_button(tray.session.server, button); };

    drive(tray, {"value", "Stereo width", "0"});
    tap(tray, KEYCODE_A);
    drive(tray, {"value", "Stereo width", "100"});
    tap(tray, KEYCODE_A);
    click(1); // heard
    drive(tray, {"check", "Mouse button clicks", "off"});
    click(1);
    click(4); // the wheel: heard
    drive(tray, {"check", "Mouse wheel clicks", "off"});
    click(4);
    click(1);
    // A held key: its repeats reach the engine (logged under -v) until
    // switched off; then only the press and the release.
    auto plays_of_a = [&] {
        return count_lines_starting(read_file(tray.session.run.err_path), "scancode 30/");
    };
    int before = plays_of_a();
    xserver_hold_key(tray.session.server, KEYCODE_A, 1.2, 0.3);
    int repeating = plays_of_a() - before;
    drive(tray, {"check", "Silent while a held key repeats", "on"});
    before = plays_of_a();
    xserver_hold_key(tray.session.server, KEYCODE_A, 1.2, 0.3); // once
    int once = plays_of_a() - before;
    // Another mute key, chosen by pressing it; its double press mutes.
    drive(tray, {"press", "Mute key"});
    usleep(200000);
    xserver_tap_key(tray.session.server, KEYCODE_F9);
    xserver_sync(tray.session.server);
    usleep(200000);
    std::string state = drive(tray, {"state"}).out;
    xserver_tap_key(tray.session.server, KEYCODE_F9);
    xserver_tap_key(tray.session.server, KEYCODE_F9);
    tap(tray, KEYCODE_A); // muted
    usleep(200000);
    std::string muted = drive(tray, {"state"}).out;
    usleep(600000); // the last change is written once it has rested
    EXPECT_EQ(tray_quit(tray), 0) << tray.session.result.err;

    std::vector<Burst> bursts = render_bursts(tray.session.wav);
    std::vector<std::string> tones = tones_heard(bursts, SWITCH_HEARD);
    ASSERT_GE(tones.size(), 6u);
    // Then the holds, whose repeats may run together: keys alone.
    EXPECT_EQ(std::vector<std::string>(tones.begin(), tones.begin() + 4),
              (std::vector<std::string>{"key", "key", "click", "click"}));
    EXPECT_EQ(std::count(tones.begin() + 4, tones.end(), "key"), (long)tones.size() - 4);
    EXPECT_GE(repeating, 10);
    EXPECT_EQ(once, 2);
    // Key A lies left of the middle: at width 0 both ears hear it alike.
    EXPECT_NEAR(right_over_left(bursts[0]), 1, 0.05);
    EXPECT_LT(right_over_left(bursts[1]), 0.5 * right_over_left(bursts[0]));
    EXPECT_NE(state.find("Mute key=F9"), std::string::npos) << state;
    EXPECT_NE(muted.find("Mute=on"), std::string::npos) << muted;
    EXPECT_NE(muted.find("Fallback sound for keys without clips=off"), std::string::npos) << muted;
    std::string saved = read_file(settings_file(tray));
    for (const char *line : {"stereo-width=100\n", "mouse-clicks=false\n", "wheel-clicks=false\n",
                             "no-repeat=true\n", "mute-key=67\n", "mute=true\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line << " in\n" << saved;
}

// The energy of both channels over frames [first, last).
static double energy(const RenderedAudio &audio, size_t first, size_t last)
{
    double sum = 0;
    for (size_t frame = first; frame < last && frame < audio.frames(); frame++)
        for (int channel = 0; channel < audio.channels; channel++)
            sum += (double)audio.samples[frame * audio.channels + channel] *
                   audio.samples[frame * audio.channels + channel];
    return sum;
}

// A burst's energy, with the quiet edges that its peak leaves out.
static double burst_energy(const RenderedAudio &audio, const Burst &burst)
{
    size_t margin = audio.rate / 100;
    return energy(audio, burst.first > margin ? burst.first - margin : 0, burst.last + margin);
}

TEST_F(TrayWindow, TheMouseSoundsAtItsOwnLevelAndPlace)
{
    REQUIRE_DESKTOP_TOOLS();
    ASSERT_TRUE(window_with_tones(tray, "cq-tray-mouse", SWITCH_SET));
    std::string display = xserver_display_env(tray.session.server);
    // The window off the screen (320 pixels wide), where clicks miss it.
    ProgramResult moved = program_run({"xdotool", "search", "--name", "clatterquill preferences",
                                       "windowmove", "--sync", "400", "0", "mousemove", "0", "0"},
                                      {display});
    ASSERT_EQ(moved.status, 0) << moved.err;
    auto click_at = [&](int x) {
        program_run({"xdotool", "mousemove", std::to_string(x), "0", "sleep", "0.1"}, {display});
        session_press_button(tray.session.server, 1);
    };

    // Levels: key and click in the same place, so that only the level parts them.
    constexpr int LEVELS[] = {-40, -12, 0};
    drive(tray, {"value", "Stereo width", "0"});
    for (int db : LEVELS) {
        drive(tray, {"value", "Mouse level", std::to_string(db)});
        tap(tray, KEYCODE_A);
        click_at(0);
    }
    // Places, at the default width.
    drive(tray, {"value", "Stereo width", "50"});
    for (const char *place : {"On the left", "In the centre", "On the right"}) {
        drive(tray, {"select", "Mouse place", place});
        click_at(0);
    }
    drive(tray, {"select", "Mouse place", "Where the pointer is (X11)"});
    click_at(0);
    click_at(319);
    tap(tray, KEYCODE_A); // the key stays where it is
    usleep(600000);       // the last change is written once it has rested
    EXPECT_EQ(tray_quit(tray), 0) << tray.session.result.err;

    RenderedAudio audio = read_rendered_wav(tray.session.wav);
    std::vector<Burst> bursts = find_bursts(audio);
    // The click 40 dB down is below a burst's threshold: it is the energy
    // between the first two keys.
    ASSERT_EQ(tones_heard(bursts, SWITCH_HEARD),
              (std::vector<std::string>{"key", "key", "click", "key", "click", "click", "click",
                                        "click", "click", "click", "key"}));
    size_t margin = audio.rate / 100;
    double key = burst_energy(audio, bursts[0]);
    double quiet = energy(audio, bursts[0].last + margin, bursts[1].first - margin);
    EXPECT_NEAR(10 * log10(quiet / key), -40, 0.5);
    EXPECT_NEAR(10 * log10(burst_energy(audio, bursts[2]) / burst_energy(audio, bursts[1])), -12,
                0.5);
    EXPECT_NEAR(10 * log10(burst_energy(audio, bursts[4]) / burst_energy(audio, bursts[3])), 0,
                0.5);
    // Left, centre, right, then the pointer at the left and the right edge.
    EXPECT_LT(right_over_left(bursts[5]), 0.1);
    EXPECT_NEAR(right_over_left(bursts[6]), 1, 0.05);
    EXPECT_GT(right_over_left(bursts[7]), 10);
    EXPECT_LT(right_over_left(bursts[8]), 0.5);
    EXPECT_GT(right_over_left(bursts[9]), 2);
    EXPECT_LT(right_over_left(bursts[10]), 1); // key A, left of the middle
    std::string saved = read_file(settings_file(tray));
    for (const char *line : {"mouse-gain-db=0\n", "mouse-place=pointer\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line << " in\n" << saved;
}

// The presses of Ctrl, C, Shift, Super, L and A, told apart by pitch.
constexpr ClipTone SHORTCUT_SET[] = {{"1d-1", 500},  {"2e-1", 800},  {"2a-1", 1100},
                                     {"7d-1", 1500}, {"26-1", 2000}, {"1e-1", 2700}};
constexpr ClipTone SHORTCUT_HEARD[] = {{"ctrl", 500},  {"c", 800}, {"shift", 1100},
                                       {"super", 1500}, {"l", 2000}, {"a", 2700}};

TEST_F(TrayWindow, ShortcutsAndChosenKeysAreSilent)
{
    REQUIRE_DESKTOP_TOOLS();
    ASSERT_TRUE(window_with_tones(tray, "cq-tray-shortcuts", SHORTCUT_SET));
    std::string display = xserver_display_env(tray.session.server);
    // Each key apart from the next, so that no two clips run together.
    auto type = [&](const std::vector<std::string> &keys) {
        std::vector<std::string> words = {"xdotool"};
        std::vector<std::string> held;
        for (const std::string &key : keys) {
            words.insert(words.end(), {"keydown", key, "sleep", "0.15"});
            held.insert(held.begin(), key);
        }
        for (const std::string &key : held)
            words.insert(words.end(), {"keyup", key, "sleep", "0.15"});
        ProgramResult typed = program_run(words, {display});
        EXPECT_EQ(typed.status, 0) << typed.err;
    };

    drive(tray, {"check", "Silent for keys pressed with Ctrl, Alt or Super held", "on"});
    // A is added by pressing it, muted, so that the press itself is not heard.
    drive(tray, {"check", "Mute", "on", "press", "Add a silent key"});
    usleep(200000);
    xserver_tap_key(tray.session.server, KEYCODE_A);
    xserver_sync(tray.session.server);
    usleep(200000);
    std::string state = drive(tray, {"check", "Mute", "off", "state"}).out;
    const std::vector<std::string> typed[] = {{"ctrl", "c"}, {"c"}, {"shift", "c"},
                                              {"super", "l"}, {"a"}};
    for (const std::vector<std::string> &keys : typed)
        type(keys);
    drive(tray, {"check", "Silent for keys pressed with Ctrl, Alt or Super held", "off"});
    type({"ctrl", "c"});
    type({"a"});
    usleep(600000); // the last change is written once it has rested
    EXPECT_EQ(tray_quit(tray), 0) << tray.session.result.err;

    EXPECT_NE(state.find("Silent keys=a\n"), std::string::npos) << state;
    // Under X11 no device is told apart, and the window says why.
    EXPECT_NE(state.find("note=X RECORD does not say which keyboard or mouse a key or a click "
                         "came from"),
              std::string::npos)
        << state;
    EXPECT_EQ(tones_heard(render_bursts(tray.session.wav), SHORTCUT_HEARD),
              (std::vector<std::string>{"ctrl", "c", "shift", "c", "super", "ctrl", "c"}));
    std::string saved = read_file(settings_file(tray));
    for (const char *line : {"silent-shortcuts=false\n", "silent-keys=30;\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line << " in\n" << saved;
}

// ---- One instance per session ----

TEST_F(TrayInstance, LaterStartsReachTheRunningOneAndStartNoEngine)
{
    REQUIRE_DESKTOP_TOOLS();
    tray_prepare(tray, "cq-tray-once");
    ASSERT_TRUE(tray_start(tray, {"--no-tray", "-p", tray.session.clips}));
    tap(tray, KEYCODE_A);
    std::vector<std::string> env = later_start_env(tray);

    ProgramResult preferences = program_run({CLATTERQUILL_TRAY_BINARY, "-v", "--preferences"}, env);
    EXPECT_EQ(preferences.status, 0) << preferences.err;
    EXPECT_EQ(preferences.err, "");
    drive(tray, {"window"});
    ProgramResult plain = program_run({CLATTERQUILL_TRAY_BINARY, "-v"}, env);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "clatterquill-tray already runs in this session; "
                         "showing its preferences window\n");

    // A second engine would have opened the wave writer anew, emptying the
    // render of the first press.
    tap(tray, KEYCODE_A);
    EXPECT_TRUE(session_end(tray.session, 0.3));
    EXPECT_EQ(heard(render_bursts(tray.session.wav)), (std::vector<std::string>{"low", "low"}));
}

// A later start with options changes the running instance as its window
// would, and says what it changed; what only a start can take is named.
TEST_F(TrayInstance, ALaterStartsOptionsChangeTheRunningOne)
{
    REQUIRE_DESKTOP_TOOLS();
    REQUIRE_PRIVATE_CLIP_ROOT();
    tray_prepare(tray, "cq-tray-options");
    install_two_sets(tray.session.dir);
    ASSERT_TRUE(tray_start(tray, {"--no-tray", "--clips=low"}));
    tap(tray, KEYCODE_A);
    std::vector<std::string> env = later_start_env(tray);

    ProgramResult later = program_run(
        {CLATTERQUILL_TRAY_BINARY, "--clips=high", "-g", "30", "--repeat-delay=300"}, env);
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(later.out, "clatterquill-tray already runs in this session; changed there: "
                         "gain 30 (-10 dB), clip set \"high\"\n");
    EXPECT_EQ(later.err, "clatterquill-tray already runs in this session; ignored there, as they "
                         "take effect at a start only: --repeat-delay\n");
    tap(tray, KEYCODE_A);
    // Values the running one cannot take are refused there, and change nothing.
    const struct {
        const char *option, *word;
    } refusals[] = {{"-s500", "stereo-width=500"}, {"--clips=nosuch", "clip-set=nosuch"}};
    for (const auto &refusal : refusals) {
        ProgramResult refused = program_run({CLATTERQUILL_TRAY_BINARY, refusal.option}, env);
        EXPECT_EQ(refused.status, 1) << refusal.option;
        EXPECT_EQ(refused.out, "") << refusal.option;
        EXPECT_EQ(refused.err, std::string("clatterquill-tray already runs in this session; it "
                                           "cannot take ") +
                                   refusal.word + "\n");
    }
    tap(tray, KEYCODE_A);
    EXPECT_TRUE(session_end(tray.session, 0.3));
    // One engine all along: the render holds the first press too.
    std::vector<Burst> bursts = render_bursts(tray.session.wav);
    ASSERT_EQ(heard(bursts), (std::vector<std::string>{"low", "high", "high"}));
    EXPECT_NEAR(level(bursts[1]) / level(bursts[0]), 0.3, 0.05);
    std::string saved = read_file(settings_file(tray));
    EXPECT_NE(saved.find("gain=30\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("clip-set=high\n"), std::string::npos) << saved;
}

TEST_F(TrayInstance, WithoutADisplayItEndsAsClatterquillDoes)
{
    for (const char *binary : {CLATTERQUILL_TRAY_BINARY, CLATTERQUILL_BINARY}) {
        ProgramResult result = program_run({binary, "--preferences"}, quiet_program_env());
        if (binary == std::string(CLATTERQUILL_BINARY)) {
            EXPECT_EQ(result.status, 1);
            continue;
        }
        EXPECT_EQ(result.status, 0) << binary;
        EXPECT_EQ(result.err, "Unable to open display\n") << binary;
    }
    ProgramResult tray = program_run({CLATTERQUILL_TRAY_BINARY}, quiet_program_env());
    ProgramResult plain = program_run({CLATTERQUILL_BINARY}, quiet_program_env());
    EXPECT_EQ(tray.status, 0);
    EXPECT_EQ(tray.err, plain.err);
    EXPECT_EQ(tray.err, "Unable to open display\n");
    ProgramResult tray_help = program_run({CLATTERQUILL_TRAY_BINARY, "-h"}, quiet_program_env());
    ProgramResult plain_help = program_run({CLATTERQUILL_BINARY, "-h"}, quiet_program_env());
    std::string expected = plain_help.out;
    expected.replace(expected.find(CLATTERQUILL_BINARY), strlen(CLATTERQUILL_BINARY),
                     CLATTERQUILL_TRAY_BINARY);
    EXPECT_EQ(tray_help.out, expected);
}

// ---- Settings ----

// One start of the window: its state, what it said on standard error.
struct WindowRun {
    std::string state, err;
    int status;
};

static WindowRun window_run(Tray &tray, const std::vector<std::string> &options,
                            const std::vector<std::string> &changes)
{
    std::vector<std::string> args = {"--preferences", "--no-tray", "-p", tray.session.clips};
    args.insert(args.end(), options.begin(), options.end());
    WindowRun run{"", "", -1};
    if (!tray_start(tray, args))
        return run;
    if (!changes.empty())
        drive(tray, changes);
    run.state = drive(tray, {"state"}).out;
    usleep(600000); // the last change is written once it has rested
    run.status = tray_quit(tray);
    run.err = tray.session.result.err;
    return run;
}

TEST_F(TraySettings, AreSavedRestoredAndYieldToTheCommandLine)
{
    REQUIRE_DESKTOP_TOOLS();
    tray_prepare(tray, "cq-tray-settings");

    WindowRun first = window_run(tray, {}, {"value", "Gain", "-10", "select", "Headphone filter",
                                            "Off", "check", "Mute", "on"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.err.find("No saved settings in " + settings_file(tray) +
                             " yet; using the defaults\n"), std::string::npos) << first.err;
    EXPECT_NE(first.state.find("Gain=-10"), std::string::npos) << first.state;
    std::string saved = read_file(settings_file(tray));
    EXPECT_NE(saved.find("gain=32\n"), std::string::npos) << saved; // -10 dB
    EXPECT_NE(saved.find("headphone-filter=off\n"), std::string::npos) << saved;

    WindowRun again = window_run(tray, {}, {});
    EXPECT_NE(again.state.find("Gain=-10"), std::string::npos) << again.state;
    EXPECT_NE(again.state.find("Headphone filter=Off"), std::string::npos) << again.state;
    EXPECT_NE(again.state.find("Mute=on"), std::string::npos) << again.state;
    EXPECT_EQ(again.err.find(" settings in "), std::string::npos) << again.err;

    // For this run only: the file keeps what the window chose.
    WindowRun given = window_run(tray, {"-g", "70", "--hrtf=on"}, {});
    EXPECT_NE(given.state.find("Gain=-3"), std::string::npos) << given.state; // 70 %
    EXPECT_NE(given.state.find("Headphone filter=On"), std::string::npos) << given.state;
    EXPECT_NE(given.state.find("Mute=on"), std::string::npos) << given.state;
    EXPECT_EQ(read_file(settings_file(tray)), saved);
}

// The slider's decibels come back as they were, not as the whole percent
// they round to (-38 dB is 1 %, as -40 dB is); a file of an older version,
// with the percent alone, still reads.
TEST_F(TraySettings, TheGainKeepsItsDecibelsAndAnOlderFilesPercentStillReads)
{
    REQUIRE_DESKTOP_TOOLS();
    tray_prepare(tray, "cq-tray-gain-db");
    fs::create_directories(desktop_config_dir(tray.desktop) + "/clatterquill");
    write_text_file(settings_file(tray), "[clatterquill]\ngain=50\n");
    WindowRun older = window_run(tray, {}, {"value", "Gain", "-38"});
    EXPECT_EQ(older.status, 0) << older.err;
    EXPECT_NE(older.state.find("Gain=-38"), std::string::npos) << older.state;
    std::string saved = read_file(settings_file(tray));
    EXPECT_NE(saved.find("gain=1\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("gain-db=-38.00\n"), std::string::npos) << saved;

    WindowRun again = window_run(tray, {}, {});
    EXPECT_NE(again.state.find("Gain=-38"), std::string::npos) << again.state;
    write_text_file(settings_file(tray), "[clatterquill]\ngain=50\n");
    WindowRun percent = window_run(tray, {}, {});
    EXPECT_NE(percent.state.find("Gain=-6"), std::string::npos) << percent.state;
}

TEST_F(TraySettings, ADamagedFileGivesTheDefaultsAndIsKeptAside)
{
    REQUIRE_DESKTOP_TOOLS();
    tray_prepare(tray, "cq-tray-damaged");
    struct Damage {
        const char *text, *said;
    };
    const Damage damages[] = {
        {"[clatterquill]\ngain=loud\n", "are damaged (gain is not a number from 0 to 100)"},
        {"[clatterquill]\nheadphone-filter=maybe\n", "are damaged (headphone-filter is not"},
        {"[clatterquill]\ngain-db=-300\n",
         "are damaged (gain-db is not a number of decibels from -100 to 0)"},
        {"\xff\xfe not a key file\n", "Cannot read the settings in"},
    };
    fs::create_directories(desktop_config_dir(tray.desktop) + "/clatterquill");
    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.said);
        write_text_file(settings_file(tray), damage.text);
        WindowRun run = window_run(tray, {}, {"check", "Fallback sound for keys without clips", "on"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(damage.said), std::string::npos) << run.err;
        EXPECT_NE(run.state.find("Gain=0"), std::string::npos) << run.state;
        EXPECT_NE(run.state.find("Headphone filter=Automatic"), std::string::npos) << run.state;
        EXPECT_EQ(read_file(settings_file(tray) + ".damaged"), damage.text);
        EXPECT_EQ(read_file(settings_file(tray)), "[clatterquill]\nfallback-sound=true\n");
    }
}

// Files that no window wrote: the start neither blocks nor prints what the
// file holds as it is, and the defaults play.
TEST_F(TraySettings, HostileFilesNeitherBlockTheStartNorReachTheTerminalRaw)
{
    REQUIRE_DESKTOP_TOOLS();
    tray_prepare(tray, "cq-tray-hostile");
    struct Hostile {
        const char *name;
        std::string text; // empty: a FIFO
        std::string said;
    };
    std::string settings = settings_file(tray);
    const Hostile hostiles[] = {
        {"fifo", "", "Cannot read the settings in " + settings + " (not a regular file)"},
        {"huge", "[clatterquill]\n" + std::string(100000, '#') + "\n",
         "Cannot read the settings in " + settings + " (larger than 64 KiB)"},
        {"escapes in a device name", "[clatterquill]\ndevice=evil\\n\x1b]0;owned\x07\x1b[31m\n",
         "The saved output device \"evil\\n\\x1b]0;owned\\x07\\x1b[31m\" is not there"},
        {"long device name", "[clatterquill]\ndevice=" + std::string(5000, 'x') + "\n",
         "The saved output device \"" + std::string(120, 'x') + "…\" is not there"},
        {"long line", "[clatterquill]\n\x1b[2J" + std::string(5000, 'y') + "\n",
         "\\x1b[2J" + std::string(50, 'y')},
    };
    fs::create_directories(desktop_config_dir(tray.desktop) + "/clatterquill");
    for (const Hostile &hostile : hostiles) {
        SCOPED_TRACE(hostile.name);
        fs::remove(settings);
        if (hostile.text.empty())
            ASSERT_EQ(mkfifo(settings.c_str(), 0600), 0);
        else
            write_text_file(settings, hostile.text);
        WindowRun run = window_run(tray, {}, {});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(hostile.said), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
        EXPECT_LT(run.err.size(), 4000u);
        EXPECT_NE(run.state.find("Gain=0"), std::string::npos) << run.state;
    }
}

// A saved set that is removed, or a name that no set has: the default set
// plays, with one line and a note in the window; the file keeps the name.
TEST_F(TraySettings, AMissingSavedSetGivesWayToTheDefaultSet)
{
    REQUIRE_DESKTOP_TOOLS();
    REQUIRE_PRIVATE_CLIP_ROOT();
    tray_prepare(tray, "cq-tray-missing-set");
    fs::remove_all(CLIPS_ROOT);
    fs::create_directories(CLIPS_ROOT);
    write_tone_clips(DEFAULT_CLIP_DIR, LOW_SET, CLIP_SECONDS);
    write_tone_clips(std::string(CLIPS_ROOT) + "/high", HIGH_SET, CLIP_SECONDS);
    fs::create_directories(desktop_config_dir(tray.desktop) + "/clatterquill");
    for (const char *name : {"gone", "..", "."}) {
        SCOPED_TRACE(name);
        std::string saved = std::string("[clatterquill]\nclip-set=") + name + "\n";
        write_text_file(settings_file(tray), saved);
        ASSERT_TRUE(tray_start(tray, {"--preferences", "--no-tray"}));
        std::string state = drive(tray, {"state"}).out;
        tap(tray, KEYCODE_A);
        EXPECT_EQ(tray_quit(tray), 0);
        std::string err = tray.session.result.err;
        EXPECT_EQ(count_lines_starting(err, std::string("The saved clip set \"") + name +
                                                "\" is not installed; using the default set"),
                  1) << err;
        EXPECT_NE(state.find(std::string("note=The clip set \"") + name +
                             "\" chosen before is not installed any more; playing the default set."),
                  std::string::npos) << state;
        EXPECT_NE(state.find("Clip set=clatterquill"), std::string::npos) << state;
        EXPECT_EQ(heard(render_bursts(tray.session.wav)), (std::vector<std::string>{"low"}));
        EXPECT_EQ(read_file(settings_file(tray)), saved);
    }
}

// The user's own sets ($XDG_DATA_HOME/clatterquill/clips) in the chooser
// beside the installed ones, one of the same name in its place: chosen,
// heard, saved by name and chosen again at the next start.
TEST_F(TraySettings, TheUsersOwnSetsAreChosenHeardAndRestored)
{
    REQUIRE_DESKTOP_TOOLS();
    REQUIRE_PRIVATE_CLIP_ROOT();
    tray_prepare(tray, "cq-tray-own-sets");
    install_two_sets(tray.session.dir);
    std::string root = own_root(tray);
    fs::create_directories(root);
    constexpr ClipTone MINE[] = {{"1e-1", 1200}};
    constexpr ClipTone OWN_HIGH[] = {{"1e-1", 1800}};
    write_tone_clips(root + "/mine", MINE, CLIP_SECONDS);
    write_tone_clips(root + "/high", OWN_HIGH, CLIP_SECONDS); // in the installed one's place
    constexpr ClipTone OWN_HEARD[] = {{"low", 1000}, {"mine", 1200}, {"own high", 1800}};

    ASSERT_TRUE(tray_start(tray, {"--preferences", "--no-tray", "--clips=low"}));
    drive(tray, {"window"});
    tap(tray, KEYCODE_A);
    drive(tray, {"select", "Clip set", "mine"});
    tap(tray, KEYCODE_A);
    drive(tray, {"select", "Clip set", "high"});
    tap(tray, KEYCODE_A);
    drive(tray, {"select", "Clip set", "mine"});
    usleep(600000); // the last change is written once it has rested
    EXPECT_EQ(tones_heard(render_bursts(tray.session.wav), OWN_HEARD),
              (std::vector<std::string>{"low", "mine", "own high"}));
    EXPECT_NE(read_file(settings_file(tray)).find("clip-set=mine\n"), std::string::npos);
    EXPECT_EQ(tray_quit(tray), 0) << tray.session.result.err;

    ASSERT_TRUE(tray_start(tray, {"--preferences", "--no-tray"}));
    std::string state = drive(tray, {"state"}).out;
    EXPECT_NE(state.find("Clip set=mine\n"), std::string::npos) << state;
    tap(tray, KEYCODE_A);
    // A later start names one of the user's sets: the running one takes it.
    std::vector<std::string> env = later_start_env(tray);
    ProgramResult later = program_run({CLATTERQUILL_TRAY_BINARY, "--clips=high"}, env);
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(later.out, "clatterquill-tray already runs in this session; changed there: "
                         "clip set \"high\"\n")
        << later.err;
    tap(tray, KEYCODE_A);
    EXPECT_EQ(tray_quit(tray), 0) << tray.session.result.err;
    EXPECT_EQ(tones_heard(render_bursts(tray.session.wav), OWN_HEARD),
              (std::vector<std::string>{"mine", "own high"}));

    // A directory of no set, given on the command line, wins over the saved set.
    constexpr ClipTone PATH[] = {{"1e-1", 1500}};
    constexpr ClipTone PATH_HEARD[] = {{"path", 1500}, {"own high", 1800}};
    std::string path = tray.session.dir + "/path";
    write_tone_clips(path, PATH, CLIP_SECONDS);
    ASSERT_TRUE(tray_start(tray, {"--preferences", "--no-tray", "-p", path}));
    tap(tray, KEYCODE_A);
    EXPECT_EQ(tray_quit(tray), 0) << tray.session.result.err;
    EXPECT_EQ(tones_heard(render_bursts(tray.session.wav), PATH_HEARD),
              (std::vector<std::string>{"path"}));
}

// ---- The user's own sets: Add pack and Remove ----

using TrayLibrary = TrayDesktop;

constexpr ClipTone LIBRARY_HEARD[] = {{"low", 1000}, {"high", 1500}, {"folder pack", 1300},
                                      {"zipped pack", 2200}, {"own high", 1800}};

// A pack of one key (A) in a folder: its sound and its config.json.
static void write_pack(const std::string &dir, const std::string &name, double hz)
{
    fs::create_directories(dir);
    write_sound(dir + "/sound.wav", tone(hz, 0.3));
    write_text_file(dir + "/config.json",
                    R"({"name": ")" + name + R"(", "key_define_type": "single", )"
                    R"("sound": "sound.wav", "defines": {"30": [0, 250]}})");
}

// The folder's files into a .zip, and entries of its own (name, bytes).
static void zip_pack(const std::string &folder, const std::string &zip_path,
                     const std::vector<std::pair<std::string, std::string>> &extra = {})
{
    int error = 0;
    zip_t *archive = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr) << zip_path;
    for (const auto &entry : fs::directory_iterator(folder)) {
        zip_source_t *source = zip_source_file(archive, entry.path().c_str(), 0, -1);
        ASSERT_GE(zip_file_add(archive, entry.path().filename().c_str(), source, 0), 0);
    }
    for (const auto &[name, bytes] : extra) {
        char *copy = (char *)malloc(bytes.size() + 1);
        memcpy(copy, bytes.data(), bytes.size());
        zip_source_t *source = zip_source_buffer(archive, copy, bytes.size(), 1);
        ASSERT_GE(zip_file_add(archive, name.c_str(), source, 0), 0) << name;
    }
    ASSERT_EQ(zip_close(archive), 0) << zip_path;
}

// One of the application's actions, over the session bus; parameter is
// "[]" for none or "[<'TEXT'>]".
static ProgramResult activate(Tray &tray, const std::string &action, const std::string &parameter)
{
    return program_run(
        {"gdbus", "call", "--session", "--dest", "org.clatterquill.Tray", "--object-path",
         "/org/clatterquill/Tray", "--method", "org.gtk.Actions.Activate", action, parameter,
         "{}"},
        desktop_env(tray.desktop));
}

// What the window's chooser starts once a pack is picked, through the
// application's add-pack action: the native chooser itself is not driven.
static void add_pack(Tray &tray, const std::string &pack)
{
    ProgramResult result = activate(tray, "add-pack", "[<'" + pack + "'>]");
    EXPECT_EQ(result.status, 0) << result.err;
}

// The window's state once it notes what became of the pack.
static std::string state_once_noted(Tray &tray, const std::string &note)
{
    std::string state;
    wait_until([&] {
        state = drive(tray, {"state"}).out;
        return state.find("note=" + note + "\n") != std::string::npos;
    }, 20);
    EXPECT_NE(state.find("note=" + note + "\n"), std::string::npos) << state;
    return state;
}

static std::string clip_set_items(Tray &tray)
{
    return drive(tray, {"items", "Clip set"}).out;
}

TEST_F(TrayLibrary, AddsAPackFolderAndAZipThatAreChosenHeardSavedAndRestored)
{
    REQUIRE_DESKTOP_TOOLS();
    REQUIRE_PRIVATE_CLIP_ROOT();
    tray_prepare(tray, "cq-tray-add-pack");
    install_two_sets(tray.session.dir);
    write_text_file(std::string(CLIPS_ROOT) + "/high/about.ini",
                    "[Clip set]\nName=High tones\nDescription=Tones an octave up.\n");
    std::string packs = tray.session.dir + "/packs";
    write_pack(packs + "/blue", "Blue Folder Pack", 1300);
    write_pack(packs + "/zipped", "Zipped pack", 2200);
    zip_pack(packs + "/zipped", packs + "/zipped.zip");
    ASSERT_TRUE(tray_start(tray, {"--preferences", "--no-tray", "--clips=low"}));
    // No sets of the user's yet: no headings either.
    EXPECT_EQ(clip_set_items(tray), "High tones\nlow\n");
    tap(tray, KEYCODE_A);

    add_pack(tray, packs + "/blue");
    std::string state = state_once_noted(tray, "Added \u201cBlue Folder Pack\u201d to your own sets.");
    EXPECT_NE(state.find("Clip set=Blue Folder Pack\n"), std::string::npos) << state;
    EXPECT_NE(state.find("Remove=on\n"), std::string::npos) << state;
    tap(tray, KEYCODE_A);
    add_pack(tray, packs + "/zipped.zip");
    state = state_once_noted(tray, "Added \u201cZipped pack\u201d to your own sets.");
    EXPECT_NE(state.find("Clip set=Zipped pack\n"), std::string::npos) << state;
    tap(tray, KEYCODE_A);
    EXPECT_EQ(clip_set_items(tray), "heading: Your own sets\nBlue Folder Pack\nZipped pack\n"
                                    "heading: Installed sets\nHigh tones\nlow\n");
    drive(tray, {"select", "Clip set", "High tones"});
    state = drive(tray, {"state"}).out;
    EXPECT_NE(state.find("Remove=off\n"), std::string::npos) << state;
    EXPECT_NE(state.find("Clip set, about it=Tones an octave up.\n"), std::string::npos) << state;
    drive(tray, {"select", "Clip set", "Zipped pack"});
    state = drive(tray, {"state"}).out;
    EXPECT_EQ(state.find("Clip set, about it="), std::string::npos) << state;
    usleep(600000); // the last change is written once it has rested
    EXPECT_NE(read_file(settings_file(tray)).find("clip-set=zipped-pack\n"), std::string::npos)
        << read_file(settings_file(tray));
    EXPECT_TRUE(fs::is_directory(own_root(tray) + "/blue-folder-pack"));
    EXPECT_EQ(tray_quit(tray), 0) << tray.session.result.err;
    EXPECT_EQ(tones_heard(render_bursts(tray.session.wav), LIBRARY_HEARD),
              (std::vector<std::string>{"low", "folder pack", "zipped pack"}))
        << tray.session.result.err;

    ASSERT_TRUE(tray_start(tray, {"--preferences", "--no-tray"}));
    state = drive(tray, {"state"}).out;
    EXPECT_NE(state.find("Clip set=Zipped pack\n"), std::string::npos) << state;
    tap(tray, KEYCODE_A);
    EXPECT_EQ(tray_quit(tray), 0) << tray.session.result.err;
    EXPECT_EQ(tones_heard(render_bursts(tray.session.wav), LIBRARY_HEARD),
              (std::vector<std::string>{"zipped pack"}));
}

// The folder the chooser of a pack's folder shows, opened from the window.
static std::string chooser_folder(Tray &tray)
{
    return drive(tray, {"click", "toggle button", "Add pack…", "click", "menu item",
                        "From its folder…", "chooser-folder"})
        .out;
}

// The folder chooser opens in the home folder, then where the last pack
// was; a folder with no config.json stands for the pack above it, as a
// chooser's completion of a typed path into a pack's only subfolder gives.
TEST_F(TrayLibrary, TheFolderChooserOpensWhereTheLastPackWasAndAPacksSubfolderIsThePack)
{
    REQUIRE_DESKTOP_TOOLS();
    tray_prepare(tray, "cq-tray-pack-folder");
    std::string packs = tray.session.dir + "/packs";
    write_pack(packs + "/holy", "Holy", 1300);
    fs::create_directories(packs + "/holy/release");
    ASSERT_TRUE(tray_start(tray, {"--preferences", "--no-tray", "-p", tray.session.clips}));
    EXPECT_EQ(chooser_folder(tray), fs::path(tray.desktop.dir).filename().string() + "\n");

    add_pack(tray, packs + "/holy/release");
    std::string state = state_once_noted(
        tray, "Added \u201cHoly\u201d to your own sets. The folder chosen, \u201crelease\u201d, holds "
              "no config.json: the pack is the one above it, \u201c" + packs + "/holy\u201d.");
    EXPECT_NE(state.find("Clip set=Holy\n"), std::string::npos) << state;
    EXPECT_EQ(chooser_folder(tray), "packs\n");
    EXPECT_EQ(tray_quit(tray), 0);
}

// The sets are read once and kept; one installed in the clip root while
// the program runs is listed once the window shows again.
TEST_F(TrayLibrary, ASetInstalledWhileItRunsIsListedWhenTheWindowShowsAgain)
{
    REQUIRE_DESKTOP_TOOLS();
    REQUIRE_PRIVATE_CLIP_ROOT();
    tray_prepare(tray, "cq-tray-late-set");
    install_two_sets(tray.session.dir);
    ASSERT_TRUE(tray_start(tray, {"--preferences", "--no-tray", "--clips=low"}));
    EXPECT_EQ(clip_set_items(tray), "high\nlow\n");
    constexpr ClipTone LATE[] = {{"1e-1", 1500}};
    write_tone_clips(std::string(CLIPS_ROOT) + "/late", LATE, CLIP_SECONDS);
    // The root's change reaches the program as an event of its own, which
    // may come after a later start's request: that start is made again.
    std::vector<std::string> env = later_start_env(tray);
    std::string items;
    for (int tries = 0; tries < 50 && items != "high\nlate\nlow\n"; tries++) {
        program_run({CLATTERQUILL_TRAY_BINARY, "--preferences"}, env);
        items = clip_set_items(tray);
    }
    EXPECT_EQ(items, "high\nlate\nlow\n");
    EXPECT_EQ(tray_quit(tray), 0) << tray.session.result.err;
}

// A pack that the importer refuses: its one line in the window, and
// nothing under the user's root (not even the root, which the import made).
TEST_F(TrayLibrary, AHostilePackShowsItsErrorAndWritesNothing)
{
    REQUIRE_DESKTOP_TOOLS();
    tray_prepare(tray, "cq-tray-bad-pack");
    std::string packs = tray.session.dir + "/packs";
    write_pack(packs + "/escaping", "Escaping", 1300);
    zip_pack(packs + "/escaping", packs + "/escaping.zip", {{"../evil.wav", "x"}});
    write_text_file(packs + "/broken.zip", "PK but no archive");
    fs::create_directories(packs + "/silent");
    write_text_file(packs + "/silent/config.json",
                    R"({"key_define_type": "single", "sound": "gone.wav", "defines": {"30": [0, 9]}})");
    // A pack of mouse clicks alone, which would leave every key silent.
    fs::create_directories(packs + "/mouse");
    write_sound(packs + "/mouse/m.wav", tone(1300, 0.2));
    write_text_file(packs + "/mouse/config.json",
                    R"({"audio_file": "m.wav", "config_version": "2", "definition_method": "single",
                        "definitions": {"MouseLeft": {"timing": [[0, 40]]},
                                        "MouseRight": {"timing": [[40, 80]]}}})");
    struct Bad {
        std::string pack, said;
    };
    const Bad bads[] = {
        {packs + "/mouse",
         packs + "/mouse/config.json: a mouse-only pack (it gives the mouse buttons' sound and no "
                 "key's): a clip set of it would leave every key silent."},
        {packs + "/escaping.zip",
         packs + "/escaping.zip: archive entry \"../evil.wav\" leaves the pack."},
        {packs + "/broken.zip",
         packs + "/broken.zip: not a readable ZIP archive (Not a zip archive)."},
        {packs + "/silent", packs + "/silent/gone.wav: sound: No such file or directory."},
        {"packs/escaping", "packs/escaping: give the pack's whole path, from /."},
    };
    ASSERT_TRUE(tray_start(tray, {"--preferences", "--no-tray", "-p", tray.session.clips}));
    for (const Bad &bad : bads) {
        SCOPED_TRACE(bad.pack);
        add_pack(tray, bad.pack);
        std::string state = state_once_noted(tray, "The pack was not added: " + bad.said);
        EXPECT_FALSE(fs::exists(own_root(tray))) << own_root(tray);
        EXPECT_EQ(state.find("Remove=on"), std::string::npos) << state;
    }
    EXPECT_FALSE(fs::exists(packs + "/../evil.wav"));
    tap(tray, KEYCODE_A); // the set it played plays on
    EXPECT_EQ(tray_quit(tray), 0) << tray.session.result.err;
    EXPECT_EQ(heard(render_bursts(tray.session.wav)), (std::vector<std::string>{"low"}));
}

// Remove asks first; Cancel keeps the set, Remove removes it, and what
// plays next is the installed set it shadowed, else the default set.
TEST_F(TrayLibrary, RemoveAsksThenRemovesAndPlaysTheSetBeneathOrTheDefault)
{
    REQUIRE_DESKTOP_TOOLS();
    REQUIRE_PRIVATE_CLIP_ROOT();
    tray_prepare(tray, "cq-tray-remove");
    install_two_sets(tray.session.dir);
    write_tone_clips(DEFAULT_CLIP_DIR, LOW_SET, CLIP_SECONDS);
    constexpr ClipTone OWN_HIGH[] = {{"1e-1", 1800}};
    fs::create_directories(own_root(tray));
    for (const char *name : {"high", "mine", "mine-2"}) {
        write_tone_clips(own_root(tray) + "/" + name, OWN_HIGH, CLIP_SECONDS);
        bool mine = name != std::string("high");
        write_text_file(own_root(tray) + "/" + name + "/about.ini",
                        std::string("[Clip set]\nName=") + (mine ? "Blue switches" : "My high") + "\n");
    }
    ASSERT_TRUE(tray_start(tray, {"--preferences", "--no-tray", "--clips=mine"}));
    // The user's high in the installed one's place; namesakes apart.
    EXPECT_EQ(clip_set_items(tray), "heading: Your own sets\nBlue switches (mine)\n"
                                    "Blue switches (mine-2)\nMy high\n"
                                    "heading: Installed sets\nclatterquill\nlow\n");
    drive(tray, {"press", "Remove"});
    ProgramResult asked = drive(tray, {"answer", "Cancel"});
    EXPECT_NE(asked.out.find("Remove the clip set \u201cBlue switches (mine)\u201d?\n"),
              std::string::npos) << asked.out;
    EXPECT_TRUE(fs::is_directory(own_root(tray) + "/mine"));
    drive(tray, {"press", "Remove", "answer", "Remove"});
    std::string state = state_once_noted(tray, "Removed \u201cBlue switches (mine)\u201d.");
    EXPECT_FALSE(fs::exists(own_root(tray) + "/mine"));
    EXPECT_NE(state.find("Clip set=clatterquill\n"), std::string::npos) << state;
    EXPECT_NE(state.find("Remove=off\n"), std::string::npos) << state;
    tap(tray, KEYCODE_A); // the default set

    drive(tray, {"select", "Clip set", "My high"});
    tap(tray, KEYCODE_A);
    drive(tray, {"press", "Remove", "answer", "Remove"});
    state = state_once_noted(tray, "Removed \u201cMy high\u201d.");
    EXPECT_NE(state.find("Clip set=high\n"), std::string::npos) << state;
    tap(tray, KEYCODE_A); // the installed high, no longer shadowed
    EXPECT_EQ(clip_set_items(tray), "heading: Your own sets\nBlue switches\n"
                                    "heading: Installed sets\nclatterquill\nhigh\nlow\n");
    usleep(600000);
    EXPECT_NE(read_file(settings_file(tray)).find("clip-set=high\n"), std::string::npos);
    EXPECT_EQ(tray_quit(tray), 0) << tray.session.result.err;
    EXPECT_EQ(tones_heard(render_bursts(tray.session.wav), LIBRARY_HEARD),
              (std::vector<std::string>{"low", "own high", "high"}));
    EXPECT_TRUE(fs::is_directory(std::string(CLIPS_ROOT) + "/high"));
}

// Whatever a set's about file calls it, the chooser shows one line of
// valid text of at most 48 characters.
TEST_F(TrayLibrary, ASetsOwnNameIsShownOnOneLineAndCutToFit)
{
    REQUIRE_DESKTOP_TOOLS();
    REQUIRE_PRIVATE_CLIP_ROOT();
    tray_prepare(tray, "cq-tray-long-name");
    install_two_sets(tray.session.dir);
    write_text_file(std::string(CLIPS_ROOT) + "/high/about.ini",
                    "[Clip set]\nName=" + std::string(300, 'W') + "\n");
    write_text_file(std::string(CLIPS_ROOT) + "/low/about.ini",
                    "[Clip set]\nName=Two\\nlines\x1b[31m \xff\n");
    ASSERT_TRUE(tray_start(tray, {"--preferences", "--no-tray", "--clips=low"}));
    EXPECT_EQ(clip_set_items(tray), "Two lines [31m \ufffd\n" + std::string(47, 'W') + "\u2026\n");
    EXPECT_EQ(tray_quit(tray), 0) << tray.session.result.err;
}

// A set of the user's own with a clip and, when name is given, the name it
// gives itself.
static void write_own_set(Tray &tray, const std::string &dir, const std::string &name)
{
    fs::create_directories(own_root(tray));
    write_tone_clips(own_root(tray) + "/" + dir, LOW_SET, CLIP_SECONDS);
    if (!name.empty())
        write_text_file(own_root(tray) + "/" + dir + "/about.ini", "[Clip set]\nName=" + name + "\n");
}

static int window_width(Tray &tray)
{
    return atoi(drive(tray, {"width"}).out.c_str());
}

// The window is as wide whatever the sets' names and the notes it shows:
// namesakes told apart by long directory names, a long name, a note that
// quotes a long path.
TEST_F(TrayLibrary, TheWindowKeepsItsWidthWhateverTheNamesAndNotes)
{
    REQUIRE_DESKTOP_TOOLS();
    tray_prepare(tray, "cq-tray-width");
    write_own_set(tray, "plain", "");
    ASSERT_TRUE(tray_start(tray, {"--preferences", "--no-tray", "-p", tray.session.clips}));
    int plain = window_width(tray);
    EXPECT_GT(plain, 0);
    EXPECT_EQ(tray_quit(tray), 0);

    write_own_set(tray, std::string(200, 'd') + "1", "Same");
    write_own_set(tray, std::string(200, 'd') + "2", "Same");
    write_own_set(tray, "long", std::string(300, 'W'));
    ASSERT_TRUE(tray_start(tray, {"--preferences", "--no-tray", "-p", tray.session.clips}));
    // A namesake's directory is cut as a name is; the names in order
    // whatever their case.
    std::string dir_cut = " (" + std::string(47, 'd') + "\u2026)\n";
    std::string items = clip_set_items(tray);
    EXPECT_EQ(items.substr(0, items.find("heading: Installed sets")),
              "heading: Your own sets\nplain\nSame" + dir_cut + "Same" + dir_cut +
                  std::string(47, 'W') + "\u2026\n");
    EXPECT_EQ(window_width(tray), plain);
    std::string path(150, 'p');
    activate(tray, "add-pack", "[<'" + path + "'>]");
    state_once_noted(tray, "The pack was not added: " + path + ": give the pack's whole path, from /.");
    EXPECT_EQ(window_width(tray), plain);
    EXPECT_EQ(tray_quit(tray), 0);
}

// Ten thousand sets of the user's own: the window opens without holding up
// the program's calls over the bus, which a user's desktop makes with a
// timeout of 25 s.
TEST_F(TrayLibrary, TenThousandSetsHoldUpNeitherTheWindowNorItsCalls)
{
    REQUIRE_DESKTOP_TOOLS();
    tray_prepare(tray, "cq-tray-many-sets");
    for (int i = 0; i < 10000; i++) {
        std::string dir = own_root(tray) + "/set-" + std::to_string(i);
        fs::create_directories(dir);
        write_text_file(dir + "/about.ini", "[Clip set]\nName=Set " + std::to_string(i) + "\n");
    }
    ASSERT_TRUE(tray_start(tray, {"--preferences", "--no-tray", "-p", tray.session.clips}));
    ProgramResult answered = activate(tray, "preferences", "[]");
    EXPECT_EQ(answered.status, 0) << answered.err;
    // Ended over the bus too: the accessibility tree of ten thousand rows
    // is slow to search for the Quit button.
    EXPECT_EQ(activate(tray, "quit", "[]").status, 0);
    EXPECT_EQ(program_wait(tray.session.run, 15).status, 0);
    tray.session.run.pid = -1;
}

// Quit while a big pack is being added: the program ends as always, and
// the user's root lists nothing half-written (the import's staging is
// hidden, and the next import into it sweeps it away).
TEST_F(TrayLibrary, AQuitDuringAnImportEndsCleanly)
{
    REQUIRE_DESKTOP_TOOLS();
    tray_prepare(tray, "cq-tray-quit-importing");
    // 24 keys of 9 s: about half a second of work.
    constexpr int KEYS = 24;
    constexpr double SECONDS_EACH = 9;
    std::string pack = tray.session.dir + "/big";
    fs::create_directories(pack);
    write_sound(pack + "/sound.wav", tone(440, KEYS * SECONDS_EACH, 48000, 0.3));
    std::string defines;
    for (int key = 0; key < KEYS; key++)
        defines += (key ? ", \"" : "\"") + std::to_string(key + 2) + "\": [" +
                   std::to_string((int)(key * SECONDS_EACH * 1000)) + ", 8900]";
    write_text_file(pack + "/config.json", R"({"name": "Big", "key_define_type": "single", )"
                                           R"("sound": "sound.wav", "defines": {)" + defines + "}}");
    ASSERT_TRUE(tray_start(tray, {"--preferences", "--no-tray", "-p", tray.session.clips}));
    drive(tray, {"window"});
    add_pack(tray, pack);
    // The quit comes once the clips are being written: the import has made
    // its hidden staging directory (or, on a fast machine, has finished).
    EXPECT_TRUE(wait_until([&] {
        std::error_code no_root;
        for (const auto &entry : fs::directory_iterator(own_root(tray), no_root))
            if (entry.path().filename().string()[0] == '.' || entry.path().filename() == "big")
                return true;
        return false;
    }, 20)) << "the import never started writing";
    activate(tray, "quit", "[]"); // which ends the program before it answers
    ProgramResult result = program_wait(tray.session.run, 15);
    tray.session.run.pid = -1;
    EXPECT_EQ(result.status, 0) << result.err;
    for (const auto &entry : fs::directory_iterator(own_root(tray))) {
        std::string name = entry.path().filename();
        if (name[0] == '.')
            continue; // staging, never listed
        EXPECT_EQ(name, "big");
        EXPECT_TRUE(fs::exists(entry.path() / "about.ini")) << "a set listed half-written";
    }
}

// Record my keyboard: the window's dialog runs the recorder's session while
// the key player plays each typed key's clip into a private PulseAudio
// whose monitor is the microphone. Nothing plays while it records; the set
// it writes is chosen and plays.
TEST_F(TrayLibrary, RecordMyKeyboardWritesASetThatIsChosenAndPlays)
{
    REQUIRE_DESKTOP_TOOLS();
    MicrophoneServer microphone;
    std::string why;
    if (!microphone_server_start(microphone, MICROPHONE_PULSEAUDIO, &why))
        GTEST_SKIP() << why;
    microphone_server_use(microphone); // the key player's
    tray_prepare(tray, "cq-tray-record");
    // OpenAL takes the first driver that can: the wave writer plays, and
    // PulseAudio records.
    write_text_file(tray.config, "[general]\ndrivers = wave,pulse\n[wave]\nfile = " +
                                     tray.session.wav + "\nsample-type = int16\n");
    std::vector<std::string> env = desktop_env(tray.desktop);
    env.push_back("PULSE_SERVER=unix:" + microphone.socket);
    ASSERT_TRUE(session_start_verbose(tray.session, CLATTERQUILL_TRAY_BINARY,
                                      {"--preferences", "--no-tray", "-p", tray.session.clips},
                                      tray.config, env, 20));
    ASSERT_TRUE(key_player_open(-50));
    // Cancelled, a session writes nothing.
    // Each session, once it listens, says so under -v.
    auto sessions_listening = [&](int count) {
        return wait_until([&] {
            std::string err = read_file(tray.session.run.err_path);
            int found = 0;
            for (size_t at = 0; (at = err.find("Recording from \"", at)) != std::string::npos; at++)
                found++;
            return found >= count;
        }, 10);
    };
    drive(tray, {"press", "Record my keyboard\u2026", "press", "Start recording"});
    ASSERT_TRUE(sessions_listening(1));
    key_player_type(tray.session.server, {{30, 0}, {31, 0}, {32, 0}}, true);
    drive(tray, {"press", "Cancel"});
    EXPECT_FALSE(fs::exists(own_root(tray)));

    drive(tray, {"press", "Record my keyboard\u2026", "press", "Start recording"});
    std::vector<Stroke> strokes;
    for (int i = 0; i < 12; i++)
        strokes.push_back({30 + i % 3, 0}); // A, S and D, four times each
    ASSERT_TRUE(sessions_listening(2));
    key_player_type(tray.session.server, strokes, true);
    usleep(300000); // the last clip is heard
    drive(tray, {"press", "Finish now"});
    const std::string recorded = "note=Recorded \u201cMy keyboard\u201d into your own sets.";
    std::string state;
    wait_until([&] {
        state = drive(tray, {"state"}).out;
        return state.find(recorded) != std::string::npos;
    }, 20);
    EXPECT_NE(state.find(recorded), std::string::npos) << state;
    EXPECT_NE(state.find("Clip set=My keyboard\n"), std::string::npos) << state;
    tap(tray, KEYCODE_A); // the recorded A
    EXPECT_EQ(tray_quit(tray), 0) << tray.session.result.err;
    // Each stroke's press and release, told under -v.
    for (const char *clip : {"1e-1-0.flac", "1e-0-3.flac", "1f-1-3.flac", "20-0-0.flac"})
        EXPECT_TRUE(fs::exists(own_root(tray) + "/my-keyboard/" + clip))
            << clip << "\n" << state << tray.session.result.err;
    key_player_close();
    microphone_server_stop(microphone);
    // The A after the session, its press and maybe its release apart; none
    // of the twelve strokes recorded was played.
    std::vector<Burst> bursts = render_bursts(tray.session.wav);
    EXPECT_GE(bursts.size(), 1u);
    EXPECT_LE(bursts.size(), 2u);
}

TEST_F(TraySettings, StartAtLoginWritesAndRemovesTheAutostartEntry)
{
    REQUIRE_DESKTOP_TOOLS();
    tray_prepare(tray, "cq-tray-login");
    std::string entry = desktop_config_dir(tray.desktop) + "/autostart/clatterquill-tray.desktop";
    ASSERT_TRUE(tray_start(tray, {"--preferences", "--no-tray", "-p", tray.session.clips}));
    drive(tray, {"check", "Start at login", "on"});
    std::string text = read_file(entry);
    EXPECT_NE(text.find("\nExec=" CLATTERQUILL_TRAY_INSTALLED "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nTryExec=" CLATTERQUILL_TRAY_INSTALLED "\n"), std::string::npos)
        << "once the program is gone, a login does not start it\n" << text;
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
    // Named as the menu entry.
    std::string menu = read_file(DATA_SOURCE_DIR "/clatterquill-tray.desktop");
    for (const char *key : {"\nName=", "\nComment="}) {
        size_t at = menu.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        std::string line = menu.substr(at, menu.find('\n', at + 1) - at + 1);
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    drive(tray, {"check", "Start at login", "off"});
    EXPECT_FALSE(fs::exists(entry));
    drive(tray, {"check", "Start at login", "on"});
    EXPECT_EQ(tray_quit(tray), 0);
    EXPECT_TRUE(fs::exists(entry)); // a switch that lasts
}

// ---- The device watch ----

// The wave writer on a small tmpfs: once the file fills it, the device
// reports itself disconnected, and the front end moves to the default
// device (the writer, which starts its file afresh) with no user action,
// says so in the window and once in a desktop notification.
TEST_F(TrayDevice, SoundReturnsWithinTwoSecondsOfLosingTheDevice)
{
    REQUIRE_DESKTOP_TOOLS();
    tray_prepare(tray, "cq-tray-device");
    std::string mount_dir = make_temp_dir("cq-tray-tmpfs");
    // Its own mount namespace: the tmpfs is seen by this test and its children.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mount_dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=400k") != 0) {
        GTEST_SKIP() << "needs root to mount a tmpfs in a private mount namespace: "
                     << strerror(errno);
    }
    tray.session.wav = mount_dir + "/out.wav";
    tray.config = write_openal_config(tray.session.dir, tray.session.wav, "", "sample-type = int16");
    std::string notified = tray.session.dir + "/notifications";
    ASSERT_TRUE(desktop_start_notifications(tray.desktop, notified));
    ASSERT_TRUE(tray_start(tray, {"--preferences", "--no-tray", "-p", tray.session.clips}));

    // The writer fills the 400 KiB in about two seconds of its real-time render.
    double full_at = -1, moved_at = -1;
    off_t last_size = -1;
    double deadline = monotonic_seconds() + 15;
    while (moved_at < 0 && monotonic_seconds() < deadline) {
        struct stat st = {};
        stat(tray.session.wav.c_str(), &st);
        if (full_at < 0 && st.st_size == last_size && st.st_size > 300000)
            full_at = monotonic_seconds() - 0.02;
        last_size = st.st_size;
        if (read_file(tray.session.run.err_path).find("Audio device went away; moved to") !=
            std::string::npos)
            moved_at = monotonic_seconds();
        usleep(20000);
    }
    ASSERT_GT(full_at, 0) << "the render never filled the tmpfs";
    ASSERT_GT(moved_at, 0) << read_file(tray.session.run.err_path);
    EXPECT_LT(moved_at - full_at, 2.0);
    tap(tray, KEYCODE_A);
    std::vector<Burst> bursts = find_bursts(read_rendered_wav(tray.session.wav));
    EXPECT_EQ(heard(bursts), (std::vector<std::string>{"low"}));
    // Before the new file fills the tmpfs again, two seconds after the move.
    std::string note = "The output device went away; now playing on \"Wave File Writer\".";
    std::string log = read_file(notified);
    EXPECT_EQ(count_lines_starting(log, "clatterquill moved to another output device | " + note),
              1) << log;
    EXPECT_NE(drive(tray, {"state"}).out.find("note=" + note), std::string::npos);
    tray_stop_programs(tray);
    umount(mount_dir.c_str());
}

// No output device at the start (the writer's directory is not there yet):
// the program starts all the same, says so in the icon, the window and one
// notification, and plays once the device opens.
TEST_F(TrayDevice, StartsWithoutADeviceAndPlaysOnceOneOpens)
{
    REQUIRE_DESKTOP_TOOLS();
    tray_prepare(tray, "cq-tray-no-device");
    std::string later = tray.session.dir + "/later";
    tray.session.wav = later + "/out.wav";
    tray.config = write_openal_config(tray.session.dir, tray.session.wav, "", "sample-type = int16");
    std::string notified = tray.session.dir + "/notifications";
    ASSERT_TRUE(desktop_start_notifications(tray.desktop, notified));
    Sni watcher;
    ASSERT_TRUE(sni_start(tray, watcher));
    ASSERT_TRUE(tray_start(tray, {"--preferences", "-p", tray.session.clips}));

    std::string note = "No output device opens, so there is no sound; clatterquill tries again "
                       "every few seconds and plays as soon as one works.";
    sni(tray, {"icon", "clatterquill-nosound"});
    EXPECT_NE(drive(tray, {"state"}).out.find("note=" + note), std::string::npos);
    std::string err = read_file(tray.session.run.err_path);
    EXPECT_NE(err.find("unable to open audio device"), std::string::npos) << err;
    usleep(1500000); // a retry or two that fail
    EXPECT_EQ(read_file(notified), "ready\nclatterquill has no sound | " + note + "\n");

    double freed = monotonic_seconds();
    fs::create_directory(later);
    ASSERT_TRUE(wait_until([&] { return fs::exists(tray.session.wav); }, 5));
    EXPECT_LT(monotonic_seconds() - freed, 2.0);
    sni(tray, {"icon", "clatterquill"});
    tap(tray, KEYCODE_A);
    usleep(200000);
    EXPECT_EQ(heard(render_bursts(tray.session.wav)), (std::vector<std::string>{"low"}));
    std::string back = "Now playing on \"Wave File Writer\".";
    EXPECT_NE(drive(tray, {"state"}).out.find("note=" + back), std::string::npos);
    EXPECT_EQ(count_lines_starting(read_file(notified), "clatterquill has sound | " + back), 1);
    EXPECT_EQ(tray_quit(tray), 0);
}

// A login where the sound server comes up late: the program starts before a
// private PulseAudio, silent, its failing retries of ALSA's device saying
// ALSA's and OpenAL's complaints only at the first attempt; once the server
// answers, the program plays through it (heard on its null sink) and says
// so in its window and a notification.
TEST_F(TrayDevice, PlaysThroughASoundServerThatComesUpLater)
{
    REQUIRE_DESKTOP_TOOLS();
    for (const char *tool : {"/usr/bin/pulseaudio", "/usr/bin/parecord", "/usr/bin/pactl"})
        if (access(tool, X_OK) != 0)
            GTEST_SKIP() << "needs " << tool << " (tools/setup-debian.sh installs it)";
    tray_prepare(tray, "cq-tray-late-server");
    write_text_file(tray.session.dir + "/alsoft.conf", "[general]\ndrivers = pulse,alsa\n");
    // ALSA's default device is one that no machine has, with a complaint.
    write_text_file(tray.session.dir + "/asound.conf", "pcm.!default \"nosuch\"\n");
    std::string notified = tray.session.dir + "/notifications";
    ASSERT_TRUE(desktop_start_notifications(tray.desktop, notified));
    ASSERT_TRUE(xserver_start(tray.session.server));
    std::vector<std::string> env = desktop_env(tray.desktop);
    for (std::string change : {xserver_display_env(tray.session.server),
                               "ALSOFT_CONF=" + tray.session.dir + "/alsoft.conf",
                               "ALSA_CONFIG_PATH=" + tray.session.dir + "/asound.conf",
                               std::string("ALSOFT_LOGLEVEL"), std::string("CLATTERQUILL_WAV_DIR")})
        env.push_back(change);
    tray.session.run = program_start({CLATTERQUILL_TRAY_BINARY, "--preferences", "--no-tray", "-p",
                                      tray.session.clips},
                                     env);
    std::string silent = "No output device opens, so there is no sound; clatterquill tries again "
                         "every few seconds and plays as soon as one works.";
    auto window_says = [&](const std::string &note) {
        return desktop_drive(tray.desktop, tray.session.server, {"state"}).out.find("note=" + note) !=
               std::string::npos;
    };
    ASSERT_TRUE(wait_until([&] { return window_says(silent); }, 20, 0.2))
        << read_file(tray.session.run.err_path);
    usleep(2500000); // retries that fail

    ASSERT_TRUE(desktop_start_sound_server(tray.desktop));
    std::string back = "Now playing on \"";
    ASSERT_TRUE(wait_until([&] { return read_file(notified).find("clatterquill has sound | " + back) !=
                                        std::string::npos; },
                           20, 0.1))
        << read_file(tray.session.run.err_path);
    EXPECT_TRUE(wait_until([&] { return window_says(back); }, 10, 0.2));
    // The capture of the fresh start may take a moment: a tap until one is heard.
    std::string wav = tray.session.dir + "/server.wav";
    std::vector<std::string> tones;
    for (int attempt = 0; attempt < 10 && tones.empty(); attempt++) {
        ProgramRun recording = desktop_record_sound_server(tray.desktop, wav);
        usleep(300000);
        tap(tray, KEYCODE_A);
        usleep(300000);
        desktop_stop_recording(recording);
        tones = tones_rendered(wav, HEARD);
    }
    // The server's resampling may split the tone's burst in two.
    EXPECT_FALSE(tones.empty());
    EXPECT_EQ(std::count(tones.begin(), tones.end(), "low"), (long)tones.size());

    std::string err = read_file(tray.session.run.err_path);
    EXPECT_EQ(count_lines_starting(err, "unable to open audio device"), 1) << err;
    EXPECT_EQ(count_lines_starting(err, "ALSA lib pcm.c"), 1) << err;
    EXPECT_EQ(count_lines_starting(err, "AL lib:"), 0) << err;
    EXPECT_EQ(count_lines_starting(err, "A sound server now runs"), 1) << err;
    EXPECT_EQ(tray_quit(tray), 0) << tray.session.result.err;
}

// Without a front end there is nobody to bring sound back: the program ends
// as clatterquill does.
TEST_F(TrayDevice, WithoutADisplayNoDeviceEndsWithStatusOne)
{
    for (const char *binary : {CLATTERQUILL_TRAY_BINARY, CLATTERQUILL_BINARY}) {
        ProgramResult result = program_run({binary, "-d", "no such device"}, quiet_program_env());
        EXPECT_EQ(result.status, 1) << binary;
        EXPECT_EQ(result.err, "unable to open audio device \"no such device\"\n") << binary;
    }
}

// ---- Silence while something has focus ----

// What a window manager would set: the focused window on the root, a
// window's state. Xvfb has none, so the test sets them as it would.
static void xprop(Tray &tray, const std::vector<std::string> &words)
{
    std::vector<std::string> args = {"xprop"};
    args.insert(args.end(), words.begin(), words.end());
    ProgramResult result = program_run(args, {xserver_display_env(tray.session.server)});
    EXPECT_EQ(result.status, 0) << result.err;
}

static void focus_window(Tray &tray, const std::string &window)
{
    xprop(tray, {"-root", "-f", "_NET_ACTIVE_WINDOW", "32x", "-set", "_NET_ACTIVE_WINDOW", window});
}

// Waits for the count-th line of the program's log that starts so.
static bool logged(Tray &tray, const std::string &start, int count)
{
    return wait_until([&] {
        return count_lines_starting(read_file(tray.session.run.err_path), start) >= count;
    }, 5);
}

TEST_F(TrayQuiet, SilentWhileAFullScreenWindowAnAppOfTheListOrAPasswordHasFocus)
{
    REQUIRE_DESKTOP_TOOLS();
    tray_prepare(tray, "cq-tray-quiet");
    ASSERT_TRUE(tray_start(tray, {"--preferences", "--no-tray", "-p", tray.session.clips}));
    std::string window;
    ASSERT_TRUE(desktop_start_focus_window(tray.desktop, tray.session.server,
                                           tray.session.dir + "/focus.log", &window));
    const char sound_again[] = "Sound again: nothing silences it now";

    drive(tray, {"check", "Silent while a full-screen window has focus", "on"});
    xprop(tray, {"-id", window, "-f", "_NET_WM_STATE", "32a", "-set", "_NET_WM_STATE",
                 "_NET_WM_STATE_FULLSCREEN"});
    focus_window(tray, window);
    ASSERT_TRUE(logged(tray, "Silent while a full-screen window has focus", 1));
    tap(tray, KEYCODE_A); // silent
    focus_window(tray, "0");
    ASSERT_TRUE(logged(tray, sound_again, 1));
    tap(tray, KEYCODE_A); // heard

    // The app picked from the windows on screen, by its class.
    xprop(tray, {"-id", window, "-remove", "_NET_WM_STATE"});
    xprop(tray, {"-root", "-f", "_NET_CLIENT_LIST", "32x", "-set", "_NET_CLIENT_LIST", window});
    drive(tray, {"window", "check", "Silent while one of these apps has focus", "on", "select",
                 "Add a running app", "cqfocus"});
    focus_window(tray, window);
    ASSERT_TRUE(logged(tray, "Silent while an app on the list has focus", 1));
    tap(tray, KEYCODE_A); // silent
    focus_window(tray, "0");
    ASSERT_TRUE(logged(tray, sound_again, 2));
    tap(tray, KEYCODE_A); // heard

    // Focus moved through the accessibility bus, as a user's keyboard would.
    drive(tray, {"check", "Silent while a password field has focus", "on"});
    program_run({"xdotool", "windowfocus", "--sync", window},
                {xserver_display_env(tray.session.server)});
    drive(tray, {"focus", "cqfocus", "Password"});
    ASSERT_TRUE(logged(tray, "Silent while a password field has focus", 1));
    tap(tray, KEYCODE_A); // silent
    drive(tray, {"focus", "cqfocus", "Plain"});
    ASSERT_TRUE(logged(tray, sound_again, 3));
    tap(tray, KEYCODE_A); // heard
    std::string state = drive(tray, {"state"}).out;
    usleep(600000); // the last change is written once it has rested
    EXPECT_EQ(tray_quit(tray), 0);

    EXPECT_EQ(heard(render_bursts(tray.session.wav)),
              (std::vector<std::string>{"low", "low", "low"}));
    EXPECT_NE(state.find("Silent apps=cqfocus"), std::string::npos) << state;
    EXPECT_NE(state.find("Mute=off"), std::string::npos) << state; // the user's mute is apart
    std::string saved = read_file(settings_file(tray));
    for (const char *line : {"quiet-full-screen=true\n", "quiet-in-apps=true\n",
                             "quiet-apps=cqfocus;\n", "quiet-password=true\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line << " in\n" << saved;
}

// A private PulseAudio with a speaker (whose monitor a program may record)
// and a microphone, both null devices; OpenAL still renders to its file.
TEST_F(TrayQuiet, SilentWhileAProgramRecordsFromAMicrophoneButNotFromAMonitor)
{
    REQUIRE_DESKTOP_TOOLS();
    if (access("/usr/bin/pulseaudio", X_OK) != 0 || access("/usr/bin/parec", X_OK) != 0)
        GTEST_SKIP() << "needs pulseaudio and parec (tools/setup-debian.sh installs them)";
    tray_prepare(tray, "cq-tray-microphone");
    std::string home = tray.session.dir + "/pulse";
    fs::create_directory(home);
    std::string server = "PULSE_SERVER=unix:" + home + "/socket";
    ProgramRun pulse = program_start(
        {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
         "--disable-shm=yes", "--load=module-native-protocol-unix socket=" + home +
                                  "/socket auth-anonymous=1",
         "--load=module-null-sink sink_name=speakers", "--load=module-null-source source_name=mic"},
        {"HOME=" + home, "XDG_RUNTIME_DIR=" + home, "DBUS_SESSION_BUS_ADDRESS=disabled:"});
    auto recordings = [&] {
        return program_run({"pactl", "list", "short", "source-outputs"}, {server}).out;
    };
    ASSERT_TRUE(wait_until([&] { return access((home + "/socket").c_str(), F_OK) == 0; }, 20))
        << read_file(pulse.err_path);
    std::vector<std::string> env = desktop_env(tray.desktop);
    env.push_back(server);
    ASSERT_TRUE(session_start_verbose(tray.session, CLATTERQUILL_TRAY_BINARY,
                                      {"--preferences", "--no-tray", "-p", tray.session.clips},
                                      tray.config, env, 20));
    drive(tray, {"check", "Silent while a program records from a microphone", "on"});
    ASSERT_TRUE(logged(tray, "Following the sound server's recordings", 1));

    // A recording of what the speakers play is no microphone.
    ProgramRun monitor = program_start({"parec", "-d", "speakers.monitor", "/dev/null"}, {server});
    ASSERT_TRUE(wait_until([&] { return !recordings().empty(); }, 10));
    tap(tray, KEYCODE_A); // heard
    ProgramRun microphone = program_start({"parec", "-d", "mic", "/dev/null"}, {server});
    ASSERT_TRUE(logged(tray, "Silent while a program records from a microphone", 1));
    tap(tray, KEYCODE_A); // silent
    program_wait(microphone, 0);
    // The monitor's recording goes on, and silences nothing.
    ASSERT_TRUE(logged(tray, "Sound again: nothing silences it now", 1));
    tap(tray, KEYCODE_A); // heard
    usleep(600000); // the last change is written once it has rested
    EXPECT_EQ(tray_quit(tray), 0);
    program_wait(monitor, 0);
    program_wait(pulse, 0);

    EXPECT_EQ(heard(render_bursts(tray.session.wav)), (std::vector<std::string>{"low", "low"}));
    EXPECT_NE(read_file(settings_file(tray)).find("quiet-microphone=true\n"), std::string::npos);
}

// "Add a running app" lists the windows on screen when it opens, and
// neither a panel nor the program's own window.
TEST_F(TrayQuiet, AddARunningAppListsTheAppsOnScreenNowButNoPanelNorItself)
{
    REQUIRE_DESKTOP_TOOLS();
    tray_prepare(tray, "cq-tray-running-apps");
    ASSERT_TRUE(tray_start(tray, {"--preferences", "--no-tray", "-p", tray.session.clips}));
    drive(tray, {"window"});
    std::string window;
    ASSERT_TRUE(desktop_start_focus_window(tray.desktop, tray.session.server,
                                           tray.session.dir + "/focus.log", &window));
    ProgramResult own = program_run({"xdotool", "search", "--name", "clatterquill preferences"},
                                    {xserver_display_env(tray.session.server)});
    ASSERT_EQ(own.status, 0) << own.err;
    std::string own_window = own.out.substr(0, own.out.find('\n'));
    xprop(tray, {"-root", "-f", "_NET_CLIENT_LIST", "32x", "-set", "_NET_CLIENT_LIST",
                 window + "," + own_window});
    EXPECT_EQ(drive(tray, {"popup", "Add a running app", "items", "Add a running app"}).out,
              "cqfocus\n");
    xprop(tray, {"-id", window, "-f", "_NET_WM_WINDOW_TYPE", "32a", "-set",
                 "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK"});
    EXPECT_EQ(drive(tray, {"popup", "Add a running app", "items", "Add a running app"}).out, "");
    EXPECT_EQ(tray_quit(tray), 0);
}

// ---- Two threads ----

// The window's controls moved over and over while keys are typed: under
// ThreadSanitizer (tools/test.sh) any race between the front end's thread
// and the capture thread is reported on the program's standard error.
TEST_F(TrayControlThreads, WindowMovedWhileTyping)
{
    REQUIRE_DESKTOP_TOOLS();
    tray_prepare(tray, "cq-tray-threads");
    ASSERT_TRUE(tray_start(tray, {"--preferences", "--no-tray", "-p", tray.session.clips}));
    std::vector<std::string> words = {"window"};
    for (int round = 0; round < 6; round++) {
        for (const char *gain : {"-20", "-3"})
            words.insert(words.end(), {"value", "Gain", gain});
        for (const char *width : {"0", "100"})
            words.insert(words.end(), {"value", "Stereo width", width});
        for (const char *flag : {"on", "off"})
            words.insert(words.end(), {"check", "Fallback sound for keys without clips", flag,
                                       "check", "Mute", flag});
        for (const char *mode : {"On", "Automatic"})
            words.insert(words.end(), {"select", "Headphone filter", mode});
        words.insert(words.end(), {"select", "Output device", "System default"});
    }
    ProgramRun driver = desktop_drive_start(tray.desktop, tray.session.server, words);
    int taps = 0;
    while (program_running(driver)) {
        xserver_tap_key(tray.session.server, taps++ % 2 ? KEYCODE_A : KEYCODE_B);
        usleep(15000);
    }
    ProgramResult driven = program_wait(driver, 0);
    EXPECT_EQ(driven.status, 0) << driven.err;
    EXPECT_GT(taps, 20);
    EXPECT_EQ(tray_quit(tray), 0);
    EXPECT_EQ(tray.session.result.err.find("ThreadSanitizer"), std::string::npos)
        << tray.session.result.err;
}
