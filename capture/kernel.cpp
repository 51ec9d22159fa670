#include "capture/kernel.h"

#include "capture/capture.h"
#include "capture/desktop.h"
#include "capture/lock.h"
#include "capture/pointer.h"
#include "capture/repeat.h"
#include "capture/session.h"
#include "engine/clips.h"
#include "engine/control.h"
#include "engine/play.h"
#include "frame/front_end.h"
#include "frame/printable.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <libinput.h>
#include <libudev.h>
#include <linux/input.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

// The kernel's own repeat timing of a device, read when it is opened.
struct DeviceRepeat {
    char node[64]; // "" for a free record
    RepeatTiming timing;
};
constexpr int DEVICE_RECORDS = 64;
// The kernel's defaults, for a device whose timing could not be kept.
constexpr RepeatTiming KERNEL_DEFAULT_TIMING = {true, 250, 33};

static struct {
    libinput *input;
    int timer_fd, signal_fd;
    SessionWatch session;
    bool active;            // the session is the active one
    bool playing;           // active and not locked: the devices are open
    DesktopTiming desktop;  // the desktop's repeat timing, if it says
    int tap_to_click;       // 1, 0, or -1 to leave libinput's default
    KeyRepeat repeat;
    WheelAxis wheel[2];     // vertical, horizontal
    int keyboards;          // open now
    const char *seat;
    int denied;             // opens refused for lack of permission at the start
    char denied_node[64];
    bool started;           // the devices there at the start were all seen
    bool resuming;          // reopening the devices that a suspend let go
    DeviceRepeat devices[DEVICE_RECORDS];
} Kernel;

// --- Opening devices ---------------------------------------------------------

static DeviceRepeat *device_record(const char *node)
{
    for (DeviceRepeat &record : Kernel.devices)
        if (strcmp(record.node, node) == 0)
            return &record;
    return nullptr;
}

static void remember_repeat(const char *node, int fd)
{
    unsigned long types = 0;
    unsigned int rep[2] = {};
    if (strlen(node) >= sizeof Kernel.devices[0].node || ioctl(fd, EVIOCGBIT(0, sizeof types), &types) < 0)
        return;
    bool has_rep = types & (1ul << EV_REP);
    if (has_rep && ioctl(fd, EVIOCGREP, rep) != 0)
        return;
    DeviceRepeat *record = device_record(node);
    if (!record)
        record = device_record("");
    if (record) {
        snprintf(record->node, sizeof record->node, "%s", node);
        record->timing = repeat_kernel_timing(has_rep, (int)rep[REP_DELAY], (int)rep[REP_PERIOD]);
    }
}

// Read-only whatever libinput asks for: the program only listens, and
// never grabs a device from the compositor.
static int open_restricted(const char *path, int, void *)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        bool denied = error == EACCES || error == EPERM;
        if (denied && !Kernel.started && Kernel.denied++ == 0)
            snprintf(Kernel.denied_node, sizeof Kernel.denied_node, "%s", path);
        // One plugged in later is said at once; the start says its own in
        // one line, and a resume what the start said.
        if (denied && Kernel.started && !Kernel.resuming)
            fprintf(stderr, "Cannot read %s (not allowed): its keys are not heard\n", path);
        else
            debug_log("Cannot open %s: %s", path, strerror(error));
        return -error;
    }
    remember_repeat(path, fd);
    return fd;
}

static void close_restricted(int fd, void *)
{
    close(fd);
}

static const libinput_interface DEVICE_ACCESS = {open_restricted, close_restricted};

// libinput's own complaints show under -v; what the user must act on, the
// program says itself.
static void log_from_libinput(libinput *, libinput_log_priority, const char *format, va_list args)
{
    if (!Options.verbose)
        return;
    char line[256];
    vsnprintf(line, sizeof line, format, args);
    line[strcspn(line, "\n")] = 0;
    debug_log("libinput: %s", line);
}

// --- Devices coming and going ------------------------------------------------

