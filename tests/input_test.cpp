// The kernel back end's decisions that need no kernel: which back end, the
// buttons and wheel notches, the repeat timing; and what the compositor and
// GNOME say, asked for real (weston on Xvfb, GSettings' keyfile backend).
#include "capture/capture.h"
#include "capture/desktop.h"
#include "capture/pointer.h"
#include "capture/repeat.h"
#include "support/fixtures.h"
#include "support/program.h"
#include "support/xserver.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <unistd.h>
#include <linux/input-event-codes.h>
#include <sys/stat.h>

// Checks plain functions against tables of inputs and expected results, and drives the key repeat
// with a simulated clock. The repeat tests share one pattern: a KeyRepeat starts as NO_REPEAT,
// repeat_key_event feeds it presses and releases with a time in microseconds, and repeats_until
// polls it and collects the milliseconds at which a repeat came due. That state lives in the
// test's own KeyRepeat, so each call depends on the ones before it. The desktop tests instead
// point environment variables at temporary directories before they ask, and nothing puts the old
// values back.
struct ChoiceCase {
    const char *name;
    // In the order the cases fill it: the word in CLATTERQUILL_INPUT, WAYLAND_DISPLAY,
    // XDG_SESSION_TYPE, DISPLAY, and whether /dev/input holds event devices. A null pointer stands
    // for an unset variable.
    InputFacts facts;
    int back_end;
    const char *reason;
    // True when CLATTERQUILL_INPUT holds a word other than the known ones. The choice is then made
    // from the session as if the variable were unset, so reason names the session's fact and not
    // the bad word.
    bool bad_variable;
};

class InputChoiceTable : public testing::TestWithParam<ChoiceCase> {};

TEST_P(InputChoiceTable, ChoosesTheBackEndAndSaysWhy)
{
    const ChoiceCase &c = GetParam();
    InputChoice choice = input_choose(c.facts);
    EXPECT_EQ(choice.back_end, c.back_end);
    EXPECT_STREQ(choice.reason, c.reason);
    EXPECT_EQ(choice.bad_variable, c.bad_variable);
}

constexpr const char *NONE = nullptr;
// The rows pin an order of precedence: a valid CLATTERQUILL_INPUT beats the session, a sign of
// Wayland beats DISPLAY (which is also set in the two Wayland rows, as under Xwayland), and event
// devices count just when there is no display. An empty WAYLAND_DISPLAY is the same as none.
INSTANTIATE_TEST_SUITE_P(
    Input, InputChoiceTable,
    testing::Values(
        ChoiceCase{"X11Session", {NONE, NONE, "x11", ":0", true}, INPUT_X11, "DISPLAY is set", false},
        ChoiceCase{"WaylandDisplay", {NONE, "wayland-0", NONE, ":0", false}, INPUT_KERNEL,
                   "WAYLAND_DISPLAY is set", false},
        ChoiceCase{"WaylandSessionType", {NONE, NONE, "wayland", ":0", false}, INPUT_KERNEL,
                   "XDG_SESSION_TYPE is \"wayland\"", false},
        ChoiceCase{"EmptyWaylandDisplay", {NONE, "", "x11", ":0", false}, INPUT_X11,
                   "DISPLAY is set", false},
        ChoiceCase{"ConsoleWithDevices", {NONE, NONE, "tty", NONE, true}, INPUT_KERNEL,
                   "there is no display, and /dev/input holds event devices", false},
        ChoiceCase{"NothingAtAll", {NONE, NONE, NONE, NONE, false}, INPUT_X11,
                   "there is no display, nor event devices in /dev/input", false},
        ChoiceCase{"AskedForKernelUnderX11", {"kernel", NONE, "x11", ":0", false}, INPUT_KERNEL,
                   "CLATTERQUILL_INPUT is \"kernel\"", false},
        ChoiceCase{"AskedForX11UnderWayland", {"x11", "wayland-0", "wayland", ":0", true},
                   INPUT_X11, "CLATTERQUILL_INPUT is \"x11\"", false},
        ChoiceCase{"UnknownWordFallsBackToTheSession", {"evdev", "wayland-0", NONE, NONE, false},
                   INPUT_KERNEL, "WAYLAND_DISPLAY is set", true},
        ChoiceCase{"WordsAreExact", {"X11", NONE, NONE, ":0", false}, INPUT_X11, "DISPLAY is set",
                   true}),
    case_name<ChoiceCase>);

