// The kernel back end on a real kernel: run inside the input VM (as root,
// udevd running), where uinput makes keyboards and mice. The built program
// hears them and OpenAL Soft's wave writer renders what it plays.
#include "support/desktop.h"
#include "support/fixtures.h"
#include "support/key_player.h"
#include "support/microphone_server.h"
#include "support/mock_bus.h"
#include "support/session.h"
#include "support/uinput.h"
#include "vm/kernel_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

static int count_of(const std::vector<std::string> &tones, const std::string &name)
{
    return (int)std::count(tones.begin(), tones.end(), name);
}

// What a tap of A gives: its press and its release, or nothing.
static std::vector<std::string> a_tapped(bool heard)
{
    if (!heard)
        return {};
    return {"1e-1", "1e-0"};
}

// --- Keys, chords, buttons ---------------------------------------------------

TEST(KernelKeys, PressAndReleasePlayTheirClipsPlacedByKey)
{
    UinputDevice keyboard = uinput_make(KEYBOARD, UINPUT_KEYBOARD);
    ASSERT_GE(keyboard.fd, 0);
    KernelRun k = kernel_prepare();
    if (kernel_start(k, {})) {
        uinput_tap(keyboard, KEY_A, 120);
        sleep_ms(150);
        uinput_tap(keyboard, KEY_RIGHTSHIFT, 120);
    }
    kernel_stop(k);
    uinput_destroy(keyboard);
    EXPECT_EQ(k.result.status, 0) << k.result.err;
    EXPECT_NE(k.result.err.find("Not in a logind session"), std::string::npos) << k.result.err;
    std::vector<Burst> bursts = render_bursts(k.wav);
    ASSERT_EQ(tones_heard(bursts, CLIP_TONES),
              (std::vector<std::string>{"1e-1", "1e-0", "36-1", "36-0"}));
    for (int i : {0, 1})
        EXPECT_GT(bursts[i].left_rms, 4 * bursts[i].right_rms) << "A sounds from the left";
    for (int i : {2, 3})
        EXPECT_GT(bursts[i].right_rms, 4 * bursts[i].left_rms) << "Right Shift from the right";
}

TEST(KernelKeys, AChordOfManyKeysSoundsEveryPressAndRelease)
{
    UinputDevice keyboard = uinput_make(KEYBOARD, UINPUT_KEYBOARD);
    KernelRun k = kernel_prepare();
    // Held together, each key down before the next: the clips come 80 ms
    // apart so that each is heard on its own.
    const int chord[] = {KEY_A, KEY_B, KEY_RIGHTSHIFT, KEY_LEFTSHIFT};
    if (kernel_start(k, {"-r"})) {
        for (int key : chord) {
            uinput_send(keyboard, EV_KEY, key, 1);
            sleep_ms(80);
        }
        for (int key : chord) {
            uinput_send(keyboard, EV_KEY, key, 0);
            sleep_ms(80);
        }
    }
    kernel_stop(k);
    uinput_destroy(keyboard);
    EXPECT_EQ(k.result.status, 0) << k.result.err;
    EXPECT_EQ(heard(k), (std::vector<std::string>{"1e-1", "30-1", "36-1", "2a-1", "1e-0", "30-0",
                                                  "36-0", "2a-0"}));
}

struct MouseCase {
    const char *name;
    const char *option; // one option, or ""
    std::vector<std::string> heard;
};

class KernelMouse : public testing::TestWithParam<MouseCase> {};

// Left, right, middle, side and extra pressed and released; one notch of
// the wheel down, one of the horizontal wheel, and one notch of a
// high-resolution wheel in four steps; then A, which shows the program
// still listened.
TEST_P(KernelMouse, ButtonsAndNotchesSoundAsTheMaskSays)
{
    const MouseCase &c = GetParam();
    UinputDevice keyboard = uinput_make(KEYBOARD, UINPUT_KEYBOARD);
    UinputDevice mouse = uinput_make("cq-test mouse", UINPUT_MOUSE);
    KernelRun k = kernel_prepare();
    std::vector<std::string> options;
    if (*c.option)
        options.push_back(c.option);
    if (kernel_start(k, options)) {
        // Far apart: a mixer late under emulation runs close plays together.
        for (int button : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA}) {
            uinput_send(mouse, EV_KEY, button, 1);
            sleep_ms(120);
            uinput_send(mouse, EV_KEY, button, 0);
            sleep_ms(120);
        }
        uinput_send_frame(mouse, {{EV_REL, REL_WHEEL, -1}, {EV_REL, REL_WHEEL_HI_RES, -120}});
        sleep_ms(120);
        uinput_send_frame(mouse, {{EV_REL, REL_HWHEEL, 1}, {EV_REL, REL_HWHEEL_HI_RES, 120}});
        sleep_ms(120);
        for (int step = 1; step <= 4; step++) {
            if (step < 4)
                uinput_send(mouse, EV_REL, REL_WHEEL_HI_RES, 30);
            else
                uinput_send_frame(mouse, {{EV_REL, REL_WHEEL, 1}, {EV_REL, REL_WHEEL_HI_RES, 30}});
            sleep_ms(15);
        }
        sleep_ms(120);
        uinput_tap(keyboard, KEY_A, 120);
    }
    kernel_stop(k);
    uinput_destroy(mouse);
    uinput_destroy(keyboard);
    EXPECT_EQ(k.result.status, 0) << k.result.err;
    EXPECT_EQ(heard(k), c.heard) << k.result.err;
}

static std::vector<std::string> clicks(int buttons, int notches)
{
    std::vector<std::string> tones;
    for (int i = 0; i < buttons; i++)
        tones.insert(tones.end(), {"ff-1", "ff-0"});
    tones.insert(tones.end(), notches, "ff-1");
    tones.insert(tones.end(), {"1e-1", "1e-0"});
    return tones;
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, KernelMouse,
    testing::Values(MouseCase{"Everything", "", clicks(5, 3)},
                    MouseCase{"NoLeftNorExtra", "--no-click=left,extra", clicks(3, 3)},
                    MouseCase{"NoWheel", "-cwheel", clicks(5, 1)},
                    MouseCase{"NoHorizontalWheel", "-chwheel", clicks(5, 2)},
                    MouseCase{"NoClicks", "-c", clicks(0, 0)}),
    case_name<MouseCase>);

// --- Devices coming and going ------------------------------------------------