static const char *device_node(libinput_device *device)
{
    udev_device *udev = libinput_device_get_udev_device(device);
    const char *node = udev ? udev_device_get_devnode(udev) : nullptr;
    if (udev)
        udev_device_unref(udev); // the device keeps its own reference, and the string
    return node ? node : "";
}

static const char *device_kind(libinput_device *device)
{
    bool keyboard = libinput_device_has_capability(device, LIBINPUT_DEVICE_CAP_KEYBOARD);
    bool pointer = libinput_device_has_capability(device, LIBINPUT_DEVICE_CAP_POINTER);
    if (keyboard && pointer)
        return "keyboard and pointer";
    if (keyboard)
        return "keyboard";
    if (pointer)
        return libinput_device_config_tap_get_finger_count(device) > 0 ? "touchpad" : "pointer";
    return "heard for nothing";
}

static void device_added(libinput_device *device)
{
    const char *node = device_node(device);
    debug_log("Reading \"%s\" (%s): %s", pack_printable(libinput_device_get_name(device)).c_str(),
              node, device_kind(device));
    libinput_device_set_user_data(device, device_record(node));
    if (libinput_device_has_capability(device, LIBINPUT_DEVICE_CAP_KEYBOARD))
        Kernel.keyboards++;
    if (Kernel.tap_to_click >= 0 && libinput_device_config_tap_get_finger_count(device) > 0)
        libinput_device_config_tap_set_enabled(device, Kernel.tap_to_click
                                                           ? LIBINPUT_CONFIG_TAP_ENABLED
                                                           : LIBINPUT_CONFIG_TAP_DISABLED);
}

static void device_removed(libinput_device *device)
{
    debug_log("\"%s\" went away", pack_printable(libinput_device_get_name(device)).c_str());
    if (libinput_device_has_capability(device, LIBINPUT_DEVICE_CAP_KEYBOARD))
        Kernel.keyboards--;
    repeat_device_gone(&Kernel.repeat, device);
    if (DeviceRepeat *record = (DeviceRepeat *)libinput_device_get_user_data(device))
        record->node[0] = 0;
}

// --- Keys, buttons and wheels ------------------------------------------------

static int64_t monotonic_us()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

// How long the kernel's event took to become a started clip.
static void log_delay(uint64_t event_us)
{
    if (Options.verbose)
        debug_log("event to play: %.3f ms", (double)(monotonic_us() - (int64_t)event_us) / 1000);
}

static RepeatTiming repeat_timing_of(libinput_device *device)
{
    RepeatTiming timing = KERNEL_DEFAULT_TIMING;
    if (Kernel.desktop.source) {
        timing = Kernel.desktop.timing;
        // Asked for on the command line, repeats run even where the desktop
        // turned them off. A keyboard that the kernel does not repeat
        // repeats nowhere on the console, so there they stay off.
        if (Options.repeat_rate > 0)
            timing.enabled = true;
    } else if (const DeviceRepeat *record = (const DeviceRepeat *)libinput_device_get_user_data(device)) {
        timing = record->timing;
    }
    repeat_timing(&timing.delay_ms, &timing.interval_ms);
    if (!repeat_allowed())
        timing.enabled = false;
    return timing;
}

static void on_key(libinput_event *event)
{
    libinput_event_keyboard *key = libinput_event_get_keyboard_event(event);
    int code = (int)libinput_event_keyboard_get_key(key);
    int pressed = libinput_event_keyboard_get_key_state(key) == LIBINPUT_KEY_STATE_PRESSED;
    uint64_t time_us = libinput_event_keyboard_get_time_usec(key);
    libinput_device *device = libinput_event_get_device(event);
    // A release needs no timing: it only ends the repeat of its key.
    RepeatTiming timing = pressed ? repeat_timing_of(device) : RepeatTiming{};
    repeat_key_event(&Kernel.repeat, timing, code, pressed, device, (int64_t)time_us);
    engine_play(code, pressed);
    log_delay(time_us);
}