TEST(InputButtons, LinuxButtonsBecomeTheXButtonsTheClickMaskKnows)
{
    // X numbers the wheel directions 4 to 7, so the side buttons go on from 8. The last four rows
    // expect 0, "no button": the codes just outside both ends of the range, a touch contact and a
    // keyboard key.
    const std::pair<unsigned, int> table[] = {
        {BTN_LEFT, 1},     {BTN_MIDDLE, 2},   {BTN_RIGHT, 3},     {BTN_SIDE, 8},
        {BTN_EXTRA, 9},    {BTN_FORWARD, 10}, {BTN_BACK, 11},     {BTN_TASK, 12},
        {BTN_LEFT - 1, 0}, {BTN_TASK + 1, 0}, {BTN_TOUCH, 0},     {KEY_A, 0},
    };
    for (auto [code, button] : table)
        EXPECT_EQ(pointer_x_button(code), button) << code;
    // BUTTON_BITS is indexed by the X button number, so the two tables must agree: BTN_SIDE gives
    // 8, and entry 8 must hold CLICK_SIDE.
    EXPECT_EQ(BUTTON_BITS[pointer_x_button(BTN_SIDE)], CLICK_SIDE);
    EXPECT_EQ(BUTTON_BITS[pointer_x_button(BTN_EXTRA)], CLICK_EXTRA);
    EXPECT_EQ(BUTTON_BITS[pointer_x_button(BTN_FORWARD)], 0) << "as under X, no sound";
}

TEST(InputWheel, NotchesAreCountedInWholeStepsOf120)
{
    struct Step {
        double steps;
        int notches;
    };
    // The rows run in order on one axis, and each depends on what the earlier ones left over. Four
    // steps of 30 make 120 and so one notch. After 60, a step of -60 drops the kept 60 instead of
    // cancelling it, so the next -60 completes -120 and gives -1. Near the end 15 is kept, and 15
    // + 345 = 360 gives 3.
    const Step table[] = {
        {120, 1}, {-120, -1}, {30, 0}, {30, 0}, {30, 0}, {30, 1},  // a high-resolution notch
        {60, 0},  {-60, 0},   {-60, -1}, {-120, -1},               // turned back: a new notch
        {240, 2}, {15, 0},    {345, 3},                            // many at once, the rest kept
    };
    WheelAxis axis = {};
    for (const Step &step : table)
        EXPECT_EQ(wheel_notches(&axis, step.steps), step.notches) << step.steps;
    // The first argument picks the horizontal wheel, the sign of the second picks the direction:
    // negative is up or left, positive down or right.
    EXPECT_EQ(wheel_x_button(false, -1), 4);
    EXPECT_EQ(wheel_x_button(false, 1), 5);
    EXPECT_EQ(wheel_x_button(true, -1), 6);
    EXPECT_EQ(wheel_x_button(true, 1), 7);
}

// Repeats enabled, the first after 300 ms, the following ones 100 ms apart.
constexpr RepeatTiming TIMING = {true, 300, 100};
// The repeat functions take microseconds; this converts the milliseconds the tests are written in.
constexpr int64_t MS = 1000;
// Devices are told apart by address alone, so the equal values do not matter; two separate objects
// are needed for two distinct pointers.
static const int KEYBOARD = 0, OTHER_KEYBOARD = 0;
static const void *const DEVICE = &KEYBOARD, *const OTHER = &OTHER_KEYBOARD;

// The repeats due from the press at 0 until end_ms, polled every millisecond.
static std::vector<int64_t> repeats_until(KeyRepeat *repeat, int64_t from_ms, int64_t end_ms)
{
    std::vector<int64_t> at;
    // Taking a due repeat moves the state on, so a second call continues where the first stopped.
    // The end is inclusive, and one poll yields at most one repeat.
    for (int64_t now = from_ms; now <= end_ms; now++)
        if (repeat_take_due(repeat, now * MS) >= 0)
            at.push_back(now);
    return at;
}

TEST(InputRepeat, TheLastKeyHeldRepeatsAfterTheDelayAtTheInterval)
{
    KeyRepeat repeat = NO_REPEAT;
    repeat_key_event(&repeat, TIMING, KEY_A, 1, DEVICE, 0);
    EXPECT_EQ(repeats_until(&repeat, 0, 650), (std::vector<int64_t>{300, 400, 500, 600}));
    repeat_key_event(&repeat, TIMING, KEY_A, 0, DEVICE, 650 * MS);
    EXPECT_TRUE(repeats_until(&repeat, 651, 2000).empty()) << "released";
}