TEST(KernelDevices, AKeyboardPluggedInLaterIsHeardAndOnePulledLeavesTheOther)
{
    UinputDevice first = uinput_make(KEYBOARD, UINPUT_KEYBOARD);
    KernelRun k = kernel_prepare();
    UinputDevice second;
    if (kernel_start(k, {"-r"})) {
        second = uinput_make("cq-test second keyboard", UINPUT_KEYBOARD);
        EXPECT_TRUE(wait_for_text(k.run.err_path, "Reading \"cq-test second keyboard\"", 1))
            << "a keyboard plugged in is read within a second";
        sleep_ms(100);
        uinput_tap(second, KEY_B, 120);
        sleep_ms(100);
        // Pulled while its key is down: the other keyboard plays on.
        uinput_send(first, EV_KEY, KEY_A, 1);
        sleep_ms(60);
        uinput_destroy(first);
        EXPECT_TRUE(wait_for_text(k.run.err_path, "\"" + KEYBOARD + "\" went away", 5));
        sleep_ms(100);
        uinput_tap(second, KEY_RIGHTSHIFT, 120);
    }
    kernel_stop(k);
    uinput_destroy(second);
    EXPECT_EQ(k.result.status, 0) << k.result.err;
    std::vector<std::string> tones = heard(k);
    EXPECT_EQ(count_of(tones, "30-1"), 1);
    EXPECT_EQ(count_of(tones, "1e-1"), 1);
    ASSERT_GE(tones.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(tones.end() - 2, tones.end()),
              (std::vector<std::string>{"36-1", "36-0"}))
        << "the keyboard left is still heard";
}

// A name is the device's own: one that holds terminal escapes (a title,
// a cleared screen, the clipboard written) reaches the terminal escaped.
TEST(KernelDevices, ANameWithTerminalEscapesIsPrintedEscaped)
{
    const std::string name = "cq-test \x1b]0;owned\x07\x1b[2J\x1b]52;c;aGk=\x07 keyboard";
    const std::string shown = "cq-test \\x1b]0;owned\\x07\\x1b[2J\\x1b]52;c;aGk=\\x07 keyboard";
    KernelRun k = kernel_prepare();
    UinputDevice keyboard;
    if (kernel_start(k, {}, {"CLATTERQUILL_INPUT=kernel"}, {}, "Seat seat0")) {
        keyboard = uinput_make(name, UINPUT_KEYBOARD);
        EXPECT_TRUE(wait_for_text(k.run.err_path, "Reading \"" + shown + "\"", 10));
        uinput_tap(keyboard, KEY_A, 120);
        sleep_ms(100);
        uinput_destroy(keyboard);
        EXPECT_TRUE(wait_for_text(k.run.err_path, "\"" + shown + "\" went away", 10));
    }
    kernel_stop(k);
    uinput_destroy(keyboard);
    EXPECT_EQ(k.result.status, 0) << k.result.err;
    EXPECT_EQ(k.result.err.find('\x1b'), std::string::npos) << k.result.err;
    EXPECT_EQ(k.result.err.find('\x07'), std::string::npos) << k.result.err;
    EXPECT_EQ(heard(k), (std::vector<std::string>{"1e-1", "1e-0"}));
}

// --- Repeats -----------------------------------------------------------------

struct RepeatCase {
    const char *name;
    std::vector<std::string> options;
    int key;            // held for HOLD_MS
    int repeats;        // presses heard after the first, within one
    int first_gap_ms;   // from the press to the first repeat, 0 for none
    int interval_ms;    // between repeats
    // The keyboard: its kernel timing (EVIOCSREP), or no EV_REP at all.
    UinputKind kind = UINPUT_KEYBOARD;
    int device_delay_ms = 300, device_period_ms = 100;
};
// Not a whole number of intervals: the release comes between two repeats.
constexpr int HOLD_MS = 1030;

class KernelRepeat : public testing::TestWithParam<RepeatCase> {};

// Holds the key for HOLD_MS and times each play of it as its -v line
// appears, in milliseconds from the press: the render's own timeline runs
// slow under emulation.
static std::vector<double> hold_and_time(const UinputDevice &keyboard, int key,
                                         const std::string &err_path)
{
    std::string line = "scancode " + std::to_string(key) + "/";
    size_t seen = read_file(err_path).size();
    std::vector<double> times;
    double start = monotonic_seconds();
    uinput_send(keyboard, EV_KEY, key, 1);
    while (monotonic_seconds() - start < HOLD_MS / 1000.0) {
        sleep_ms(2);
        std::string text = read_file(err_path);
        for (size_t at = text.find(line, seen); at != std::string::npos; at = text.find(line, at + 1))
            times.push_back(1000 * (monotonic_seconds() - start));
        seen = text.rfind('\n') == std::string::npos ? seen : text.rfind('\n') + 1;
    }
    uinput_send(keyboard, EV_KEY, key, 0);
    return times;
}

static double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Times from hold_and_time are when the test saw each -v line; under
// emulation one look can come late (seen: a first repeat at +398 ms, the
// next 7 ms after), which moves one gap. The repeats themselves keep to
// their schedule, so medians give the timing the program kept.
static double median_interval(const std::vector<double> &times)
{
    std::vector<double> gaps;
    for (size_t i = 2; i < times.size(); i++)
        gaps.push_back(times[i] - times[i - 1]);
    return median(gaps);
}

// The delay before the first repeat, as each repeat's time implies it. The
// program times repeats from the press's own time stamp, so the press is
// taken as sent, at 0, not as logged: under load it can be logged late.
static double median_delay(const std::vector<double> &times, double interval_ms)
{
    std::vector<double> delays;
    for (size_t i = 1; i < times.size(); i++)
        delays.push_back(times[i] - (double)(i - 1) * interval_ms);
    return median(delays);
}