static void on_button(libinput_event *event)
{
    libinput_event_pointer *pointer = libinput_event_get_pointer_event(event);
    int button = pointer_x_button(libinput_event_pointer_get_button(pointer));
    if (!click_enabled(BUTTON_BITS[button]))
        return;
    bool pressed = libinput_event_pointer_get_button_state(pointer) == LIBINPUT_BUTTON_STATE_PRESSED;
    engine_play(MOUSE_CODE, pressed);
    log_delay(libinput_event_pointer_get_time_usec(pointer));
}

// Each whole notch sounds as one press of its X button; a wheel has no
// releases.
static void on_wheel(libinput_event *event)
{
    libinput_event_pointer *pointer = libinput_event_get_pointer_event(event);
    constexpr libinput_pointer_axis AXES[] = {LIBINPUT_POINTER_AXIS_SCROLL_VERTICAL,
                                              LIBINPUT_POINTER_AXIS_SCROLL_HORIZONTAL};
    for (int horizontal = 0; horizontal < 2; horizontal++) {
        if (!libinput_event_pointer_has_axis(pointer, AXES[horizontal]))
            continue;
        double steps = libinput_event_pointer_get_scroll_value_v120(pointer, AXES[horizontal]);
        int notches = wheel_notches(&Kernel.wheel[horizontal], steps);
        int button = wheel_x_button(horizontal, notches);
        for (int i = 0; i < abs(notches); i++)
            if (click_enabled(BUTTON_BITS[button]))
                engine_play(MOUSE_CODE, 1);
        if (notches)
            log_delay(libinput_event_pointer_get_time_usec(pointer));
    }
}

static void handle_event(libinput_event *event)
{
    switch (libinput_event_get_type(event)) {
    case LIBINPUT_EVENT_DEVICE_ADDED:
        device_added(libinput_event_get_device(event));
        break;
    case LIBINPUT_EVENT_DEVICE_REMOVED:
        device_removed(libinput_event_get_device(event));
        break;
    case LIBINPUT_EVENT_KEYBOARD_KEY:
        if (Kernel.playing)
            on_key(event);
        break;
    case LIBINPUT_EVENT_POINTER_BUTTON:
        if (Kernel.playing)
            on_button(event);
        break;
    case LIBINPUT_EVENT_POINTER_SCROLL_WHEEL:
        if (Kernel.playing)
            on_wheel(event);
        break;
    default:
        break;
    }
}

static void drain_events()
{
    libinput_dispatch(Kernel.input);
    while (libinput_event *event = libinput_get_event(Kernel.input)) {
        handle_event(event);
        libinput_event_destroy(event);
    }
}

// --- Repeats -------------------------------------------------------------------

static void arm_repeat_timer()
{
    itimerspec at = {};
    if (Kernel.repeat.code >= 0) {
        // 0 would disarm the timer; a due time that has passed fires at once.
        int64_t due = Kernel.repeat.due_us > 0 ? Kernel.repeat.due_us : 1;
        at.it_value = {(time_t)(due / 1000000), (long)(due % 1000000) * 1000};
    }
    timerfd_settime(Kernel.timer_fd, TFD_TIMER_ABSTIME, &at, nullptr);
}

static void on_repeat_timer()
{
    uint64_t expirations;
    if (read(Kernel.timer_fd, &expirations, sizeof expirations) < 0)
        return;
    int code = repeat_take_due(&Kernel.repeat, monotonic_us());
    if (code >= 0 && Kernel.playing && repeat_allowed())
        engine_play_repeat(code);
}

// --- The session -------------------------------------------------------------

// Another session took the seat, or the screen is locked: let go of every
// device, so that nothing typed there is even read; take them again when
// ours is back and unlocked.
static void follow_session()
{
    bool active = session_active(Kernel.session);
    if (active != Kernel.active) {
        if (active)
            debug_log("Session %s is active again", Kernel.session.id);
        else
            debug_log("Session %s is not the active one: silent until it is", Kernel.session.id);
        Kernel.active = active;
    }
    bool playing = active && !lock_watch_locked();
    if (playing == Kernel.playing)
        return;
    Kernel.playing = playing;
    Kernel.repeat = NO_REPEAT;
    if (playing) {
        debug_log("Listening");
        Kernel.resuming = true;
        libinput_resume(Kernel.input);
        Kernel.resuming = false;
    } else {
        libinput_suspend(Kernel.input);
    }
    // The removals that a suspend queues are taken now, while no device is
    // open: taken after the resume had reopened the nodes, they would let go
    // of the reopened keyboards' repeat timings.
    drain_events();
}