TEST(InputRepeat, ANewPressTakesOverAndItsReleaseEndsIt)
{
    KeyRepeat repeat = NO_REPEAT;
    repeat_key_event(&repeat, TIMING, KEY_A, 1, DEVICE, 0);
    repeat_key_event(&repeat, TIMING, KEY_B, 1, DEVICE, 200 * MS);
    // A would have been due at 300. The press of B at 200 starts the delay afresh, so the first
    // repeat comes at 200 + 300 = 500 and the next, at 600, lies past the end.
    EXPECT_EQ(repeats_until(&repeat, 0, 550), (std::vector<int64_t>{500}));
    EXPECT_EQ(repeat.code, KEY_B);
    repeat_key_event(&repeat, TIMING, KEY_A, 0, DEVICE, 560 * MS);
    EXPECT_EQ(repeat.code, KEY_B) << "the release of another key changes nothing";
    repeat_key_event(&repeat, TIMING, KEY_B, 0, DEVICE, 570 * MS);
    EXPECT_EQ(repeat.code, -1);
    // A modifier pressed while B repeats: B was not the last key pressed.
    repeat_key_event(&repeat, TIMING, KEY_B, 1, DEVICE, 1000 * MS);
    // B's repeat has been due since 1300 but was not polled for. The press of Shift must discard
    // that one too, not just the later ones.
    repeat_key_event(&repeat, TIMING, KEY_LEFTSHIFT, 1, DEVICE, 1350 * MS);
    EXPECT_TRUE(repeats_until(&repeat, 1350, 3000).empty());
}

TEST(InputRepeat, ModifiersAndLocksNeverRepeat)
{
    for (int code : {KEY_LEFTSHIFT, KEY_RIGHTSHIFT, KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_LEFTALT,
                     KEY_RIGHTALT, KEY_LEFTMETA, KEY_RIGHTMETA, KEY_CAPSLOCK, KEY_NUMLOCK,
                     KEY_SCROLLLOCK, KEY_FN})
        EXPECT_FALSE(key_repeats(code)) << code;
    for (int code : {KEY_A, KEY_SPACE, KEY_BACKSPACE, KEY_ENTER, KEY_LEFT, KEY_F5, KEY_KP1})
        EXPECT_TRUE(key_repeats(code)) << code;
}

TEST(InputRepeat, TurnedOffOrGoneWithItsDeviceNothingRepeats)
{
    KeyRepeat repeat = NO_REPEAT;
    repeat_key_event(&repeat, {false, 300, 100}, KEY_A, 1, DEVICE, 0);
    EXPECT_TRUE(repeats_until(&repeat, 0, 1000).empty());
    // Arms the same state again with repeats enabled, so that the empty result at the end is due
    // to the device going away and not to the disabled timing above.
    repeat_key_event(&repeat, TIMING, KEY_A, 1, DEVICE, 0);
    repeat_device_gone(&repeat, OTHER);
    EXPECT_EQ(repeat.code, KEY_A) << "another device went away";
    repeat_device_gone(&repeat, DEVICE);
    EXPECT_TRUE(repeats_until(&repeat, 0, 1000).empty());
}

TEST(InputRepeat, ALateLoopHearsOneRepeatNotABurst)
{
    KeyRepeat repeat = NO_REPEAT;
    repeat_key_event(&repeat, TIMING, KEY_A, 1, DEVICE, 0);
    // By 1000 ms the repeats for 300, 400 and so on up to 1000 have all come due. One poll hands
    // out a single repeat and skips the rest, so an immediate second poll gets -1 and the next one
    // is due at 1100.
    EXPECT_EQ(repeat_take_due(&repeat, 1000 * MS), KEY_A);
    EXPECT_EQ(repeat_take_due(&repeat, 1000 * MS), -1);
    EXPECT_EQ(repeats_until(&repeat, 1001, 1250), (std::vector<int64_t>{1100, 1200}));
    // A rate above 1000 a second comes as an interval of 0: every millisecond.
    repeat_key_event(&repeat, {true, 0, 0}, KEY_A, 1, DEVICE, 0);
    // With a delay of 0 the first repeat is due at the press itself, so the polls at 0, 1, 2, 3
    // and 4 each get one.
    EXPECT_EQ(repeats_until(&repeat, 0, 4).size(), 5u);
}

// --- What the desktop says ---------------------------------------------------

TEST(InputDesktop, TheCompositorsRepeatInfoIsRead)
{
    XServer server;
    ASSERT_TRUE(xserver_start(server));
    std::string dir = make_temp_dir("cq-weston");
    chmod(dir.c_str(), 0700); // libwayland insists on a private runtime directory
    write_text_file(dir + "/weston.ini", "[keyboard]\nrepeat-rate=40\nrepeat-delay=350\n");
    ProgramRun weston = program_start(
        {"weston", "--backend=x11-backend.so", "--use-pixman", "--socket=cq-wayland",
         "--config=" + dir + "/weston.ini"},
        {xserver_display_env(server), "XDG_RUNTIME_DIR=" + dir, "WAYLAND_DISPLAY"});
    // The socket file appearing in the runtime directory is the sign that weston accepts clients;
    // asking earlier would find no compositor.
    bool up = wait_until([&] { return access((dir + "/cq-wayland").c_str(), F_OK) == 0; }, 20);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    setenv("WAYLAND_DISPLAY", "cq-wayland", 1);
    DesktopTiming found = up ? wayland_repeat_timing() : DesktopTiming{{}, nullptr};
    // Stop both programs before the first ASSERT below: a failing ASSERT returns from the test at
    // once and would leave them running.
    kill(weston.pid, SIGTERM);
    program_wait(weston, 10);
    xserver_stop(server);
    ASSERT_TRUE(up) << "weston did not start: " << read_file(weston.err_path);
    ASSERT_NE(found.source, nullptr) << read_file(weston.err_path);
    EXPECT_TRUE(found.timing.enabled);
    EXPECT_EQ(found.timing.delay_ms, 350);
    // The compositor states a rate per second, the timing holds an interval: 1000 / 40 = 25 ms.
    EXPECT_EQ(found.timing.interval_ms, 25);
}