// The device's own timing is 300 ms, then every 100 ms, unless the case
// says otherwise.
TEST_P(KernelRepeat, AHeldKeyRepeatsAsTheTimingSays)
{
    const RepeatCase &c = GetParam();
    UinputDevice keyboard = uinput_make(KEYBOARD, c.kind);
    if (c.kind == UINPUT_KEYBOARD) {
        ASSERT_TRUE(uinput_set_repeat(keyboard, c.device_delay_ms, c.device_period_ms));
    }
    KernelRun k = kernel_prepare();
    std::vector<double> times;
    if (kernel_start(k, c.options))
        times = hold_and_time(keyboard, c.key, k.run.err_path);
    kernel_stop(k);
    uinput_destroy(keyboard);
    EXPECT_EQ(k.result.status, 0) << k.result.err;
    ASSERT_FALSE(times.empty()) << k.result.err;
    int repeats = (int)times.size() - 1;
    std::vector<std::string> tones = heard(k);
    std::string pressed = c.key == KEY_A ? "1e-1" : "2a-1";
    // The repeats are heard. Their number comes from the log: under
    // emulation a late mixer starts plays that were apart in one block, and
    // the render runs them together.
    if (repeats > 0) {
        EXPECT_GE(count_of(tones, pressed), 2) << "repeats are heard";
    }
    printf("%s: %d repeats;", c.name, repeats);
    for (size_t i = 1; i < times.size(); i++)
        printf(" %+.0f", times[i] - times[i - 1]);
    printf(" ms\n");
    EXPECT_NEAR(repeats, c.repeats, 1);
    if (c.first_gap_ms && times.size() >= 3) {
        EXPECT_NEAR(median_delay(times, c.interval_ms), c.first_gap_ms, 30) << "the delay";
        EXPECT_NEAR(median_interval(times), c.interval_ms, 10) << "the median interval";
    }
    // Its release, and nothing after it: the repeat ended with the key.
    EXPECT_EQ(count_lines_starting(k.result.err, "scancode " + std::to_string(c.key) + "/"),
              (int)times.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, KernelRepeat,
    testing::Values(
        RepeatCase{"TheDevicesTiming", {}, KEY_A, (HOLD_MS - 300) / 100 + 1, 300, 100},
        RepeatCase{"TheCommandLinesTiming", {"--repeat-delay=200", "--repeat-rate=20"}, KEY_A,
                   (HOLD_MS - 200) / 50 + 1, 200, 50},
        RepeatCase{"OnlyTheDelayGiven", {"--repeat-delay=500"}, KEY_A, (HOLD_MS - 500) / 100 + 1,
                   500, 100},
        RepeatCase{"NoRepeat", {"-r"}, KEY_A, 0, 0, 0},
        RepeatCase{"ModifiersNeverRepeat", {}, KEY_LEFTSHIFT, 0, 0, 0},
        // A keyboard that the kernel does not repeat repeats in the program
        // neither, whatever the command line asks.
        RepeatCase{"TheKernelsRepeatOff", {}, KEY_A, 0, 0, 0, UINPUT_KEYBOARD, 0, 0},
        RepeatCase{"TheKernelsRepeatOffAndARateAsked", {"--repeat-rate=20"}, KEY_A, 0, 0, 0,
                   UINPUT_KEYBOARD, 0, 0},
        RepeatCase{"NoEvRep", {}, KEY_A, 0, 0, 0, UINPUT_KEYBOARD_NO_REPEAT}),
    case_name<RepeatCase>);

TEST(KernelRepeat, ANewPressEndsTheRepeatOfTheKeyBefore)
{
    UinputDevice keyboard = uinput_make(KEYBOARD, UINPUT_KEYBOARD);
    ASSERT_TRUE(uinput_set_repeat(keyboard, 300, 100));
    KernelRun k = kernel_prepare();
    if (kernel_start(k, {})) {
        uinput_send(keyboard, EV_KEY, KEY_A, 1);
        sleep_ms(550); // A repeats three times
        uinput_send(keyboard, EV_KEY, KEY_B, 1);
        sleep_ms(150); // B not yet
        uinput_send(keyboard, EV_KEY, KEY_B, 0);
        sleep_ms(400); // A still held, but it was not the last key pressed
        uinput_send(keyboard, EV_KEY, KEY_A, 0);
    }
    kernel_stop(k);
    uinput_destroy(keyboard);
    std::vector<std::string> tones = heard(k);
    EXPECT_NEAR(count_of(tones, "1e-1"), 3, 1);
    EXPECT_EQ(count_of(tones, "30-1"), 1);
    ASSERT_GE(tones.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(tones.end() - 3, tones.end()),
              (std::vector<std::string>{"30-1", "30-0", "1e-0"}));
}

// Scroll Lock pressed twice mutes: B is silent; twice more unmutes: B is
// heard. With A as the mute key, its repeats never count as the second
// press: held, it is heard throughout, and so is B after it.
TEST(KernelMute, TheDoublePressMutesAndUnmutesAndRepeatsNeverCount)
{
    UinputDevice keyboard = uinput_make(KEYBOARD, UINPUT_KEYBOARD);
    ASSERT_TRUE(uinput_set_repeat(keyboard, 300, 100));
    KernelRun k = kernel_prepare();
    if (kernel_start(k, {})) {
        for (int i = 0; i < 2; i++)
            uinput_tap(keyboard, KEY_SCROLLLOCK, 30), sleep_ms(100);
        uinput_tap(keyboard, KEY_B, 120);
        sleep_ms(100);
        for (int i = 0; i < 2; i++)
            uinput_tap(keyboard, KEY_SCROLLLOCK, 30), sleep_ms(100);
        uinput_tap(keyboard, KEY_RIGHTSHIFT, 120);
    }
    kernel_stop(k);
    EXPECT_EQ(heard(k), (std::vector<std::string>{"36-1", "36-0"})) << k.result.err;
    EXPECT_EQ(count_lines_starting(k.result.err, "Mute "), 2);

    KernelRun mute_a = kernel_prepare();
    if (kernel_start(mute_a, {"-m", "30"})) {
        uinput_send(keyboard, EV_KEY, KEY_A, 1);
        sleep_ms(850);
        uinput_send(keyboard, EV_KEY, KEY_A, 0);
        sleep_ms(100);
        uinput_tap(keyboard, KEY_B, 120);
    }
    kernel_stop(mute_a);
    uinput_destroy(keyboard);
    std::vector<std::string> tones = heard(mute_a);
    EXPECT_NEAR(count_of(tones, "1e-1"), 1 + (850 - 300) / 100 + 1, 1);
    EXPECT_EQ(count_of(tones, "30-1"), 1) << mute_a.result.err;
    EXPECT_EQ(count_lines_starting(mute_a.result.err, "Mute "), 0);
}

// --- Who may read the devices ------------------------------------------------

static std::vector<std::string> as_nobody(bool in_input_group)
{
    std::vector<std::string> prefix = {"setpriv", "--reuid=65534", "--regid=65534"};
    if (in_input_group)
        prefix.push_back("--groups=" + std::to_string(getgrnam("input")->gr_gid));
    else
        prefix.push_back("--clear-groups");
    return prefix;
}

TEST(KernelAccess, OutsideTheInputGroupOneLineSaysWhatIsMissingAndTheStatusIs1)
{
    UinputDevice keyboard = uinput_make(KEYBOARD, UINPUT_KEYBOARD);
    ASSERT_NE(getgrnam("input"), nullptr) << "udev makes the group";
    KernelRun k = kernel_prepare();
    std::string config = kernel_config(k);
    std::vector<std::string> args = as_nobody(false);
    args.insert(args.end(), {CLATTERQUILL_BINARY, "-p", k.clips});
    k.result = program_run(args, {"ALSOFT_CONF=" + config, "CLATTERQUILL_INPUT=kernel"}, 60);
    uinput_destroy(keyboard);
    EXPECT_EQ(k.result.status, 1);
    // Both ways: the service (not running here), or the group.
    EXPECT_EQ(count_lines_starting(k.result.err, "Cannot read any keyboard: the input service is "
                                                 "not running (/run/clatterquill/input.socket: "),
              1)
        << k.result.err;
    EXPECT_NE(k.result.err.find(", and /dev/input/event"), std::string::npos) << k.result.err;
    EXPECT_NE(k.result.err.find("the group \"input\"; enable the service (sudo systemctl enable "
                                "--now clatterquill-input.socket) or join the group (sudo adduser "
                                "nobody input, then log out and in again)\n"),
              std::string::npos)
        << k.result.err;
    EXPECT_EQ(std::count(k.result.err.begin(), k.result.err.end(), '\n'), 1) << k.result.err;
}

// Plugged in while it runs: udev hands the new node to the group before
// libinput hears of it, so the first open succeeds.
TEST(KernelAccess, InsideTheInputGroupItPlaysAndHearsAKeyboardPluggedIn)
{
    KernelRun k = kernel_prepare();
    UinputDevice keyboard;
    if (kernel_start(k, {}, {"CLATTERQUILL_INPUT=kernel"}, as_nobody(true), "Seat seat0")) {
        keyboard = uinput_make(KEYBOARD, UINPUT_KEYBOARD);
        EXPECT_TRUE(wait_for_text(k.run.err_path, "Reading \"" + KEYBOARD + "\"", 5));
        sleep_ms(100);
        uinput_tap(keyboard, KEY_A, 120);
    }
    kernel_stop(k);
    uinput_destroy(keyboard);
    EXPECT_EQ(k.result.status, 0) << k.result.err;
    EXPECT_EQ(k.result.err.find("Cannot open"), std::string::npos) << k.result.err;
    EXPECT_EQ(heard(k), (std::vector<std::string>{"1e-1", "1e-0"})) << k.result.err;
}

// What leaves keys unheard at the start is said in one line, without -v;
// the run goes on, listening for devices.
struct UnheardCase {
    const char *name;
    std::vector<std::string> env;
    bool as_nobody;          // in the group "input", beside a keyboard it may not read
    bool hide_udev_records;  // an empty /run/udev: udev knows of no device
    const char *said;
    bool plays;              // the keyboard it may read is heard
};

class KernelUnheard : public testing::TestWithParam<UnheardCase> {};

TEST_P(KernelUnheard, OneLineSaysWhatIsNotHeard)
{
    const UnheardCase &c = GetParam();
    UinputDevice keyboard = uinput_make(KEYBOARD, UINPUT_KEYBOARD);
    UinputDevice closed = uinput_make("cq-test closed keyboard", UINPUT_KEYBOARD);
    ASSERT_EQ(chmod(closed.node.c_str(), 0600), 0); // root's alone
    KernelRun k = kernel_prepare();
    std::vector<std::string> args;
    if (c.as_nobody)
        args = as_nobody(true);
    if (c.hide_udev_records)
        args.insert(args.end(), {"unshare", "-m", "sh", "-c",
                                 "mount -t tmpfs none /run/udev && exec \"$@\"", "sh"});
    args.insert(args.end(), {CLATTERQUILL_BINARY, "-p", k.clips});
    std::vector<std::string> env = {"ALSOFT_CONF=" + kernel_config(k), "CLATTERQUILL_INPUT=kernel",
                                    "CLATTERQUILL_WAV_DIR"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    k.run = program_start(args, env);
    if (wait_for_text(k.run.err_path, c.said, 60)) {
        sleep_ms(300);
        uinput_tap(keyboard, KEY_A, 120);
    }
    kernel_stop(k);
    uinput_destroy(closed);
    uinput_destroy(keyboard);
    EXPECT_EQ(k.result.status, 0) << k.result.err;
    EXPECT_NE(k.result.err.find(c.said), std::string::npos) << k.result.err;
    EXPECT_EQ(std::count(k.result.err.begin(), k.result.err.end(), '\n'), 1) << k.result.err;
    EXPECT_EQ(heard(k), a_tapped(c.plays));
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, KernelUnheard,
    testing::Values(
        UnheardCase{"NoKeyboardOnTheSeat", {"XDG_SEAT=seat1"}, false, false,
                    "No keyboard on seat1: listening for one plugged in or attached to the seat\n",
                    false},
        UnheardCase{"UdevListsNoDevices", {}, false, true,
                    "udev lists no input devices (is systemd-udevd running?): listening for the "
                    "devices it adds\n",
                    false},
        UnheardCase{"OneKeyboardUnreadable", {}, true, false,
                    " (not allowed): its keys are not heard, the other devices' are\n", true}),
    case_name<UnheardCase>);

// --- The end of the run ------------------------------------------------------

// The wave writer fixes its header's sizes when audio is closed: sizes
// that match the file show that the teardown ran.
static bool header_complete(const std::string &wav)
{
    std::ifstream file(wav, std::ios::binary);
    unsigned char head[8] = {};
    file.read((char *)head, 8);
    uint32_t riff = head[4] | head[5] << 8 | head[6] << 16 | (uint32_t)head[7] << 24;
    return riff > 0 && riff + 8 == std::filesystem::file_size(wav);
}

class KernelEnd : public testing::TestWithParam<int> {};

TEST_P(KernelEnd, TheSignalEndsTheLoopAndTheTeardownRuns)
{
    UinputDevice keyboard = uinput_make(KEYBOARD, UINPUT_KEYBOARD);
    KernelRun k = kernel_prepare();
    if (kernel_start(k, {}))
        uinput_tap(keyboard, KEY_A, 120);
    kernel_stop(k, GetParam());
    uinput_destroy(keyboard);
    EXPECT_EQ(k.result.status, 0) << k.result.err;
    EXPECT_TRUE(header_complete(k.wav));
    EXPECT_EQ(heard(k), (std::vector<std::string>{"1e-1", "1e-0"}));
}

INSTANTIATE_TEST_SUITE_P(Kernel, KernelEnd, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int> &info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// --- Which back end ----------------------------------------------------------

struct ChoiceCase {
    const char *name;
    std::vector<std::string> env;
    const char *says; // under -v, or on standard error for X11
    bool plays;       // the kernel's devices are heard
};

class KernelChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(KernelChoice, TheEnvironmentChoosesTheBackEnd)
{
    const ChoiceCase &c = GetParam();
    UinputDevice keyboard = uinput_make(KEYBOARD, UINPUT_KEYBOARD);
    KernelRun k = kernel_prepare();
    std::vector<std::string> env = {"CLATTERQUILL_INPUT", "DISPLAY", "WAYLAND_DISPLAY",
                                    "XDG_SESSION_TYPE"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    if (c.plays) {
        if (kernel_start(k, {}, env))
            uinput_tap(keyboard, KEY_A, 120);
        kernel_stop(k);
    } else {
        std::string config = kernel_config(k);
        env.push_back("ALSOFT_CONF=" + config);
        k.result = program_run({CLATTERQUILL_BINARY, "-v", "-p", k.clips}, env, 60);
    }
    uinput_destroy(keyboard);
    EXPECT_EQ(k.result.status, 0) << k.result.err;
    EXPECT_NE(k.result.err.find(c.says), std::string::npos) << k.result.err;
    EXPECT_EQ(heard(k), a_tapped(c.plays));
}

// No compositor runs here: WAYLAND_DISPLAY names none, which the choice
// does not ask.
INSTANTIATE_TEST_SUITE_P(
    Kernel, KernelChoice,
    testing::Values(
        ChoiceCase{"TheConsole", {}, "there is no display, and /dev/input holds event devices", true},
        ChoiceCase{"Wayland", {"WAYLAND_DISPLAY=wayland-9"}, "WAYLAND_DISPLAY is set", true},
        ChoiceCase{"WaylandSessionType", {"XDG_SESSION_TYPE=wayland", "DISPLAY=:9"},
                   "XDG_SESSION_TYPE is \"wayland\"", true},
        ChoiceCase{"AskedFor", {"CLATTERQUILL_INPUT=kernel", "DISPLAY=:9"},
                   "CLATTERQUILL_INPUT is \"kernel\"", true},
        ChoiceCase{"X11AskedFor", {"CLATTERQUILL_INPUT=x11"}, "Unable to open display\n", false},
        ChoiceCase{"X11Session", {"DISPLAY=:9"}, "Unable to open display\n", false}),
    case_name<ChoiceCase>);

// --- Only the user's own session ---------------------------------------------

// No logind runs in this machine, so the test keeps logind's records
// itself, in the places and forms that the sd-login library reads: the
// program's cgroup names its session scope, and /run/systemd/sessions/ID
// says whether the session is active (written whole, as logind does).
constexpr char SESSION_SCOPE[] = "/sys/fs/cgroup/user.slice/user-0.slice/session-c7.scope";

static void session_record(bool active)
{
    std::filesystem::create_directories("/run/systemd/sessions");
    write_text_file("/run/systemd/sessions/.c7.tmp",
                    std::string("UID=0\nUSER=root\nACTIVE=") + (active ? "1" : "0") +
                        "\nSTATE=" + (active ? "active" : "online") + "\nSEAT=seat0\nTYPE=wayland\n");
    std::filesystem::rename("/run/systemd/sessions/.c7.tmp", "/run/systemd/sessions/c7");
}

TEST(KernelSession, NothingPlaysWhileTheSessionIsNotTheActiveOne)
{
    std::error_code failed;
    std::filesystem::create_directories(SESSION_SCOPE, failed);
    ASSERT_FALSE(failed) << "a cgroup2 tree at /sys/fs/cgroup: " << failed.message();
    session_record(false);
    UinputDevice keyboard = uinput_make(KEYBOARD, UINPUT_KEYBOARD);
    ASSERT_TRUE(uinput_set_repeat(keyboard, 300, 100));
    KernelRun k = kernel_prepare();
    std::vector<double> times;
    // The program's own process joins the scope before it starts.
    std::vector<std::string> in_scope = {
        "sh", "-c", std::string("echo $$ > ") + SESSION_SCOPE + "/cgroup.procs && exec \"$@\"", "sh"};
    if (kernel_start(k, {}, {"CLATTERQUILL_INPUT=kernel"}, in_scope,
                     "Session c7 is not the active one")) {
        uinput_tap(keyboard, KEY_A, 120); // typed while another session has the seat
        sleep_ms(300);
        session_record(true);
        EXPECT_TRUE(wait_for_text(k.run.err_path, "Session c7 is active again", 10));
        EXPECT_TRUE(wait_for_text(k.run.err_path, "Reading \"" + KEYBOARD + "\"", 10));
        sleep_ms(300);
        uinput_tap(keyboard, KEY_B, 120);
        sleep_ms(300);
        // The keyboard taken again keeps its own repeat timing.
        times = hold_and_time(keyboard, KEY_A, k.run.err_path);
        sleep_ms(300);
        session_record(false);
        EXPECT_TRUE(wait_for_text(k.run.err_path, "\"" + KEYBOARD + "\" went away", 10))
            << "the devices are let go while another session has the seat";
        sleep_ms(300);
        uinput_tap(keyboard, KEY_RIGHTSHIFT, 120);
    }
    kernel_stop(k);
    uinput_destroy(keyboard);
    std::filesystem::remove("/run/systemd/sessions/c7");
    EXPECT_EQ(k.result.status, 0) << k.result.err;
    EXPECT_NE(k.result.err.find("Session c7: playing only while it is the active one"),
              std::string::npos)
        << k.result.err;
    ASSERT_GE(times.size(), 3u) << k.result.err;
    EXPECT_NEAR(median_delay(times, 100), 300, 30) << "the keyboard's own delay";
    EXPECT_NEAR(median_interval(times), 100, 10) << "the keyboard's own interval";
    // B, then the held A; neither the A typed before nor the Right Shift
    // typed after, while another session had the seat. Under emulation a
    // late mixer runs A's release into its last repeat, so A's plays are
    // only counted, and seen to repeat.
    std::vector<std::string> tones = heard(k);
    ASSERT_GE(tones.size(), 2u) << k.result.err;
    EXPECT_EQ(std::vector<std::string>(tones.begin(), tones.begin() + 2),
              (std::vector<std::string>{"30-1", "30-0"}))
        << k.result.err;
    EXPECT_GE(count_of(tones, "1e-1"), 2) << "repeats are heard";
    EXPECT_EQ(count_of(tones, "36-1") + count_of(tones, "36-0"), 0) << k.result.err;
}

// The screen locked while the session stays the active one: logind's
// LockedHint, from its stand-in on a private system bus. The devices are let
// go until it is unlocked.
TEST(KernelSession, NothingPlaysWhileTheSessionIsLocked)
{
    std::error_code failed;
    std::filesystem::create_directories(SESSION_SCOPE, failed);
    ASSERT_FALSE(failed) << "a cgroup2 tree at /sys/fs/cgroup: " << failed.message();
    session_record(true);
    UinputDevice keyboard = uinput_make(KEYBOARD, UINPUT_KEYBOARD);
    KernelRun k = kernel_prepare();
    MockBus logind;
    ASSERT_TRUE(mock_bus_start(logind, k.dir, MOCK_LOGIND, "org.freedesktop.login1", 120));
    ASSERT_TRUE(mock_logind_add_session(logind, "c7"));
    std::vector<std::string> in_scope = {
        "sh", "-c", std::string("echo $$ > ") + SESSION_SCOPE + "/cgroup.procs && exec \"$@\"", "sh"};
    auto readings = [&] { return count_lines_starting(read_file(k.run.err_path), "Reading \"" + KEYBOARD); };
    if (kernel_start(k, {}, {"CLATTERQUILL_INPUT=kernel", "DBUS_SYSTEM_BUS_ADDRESS=" + logind.address},
                     in_scope)) {
        uinput_tap(keyboard, KEY_A, 120);
        sleep_ms(300);
        EXPECT_TRUE(mock_logind_set_locked(logind, "c7", true));
        EXPECT_TRUE(wait_for_text(k.run.err_path, "The screen is locked, as logind says", 30));
        EXPECT_TRUE(wait_for_text(k.run.err_path, "\"" + KEYBOARD + "\" went away", 10))
            << "the devices are let go while the screen is locked";
        uinput_tap(keyboard, KEY_RIGHTSHIFT, 120); // the password typed to unlock
        sleep_ms(300);
        EXPECT_TRUE(mock_logind_set_locked(logind, "c7", false));
        EXPECT_TRUE(wait_for_text(k.run.err_path, "The screen is unlocked", 30));
        EXPECT_TRUE(wait_until([&] { return readings() >= 2; }, 10)) << "read again";
        sleep_ms(300);
        uinput_tap(keyboard, KEY_B, 120);
    }
    kernel_stop(k);
    mock_bus_stop(logind);
    uinput_destroy(keyboard);
    std::filesystem::remove("/run/systemd/sessions/c7");
    EXPECT_EQ(k.result.status, 0) << k.result.err;
    EXPECT_EQ(heard(k), (std::vector<std::string>{"1e-1", "1e-0", "30-1", "30-0"})) << k.result.err;
}

// --- Touchpad taps -------------------------------------------------------------

struct TapCase {
    const char *name;
    const char *tap_to_click; // GNOME's setting in the keyfile, or null: the console
    bool clicks;
};

class KernelTap : public testing::TestWithParam<TapCase> {};

// GNOME's settings come through GSettings' keyfile backend; on a desktop
// (a DISPLAY named) the program follows them, on the console libinput's own
// default (taps off) holds.
TEST_P(KernelTap, ATapClicksWhereTheDesktopHasTapToClickOn)
{
    const TapCase &c = GetParam();
    UinputDevice keyboard = uinput_make(KEYBOARD, UINPUT_KEYBOARD);
    UinputDevice touchpad = uinput_make("cq-test touchpad", UINPUT_TOUCHPAD);
    KernelRun k = kernel_prepare();
    std::vector<std::string> env = {"CLATTERQUILL_INPUT=kernel"};
    if (c.tap_to_click) {
        std::string config = k.dir + "/config";
        std::filesystem::create_directories(config + "/glib-2.0/settings");
        write_text_file(config + "/glib-2.0/settings/keyfile",
                        std::string("[org/gnome/desktop/peripherals/touchpad]\ntap-to-click=") +
                            c.tap_to_click + "\n");
        env.insert(env.end(), {"DISPLAY=:9", "GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + config});
    }
    if (kernel_start(k, {}, env, {}, "Reading \"cq-test touchpad\"")) {
        uinput_tap_touchpad(touchpad);
        sleep_ms(600); // libinput tells a tap from a drag after a timeout
        uinput_tap(keyboard, KEY_A, 120);
    }
    kernel_stop(k);
    uinput_destroy(touchpad);
    uinput_destroy(keyboard);
    EXPECT_EQ(k.result.status, 0) << k.result.err;
    EXPECT_NE(k.result.err.find("Reading \"cq-test touchpad\" (/dev/input/event"), std::string::npos);
    EXPECT_NE(k.result.err.find("): touchpad"), std::string::npos) << k.result.err;
    std::vector<std::string> expected = {"1e-1", "1e-0"};
    if (c.clicks)
        expected.insert(expected.begin(), {"ff-1", "ff-0"});
    EXPECT_EQ(heard(k), expected) << k.result.err;
}

INSTANTIATE_TEST_SUITE_P(Kernel, KernelTap,
                         testing::Values(TapCase{"GnomeOn", "true", true},
                                         TapCase{"GnomeOff", "false", false},
                                         TapCase{"TheConsole", nullptr, false}),
                         case_name<TapCase>);

// --- The tray build ----------------------------------------------------------
#ifdef CLATTERQUILL_TRAY_BINARY

// Without access to any keyboard the tray build does not end: its window
// and a notification say what is missing. Here the program is root without
// its capabilities, and the nodes belong to another user, so that the
// private desktop (bus, X server) stays root's own. SIGTERM then ends it as
// its Quit does.
TEST(KernelTray, WithoutAccessTheWindowAndANotificationSaySoAndSIGTERMEndsIt)
{
    UinputDevice keyboard = uinput_make(KEYBOARD, UINPUT_KEYBOARD);
    std::vector<std::string> nodes = {keyboard.node};
    for (const auto &entry : std::filesystem::directory_iterator("/dev/input"))
        if (entry.path().filename().string().starts_with("event"))
            nodes.push_back(entry.path().string());
    std::vector<struct stat> kept(nodes.size());
    for (size_t i = 0; i < nodes.size(); i++) {
        ASSERT_EQ(stat(nodes[i].c_str(), &kept[i]), 0) << nodes[i];
        ASSERT_EQ(chown(nodes[i].c_str(), 12345, 12345), 0) << nodes[i];
        chmod(nodes[i].c_str(), 0600);
    }
    KernelRun k = kernel_prepare();
    XServer server;
    ASSERT_TRUE(xserver_start(server, 60));
    Desktop desktop;
    ASSERT_TRUE(desktop_start(desktop, k.dir + "/home", 60));
    std::string shown = k.dir + "/notifications.log";
    ASSERT_TRUE(desktop_start_notifications(desktop, shown, 60));
    std::string config = write_openal_config(k.dir, "");
    std::vector<std::string> env = desktop_env(desktop);
    env.insert(env.end(), {"ALSOFT_CONF=" + config, "CLATTERQUILL_INPUT=kernel",
                           xserver_display_env(server), "CLATTERQUILL_WAV_DIR"});
    k.run = program_start({"setpriv", "--bounding-set=-all", "--inh-caps=-all",
                           CLATTERQUILL_TRAY_BINARY, "-v", "--no-tray", "-p", k.clips},
                          env);
    EXPECT_TRUE(wait_for_text(shown, "clatterquill cannot hear the keyboard | Cannot read any "
                                     "keyboard: the input service is not running",
                              60))
        << read_file(shown) << read_file(k.run.err_path);
    ProgramResult window = desktop_drive(desktop, server, {"window"}, 60);
    EXPECT_EQ(window.status, 0) << window.err << window.out;
    EXPECT_TRUE(program_running(k.run)) << "it waits for a keyboard it may read";
    kill(k.run.pid, SIGTERM);
    k.result = program_wait(k.run, 30);
    desktop_stop(desktop);
    xserver_stop(server);
    // The devices as they were, for the cases after this one.
    for (size_t i = 0; i < nodes.size(); i++) {
        EXPECT_EQ(chown(nodes[i].c_str(), kept[i].st_uid, kept[i].st_gid), 0) << nodes[i];
        chmod(nodes[i].c_str(), kept[i].st_mode & 07777);
    }
    uinput_destroy(keyboard);
    EXPECT_EQ(k.result.status, 0) << k.result.err;
    EXPECT_EQ(count_lines_starting(k.result.err, "Cannot read any keyboard: "), 1) << k.result.err;
}
// Two keyboards told apart by name: one switched off, one with a set of its
// own, as settings.ini and the window choose; a restart and a replug keep
// both, as they are saved by name.
constexpr ClipTone OWN_SET[] = {{"1e-1", 6000}};
constexpr ClipTone DEVICE_TONES[] = {{"in use", 1000}, {"in use, released", 2000}, {"own", 6000}};

TEST(KernelTray, EachKeyboardSoundsOrNotAndPlaysItsOwnSetByItsName)
{
    const std::string laptop_name = "cq-test laptop", external_name = "cq-test external";
    UinputDevice laptop = uinput_make(laptop_name, UINPUT_KEYBOARD);
    UinputDevice external = uinput_make(external_name, UINPUT_KEYBOARD);
    KernelRun k = kernel_prepare();
    XServer server;
    ASSERT_TRUE(xserver_start(server, 60));
    Desktop desktop;
    ASSERT_TRUE(desktop_start(desktop, k.dir + "/home", 60));
    std::filesystem::create_directories(desktop.dir + "/data/clatterquill/clips");
    write_tone_clips(desktop.dir + "/data/clatterquill/clips/own", OWN_SET, CLIP_SECONDS);
    std::filesystem::create_directories(desktop_config_dir(desktop) + "/clatterquill");
    write_text_file(desktop_config_dir(desktop) + "/clatterquill/settings.ini",
               "[clatterquill]\ndevices-off=" + external_name + ";\ndevice-clip-sets=" +
                   laptop_name + "=own;\n");
    auto start = [&](const std::string &wav, const std::string &ready) {
        k.wav = k.dir + "/" + wav;
        std::vector<std::string> env = desktop_env(desktop);
        env.insert(env.end(), {"ALSOFT_CONF=" + kernel_config(k), "CLATTERQUILL_INPUT=kernel",
                               xserver_display_env(server), "CLATTERQUILL_WAV_DIR"});
        k.run = program_start({CLATTERQUILL_TRAY_BINARY, "-v", "--no-tray", "--preferences", "-p",
                               k.clips},
                              env);
        EXPECT_TRUE(wait_for_text(k.run.err_path, "Reading \"" + ready + "\"", 60))
            << read_file(k.run.err_path);
        sleep_ms(300);
    };
    auto drive = [&](const std::vector<std::string> &words) {
        ProgramResult result = desktop_drive(desktop, server, words, 60);
        EXPECT_EQ(result.status, 0) << result.err << result.out;
        return result.out;
    };

    start("first.wav", external_name);
    uinput_tap(laptop, KEY_A, 120);
    sleep_ms(300);
    uinput_tap(external, KEY_A, 120); // off
    sleep_ms(300);
    std::string state = drive({"state", "check", external_name, "on"});
    uinput_tap(external, KEY_A, 120);
    sleep_ms(300);
    drive({"check", external_name, "off"});
    sleep_ms(800); // written once it has rested
    kernel_stop(k);
    std::vector<std::string> first = tones_rendered(k.wav, DEVICE_TONES);

    // The laptop's keyboard pulled, the program started again, the keyboard back.
    uinput_destroy(laptop);
    start("second.wav", external_name);
    laptop = uinput_make(laptop_name, UINPUT_KEYBOARD);
    EXPECT_TRUE(wait_for_text(k.run.err_path, "Reading \"" + laptop_name + "\"", 60));
    sleep_ms(300);
    uinput_tap(laptop, KEY_A, 120);
    sleep_ms(300);
    uinput_tap(external, KEY_A, 120);
    kernel_stop(k);
    std::vector<std::string> second = tones_rendered(k.wav, DEVICE_TONES);
    desktop_stop(desktop);
    xserver_stop(server);
    uinput_destroy(laptop);
    uinput_destroy(external);

    EXPECT_NE(state.find(laptop_name + "=on\n"), std::string::npos) << state;
    EXPECT_NE(state.find(external_name + "=off\n"), std::string::npos) << state;
    EXPECT_NE(state.find("Clip set of " + laptop_name + "=own\n"), std::string::npos) << state;
    // The own set has no release clip, and -f is off: its release is silent.
    EXPECT_EQ(first, (std::vector<std::string>{"own", "in use", "in use, released"}));
    EXPECT_EQ(second, (std::vector<std::string>{"own"}));
    EXPECT_EQ(k.result.status, 0) << k.result.err;
}
// The silences of shortcuts and of listed keys, chosen in settings.ini,
// through the kernel's devices as through X RECORD.
TEST(KernelTray, ShortcutsAndListedKeysAreSilent)
{
    UinputDevice keyboard = uinput_make(KEYBOARD, UINPUT_KEYBOARD);
    KernelRun k = kernel_prepare();
    XServer server;
    ASSERT_TRUE(xserver_start(server, 60));
    Desktop desktop;
    ASSERT_TRUE(desktop_start(desktop, k.dir + "/home", 60));
    std::filesystem::create_directories(desktop_config_dir(desktop) + "/clatterquill");
    write_text_file(desktop_config_dir(desktop) + "/clatterquill/settings.ini",
                    "[clatterquill]\nsilent-shortcuts=true\nsilent-keys=48;\n");
    std::vector<std::string> env = desktop_env(desktop);
    env.insert(env.end(), {"ALSOFT_CONF=" + kernel_config(k), "CLATTERQUILL_INPUT=kernel",
                           xserver_display_env(server), "CLATTERQUILL_WAV_DIR"});
    k.run = program_start({CLATTERQUILL_TRAY_BINARY, "-v", "--no-tray", "-p", k.clips}, env);
    ASSERT_TRUE(wait_for_text(k.run.err_path, "Reading \"" + KEYBOARD + "\"", 60))
        << read_file(k.run.err_path);
    sleep_ms(300);
    auto key = [&](int code, int value) {
        uinput_send(keyboard, EV_KEY, code, value);
        sleep_ms(150);
    };
    // Shift is no shortcut; Ctrl (no clip of its own here) is; B is listed.
    for (int modifier : {KEY_LEFTSHIFT, KEY_LEFTCTRL}) {
        key(modifier, 1);
        key(KEY_A, 1);
        key(KEY_A, 0);
        key(modifier, 0);
    }
    key(KEY_B, 1);
    key(KEY_B, 0);
    key(KEY_A, 1);
    key(KEY_A, 0);
    kernel_stop(k);
    desktop_stop(desktop);
    xserver_stop(server);
    uinput_destroy(keyboard);
    EXPECT_EQ(heard(k), (std::vector<std::string>{"2a-1", "1e-1", "1e-0", "2a-0", "1e-1", "1e-0"}));
    EXPECT_EQ(k.result.status, 0) << k.result.err;
}
#endif

// --- Recording the keyboard ------------------------------------------------

// clatterquill-record hears the kernel's devices as the program does: each
// key reaches the session with the kernel's time stamp and plays nothing;
// SIGTERM, which the kernel back end takes on its own thread, cancels the
// session, and nothing is written. (The microphone, a private PulseAudio's
// null sink, hears silence: no sound is needed here.)
TEST(KernelRecord, TheKeysReachTheSessionAndASignalCancelsIt)
{
    MicrophoneServer microphone;
    std::string why;
    if (!microphone_server_start(microphone, MICROPHONE_PULSEAUDIO, &why))
        GTEST_SKIP() << why;
    UinputDevice keyboard = uinput_make(KEYBOARD, UINPUT_KEYBOARD);
    std::string home = make_temp_dir("cq-kernel-record");
    std::vector<std::string> env = microphone_server_env(microphone);
    for (const char *change : {"CLATTERQUILL_INPUT=kernel", "DISPLAY", "WAYLAND_DISPLAY"})
        env.push_back(change);
    env.push_back("XDG_DATA_HOME=" + home);
    ProgramRun run = program_start({CLATTERQUILL_RECORD_BINARY, "-v", "Kernel"}, env);
    bool listening = wait_for_text(run.err_path, "Reading \"" + KEYBOARD + "\"", 60) &&
                     wait_for_text(run.out_path, "Recording from", 60);
    EXPECT_TRUE(listening) << read_file(run.err_path);
    if (listening) {
        uinput_tap(keyboard, KEY_A, 120);
        uinput_tap(keyboard, KEY_B, 120);
        EXPECT_TRUE(wait_for_text(run.err_path, "Heard B release at ", 30)) << read_file(run.err_path);
        kill(run.pid, SIGTERM);
    }
    ProgramResult result = program_wait(run, 30);
    uinput_destroy(keyboard);
    microphone_server_stop(microphone);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("Heard A press at "), std::string::npos) << result.err;
    EXPECT_NE(result.out.find("the keyboard heard through the kernel's input devices"),
              std::string::npos) << result.out;
    EXPECT_NE(result.err.find("cancelled: nothing was written"), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(home + "/clatterquill"));
}

// A whole session through the kernel's devices: each uinput key event's
// clip of the fixture set is played into the null sink 30 ms later, over
// noise at -50 dB; the set holds each key's own clips.
TEST(KernelRecord, ASessionTypedOnTheKernelsDevicesLinesUpWithItsRecording)
{
    MicrophoneServer microphone;
    std::string why;
    if (!microphone_server_start(microphone, MICROPHONE_PULSEAUDIO, &why))
        GTEST_SKIP() << why;
    microphone_server_use(microphone); // the key player's
    ASSERT_TRUE(key_player_open(-50));
    UinputDevice keyboard = uinput_make(KEYBOARD, UINPUT_KEYBOARD);
    std::string home = make_temp_dir("cq-kernel-record");
    std::string fifo = home + "/stdin";
    mkfifo(fifo.c_str(), 0600);
    int commands = open(fifo.c_str(), O_RDWR);
    std::vector<std::string> env = microphone_server_env(microphone);
    for (const char *change : {"CLATTERQUILL_INPUT=kernel", "DISPLAY", "WAYLAND_DISPLAY"})
        env.push_back(change);
    env.push_back("XDG_DATA_HOME=" + home);
    ProgramRun run = program_start({CLATTERQUILL_RECORD_BINARY, "-v", "Kernel"}, env, fifo);
    bool listening = wait_for_text(run.err_path, "Reading \"" + KEYBOARD + "\"", 60) &&
                     wait_for_text(run.out_path, "Recording from", 60);
    EXPECT_TRUE(listening) << read_file(run.err_path);
    std::vector<Stroke> strokes;
    for (int i = 0; i < 8; i++)
        strokes.push_back({i % 2 ? KEY_B : KEY_A, 0});
    if (listening) {
        key_player_type([&](int code, bool press) { uinput_send(keyboard, EV_KEY, code, press); },
                        strokes, true);
        sleep_ms(300);
        EXPECT_EQ(write(commands, "\x04", 1), 1); // Ctrl+D: finish
    }
    ProgramResult result = program_wait(run, 60);
    close(commands);
    uinput_destroy(keyboard);
    key_player_close();
    microphone_server_stop(microphone);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    std::string dir = home + "/clatterquill/clips/kernel";
    // What this machine adds to the host's recorder tests is the kernel's
    // time stamps: the recording lines up with them, and the session ends
    // with a set written. How clean each clip is depends on the emulated
    // sound server, which glitches while the host is busy (60 onsets for
    // 16 strikes, half of them "no onset near", correlations down to 0.06;
    // worse under the sanitizers): the host's recorder tests hold every
    // clip to its fixture.
    EXPECT_TRUE(std::filesystem::exists(dir + "/about.ini")) << result.err;
    size_t line = result.err.find("; lined up, ");
    ASSERT_NE(line, std::string::npos) << result.err;
    size_t matched_at = result.err.find(", ", result.err.find(")", line)) + 2;
    EXPECT_GE(atoi(result.err.c_str() + matched_at), 6) << result.err;
}