// --- Start and loop ----------------------------------------------------------

static void find_repeat_timing()
{
    // The compositor repeats keys itself; on a desktop, GNOME says the same
    // through its settings; on the console the kernel's devices do.
    Kernel.desktop = wayland_repeat_timing();
    const char *type = getenv("XDG_SESSION_TYPE");
    bool desktop = getenv("WAYLAND_DISPLAY") || getenv("DISPLAY") ||
                   (type && (strcmp(type, "wayland") == 0 || strcmp(type, "x11") == 0));
    if (!Kernel.desktop.source && desktop)
        Kernel.desktop = gnome_repeat_timing();
    Kernel.tap_to_click = desktop ? gnome_tap_to_click() : -1;
    const DesktopTiming &found = Kernel.desktop;
    if (!found.source)
        debug_log("Key repeat: as each keyboard's kernel timing says");
    else if (!found.timing.enabled)
        debug_log("Key repeat: off, as %s says", found.source);
    else
        debug_log("Key repeat: %d ms, then every %d ms, as %s says", found.timing.delay_ms,
                  found.timing.interval_ms, found.source);
    if (Options.repeat_delay > 0 || Options.repeat_rate > 0)
        debug_log("Key repeat: the command line's --repeat-delay/--repeat-rate apply over that");
}

static void describe_session()
{
    if (!Kernel.session.id)
        debug_log("Not in a logind session: playing whichever session is active");
    else
        debug_log("Session %s: playing only while it is the active one and not locked",
                  Kernel.session.id);
}

sigset_t kernel_block_ending_signals()
{
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    return ending;
}

static int signals_fd()
{
    sigset_t ending = kernel_block_ending_signals();
    return signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);
}

static const char *node_group(const char *node)
{
    struct stat about;
    if (stat(node, &about) == 0 && about.st_gid != 0)
        if (const group *owner = getgrgid(about.st_gid))
            return owner->gr_name;
    return "input";
}

static void report_no_keyboard()
{
    const passwd *user = getpwuid(getuid());
    char why[512];
    snprintf(why, sizeof why,
             "Cannot read any keyboard: %s may be read only by members of the group \"%s\"; "
             "join it (sudo adduser %s %s), then log out and in again",
             Kernel.denied_node, node_group(Kernel.denied_node), user ? user->pw_name : "$USER",
             node_group(Kernel.denied_node));
    fprintf(stderr, "%s\n", why);
    if (FrontEndHooks.input_unreadable)
        FrontEndHooks.input_unreadable(why);
}

// Whether udev has told of any input device that libinput would take, on
// any seat.
static bool udev_lists_input_devices()
{
    udev *udev = udev_new();
    udev_enumerate *list = udev ? udev_enumerate_new(udev) : nullptr;
    bool any = list && udev_enumerate_add_match_subsystem(list, "input") >= 0 &&
               udev_enumerate_add_match_property(list, "ID_INPUT", "1") >= 0 &&
               udev_enumerate_scan_devices(list) >= 0 && udev_enumerate_get_list_entry(list);
    udev_enumerate_unref(list);
    udev_unref(udev);
    return any;
}