TEST(InputDesktop, NoCompositorAnswersNothing)
{
    // A fresh directory holds no socket, which also keeps a compositor of the developer's own
    // session out of reach. With WAYLAND_DISPLAY unset, libwayland's fallback name wayland-0 is
    // not found there either.
    std::string dir = make_temp_dir("cq-wayland");
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    setenv("WAYLAND_DISPLAY", "nobody-here", 1);
    EXPECT_EQ(wayland_repeat_timing().source, nullptr);
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(wayland_repeat_timing().source, nullptr);
}

// GSettings' keyfile backend stands in for dconf: the same schemas, the
// values in a file of the test's.
static void gnome_settings(const std::string &keyfile)
{
    std::string home = make_temp_dir("cq-gsettings");
    std::filesystem::create_directories(home + "/glib-2.0/settings");
    // The keyfile backend looks for this path below XDG_CONFIG_HOME. GLib picks its default
    // backend once per process, so call this before anything there uses GSettings.
    write_text_file(home + "/glib-2.0/settings/keyfile", keyfile);
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
}

TEST(InputDesktop, GnomesKeyboardAndTouchpadSettingsAreRead)
{
    // Groups are schema paths written with slashes, and values are GVariant text: the uint32
    // prefix is needed because a bare number would be read as a signed integer.
    gnome_settings("[org/gnome/desktop/peripherals/keyboard]\ndelay=uint32 420\n"
                   "repeat-interval=uint32 45\n"
                   "[org/gnome/desktop/peripherals/touchpad]\ntap-to-click=true\n");
    DesktopTiming found = gnome_repeat_timing();
    ASSERT_NE(found.source, nullptr) << "gsettings-desktop-schemas is installed for the tests";
    EXPECT_TRUE(found.timing.enabled);
    EXPECT_EQ(found.timing.delay_ms, 420);
    EXPECT_EQ(found.timing.interval_ms, 45);
    EXPECT_EQ(gnome_tap_to_click(), 1);
}

TEST(InputDesktop, GnomesRepeatTurnedOff)
{
    gnome_settings("[org/gnome/desktop/peripherals/keyboard]\nrepeat=false\n"
                   "[org/gnome/desktop/peripherals/touchpad]\ntap-to-click=false\n");
    DesktopTiming found = gnome_repeat_timing();
    // Repeat turned off is still an answer, so source is set; a null source would mean that
    // nothing was learned.
    ASSERT_NE(found.source, nullptr);
    EXPECT_FALSE(found.timing.enabled);
    EXPECT_EQ(found.timing.delay_ms, 500) << "GNOME's default";
    EXPECT_EQ(gnome_tap_to_click(), 0);
}

// The kernel repeats a keyboard's keys only when it has EV_REP and both a
// delay and a period above 0 (EVIOCSREP 0/0 turns them off); the program's
// repeats follow it.
TEST(InputRepeat, AKeyboardThatTheKernelDoesNotRepeatNeverRepeats)
{
    struct Case {
        bool has_ev_rep;
        int delay_ms, period_ms;
        std::vector<int64_t> repeats;
    };
    // A period of 0 means "off" here, whereas an interval of 0 in a RepeatTiming means as fast as
    // possible. repeat_kernel_timing therefore has to clear enabled for {true, 250, 0} rather than
    // pass the numbers through.
    const Case cases[] = {
        {true, 300, 100, {300, 400, 500, 600}},
        {true, 0, 0, {}},
        {true, 250, 0, {}},
        {true, 0, 33, {}},
        {false, 250, 33, {}},
    };
    for (const Case &c : cases) {
        KeyRepeat repeat = NO_REPEAT;
        RepeatTiming timing = repeat_kernel_timing(c.has_ev_rep, c.delay_ms, c.period_ms);
        repeat_key_event(&repeat, timing, KEY_A, 1, DEVICE, 0);
        EXPECT_EQ(repeats_until(&repeat, 0, 650), c.repeats)
            << c.has_ev_rep << " " << c.delay_ms << "/" << c.period_ms;
    }
}