// What the devices at the start leave unheard, in one line; 0, or
// CAPTURE_NO_INPUT when no keyboard may be read and no front end waits.
static int report_start()
{
    if (Kernel.keyboards == 0 && Kernel.denied > 0) {
        report_no_keyboard();
        return FrontEndHooks.input_unreadable ? 0 : CAPTURE_NO_INPUT;
    }
    if (Kernel.denied == 1)
        fprintf(stderr, "Cannot read %s (not allowed): its keys are not heard, the other "
                        "devices' are\n", Kernel.denied_node);
    else if (Kernel.denied > 1)
        fprintf(stderr, "Cannot read %s nor %d more devices (not allowed): their keys are not "
                        "heard, the other devices' are\n", Kernel.denied_node, Kernel.denied - 1);
    else if (Kernel.keyboards == 0 && !udev_lists_input_devices())
        fprintf(stderr, "udev lists no input devices (is systemd-udevd running?): "
                        "listening for the devices it adds\n");
    else if (Kernel.keyboards == 0)
        fprintf(stderr, "No keyboard on %s: listening for one plugged in or attached to the seat\n",
                Kernel.seat);
    return 0;
}

static int start_devices()
{
    udev *udev = udev_new();
    if (udev)
        Kernel.input = libinput_udev_create_context(&DEVICE_ACCESS, nullptr, udev);
    if (udev)
        udev_unref(udev); // the context holds its own reference
    if (!Kernel.input) {
        fprintf(stderr, "Cannot follow the input devices: udev is not available\n");
        return -1;
    }
    libinput_log_set_handler(Kernel.input, log_from_libinput);
    libinput_log_set_priority(Kernel.input, LIBINPUT_LOG_PRIORITY_ERROR);
    const char *seat = getenv("XDG_SEAT");
    Kernel.seat = seat && *seat ? seat : "seat0";
    debug_log("Seat %s", Kernel.seat);
    if (libinput_udev_assign_seat(Kernel.input, Kernel.seat) != 0) {
        fprintf(stderr, "Cannot follow the input devices of seat %s\n", Kernel.seat);
        return -1;
    }
    return 0;
}

static void run_loop()
{
    enum { INPUT, TIMER, SIGNALS, SESSION, BUSES, WATCHED = BUSES + LOCK_WATCH_FDS };
    pollfd watched[WATCHED] = {{libinput_get_fd(Kernel.input), POLLIN, 0},
                               {Kernel.timer_fd, POLLIN, 0},
                               {Kernel.signal_fd, POLLIN, 0},
                               {Kernel.session.fd, POLLIN, 0}};
    for (;;) {
        arm_repeat_timer();
        lock_watch_poll(&watched[BUSES]);
        if (poll(watched, WATCHED, -1) < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "Input loop: %s\n", strerror(errno));
            return;
        }
        if (watched[SIGNALS].revents) {
            signalfd_siginfo info;
            if (read(Kernel.signal_fd, &info, sizeof info) == sizeof info) {
                debug_log("Signal %u: ending", info.ssi_signo);
                if (!FrontEndHooks.end_requested)
                    return;
                FrontEndHooks.end_requested(); // it ends the process in its own time
            }
        }
        if (watched[SESSION].revents)
            session_changed(Kernel.session);
        if (watched[BUSES].revents || watched[BUSES + 1].revents)
            lock_watch_dispatch();
        if (watched[SESSION].revents || watched[BUSES].revents || watched[BUSES + 1].revents)
            follow_session();
        if (watched[TIMER].revents)
            on_repeat_timer();
        if (watched[INPUT].revents)
            drain_events();
    }
}

int kernel_run()
{
    Kernel.repeat = NO_REPEAT;
    Kernel.signal_fd = signals_fd();
    Kernel.timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (Kernel.signal_fd < 0 || Kernel.timer_fd < 0) {
        fprintf(stderr, "Input loop: %s\n", strerror(errno));
        return CAPTURE_NO_INPUT;
    }
    Kernel.session = session_watch_open();
    describe_session();
    lock_watch_open(Kernel.session.id);
    find_repeat_timing();
    Kernel.active = Kernel.playing = true;
    if (start_devices() != 0)
        return CAPTURE_NO_INPUT;
    drain_events();
    Kernel.started = true;
    if (report_start() != 0)
        return CAPTURE_NO_INPUT;
    lock_watch_dispatch(); // sends what opening the buses queued
    follow_session();
    run_loop();
    // The devices stay open until the process ends; the teardown that
    // follows needs none of them.
    return 0;
}
