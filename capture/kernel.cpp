#include "capture/kernel.h"

#include "capture/capture.h"
#include "capture/desktop.h"
#include "capture/lock.h"
#include "capture/pointer.h"
#include "capture/repeat.h"
#include "capture/service.h"
#include "capture/session.h"
#include "engine/clips.h"
#include "engine/control.h"
#include "engine/play.h"
#include "frame/front_end.h"
#include "frame/printable.h"

#include <atomic>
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

// With all records taken, a further device gets none; unless the desktop gives a timing, it then
// repeats by KERNEL_DEFAULT_TIMING.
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
    std::atomic<int> path; // a KernelPath: read by the tray's window
} Kernel;

// --- Opening devices ---------------------------------------------------------

static DeviceRepeat *device_record(const char *node)
{
    // The empty name finds the first free record, which is how remember_repeat claims one.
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

const char *kernel_device_kind(bool keyboard, bool pointer, bool touchpad)
{
    if (keyboard && pointer)
        return "keyboard and pointer";
    if (keyboard)
        return "keyboard";
    if (pointer)
        return touchpad ? "touchpad" : "pointer";
    return "heard for nothing";
}

void kernel_device_added(const char *name, const char *node, const char *kind, bool keyboard)
{
    debug_log("Reading \"%s\" (%s): %s", pack_printable(name).c_str(), node, kind);
    if (keyboard)
        Kernel.keyboards++;
}

void kernel_device_removed(const void *device, const char *name, bool keyboard)
{
    debug_log("\"%s\" went away", pack_printable(name).c_str());
    if (keyboard)
        Kernel.keyboards--;
    repeat_device_gone(&Kernel.repeat, device);
}

static void device_added(libinput_device *device)
{
    const char *node = device_node(device);
    bool keyboard = libinput_device_has_capability(device, LIBINPUT_DEVICE_CAP_KEYBOARD);
    kernel_device_added(libinput_device_get_name(device), node,
                        kernel_device_kind(keyboard,
                                           libinput_device_has_capability(device, LIBINPUT_DEVICE_CAP_POINTER),
                                           libinput_device_config_tap_get_finger_count(device) > 0),
                        keyboard);
    libinput_device_set_user_data(device, device_record(node));
    if (Kernel.tap_to_click >= 0 && libinput_device_config_tap_get_finger_count(device) > 0)
        libinput_device_config_tap_set_enabled(device, Kernel.tap_to_click
                                                           ? LIBINPUT_CONFIG_TAP_ENABLED
                                                           : LIBINPUT_CONFIG_TAP_DISABLED);
}

static void device_removed(libinput_device *device)
{
    kernel_device_removed(device, libinput_device_get_name(device),
                          libinput_device_has_capability(device, LIBINPUT_DEVICE_CAP_KEYBOARD));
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

static RepeatTiming repeat_timing_of(const DeviceRepeat *record)
{
    RepeatTiming timing = KERNEL_DEFAULT_TIMING;
    if (Kernel.desktop.source) {
        timing = Kernel.desktop.timing;
        // Asked for on the command line, repeats run even where the desktop
        // turned them off. A keyboard that the kernel does not repeat
        // repeats nowhere on the console, so there they stay off.
        if (Options.repeat_rate > 0)
            timing.enabled = true;
    } else if (record) {
        timing = record->timing;
    }
    repeat_timing(&timing.delay_ms, &timing.interval_ms);
    if (!repeat_allowed())
        timing.enabled = false;
    return timing;
}

void kernel_key(const void *device, const DeviceRepeat *record, int code, bool pressed,
                uint64_t time_us)
{
    if (!Kernel.playing)
        return;
    // A release needs no timing: it only ends the repeat of its key.
    RepeatTiming timing = pressed ? repeat_timing_of(record) : RepeatTiming{};
    repeat_key_event(&Kernel.repeat, timing, code, pressed, device, (int64_t)time_us);
    engine_play(code, pressed);
    log_delay(time_us);
}

void kernel_button(unsigned code, bool pressed, uint64_t time_us)
{
    int button = pointer_x_button(code);
    if (!Kernel.playing || !click_enabled(BUTTON_BITS[button]))
        return;
    engine_play(MOUSE_CODE, pressed);
    log_delay(time_us);
}

// Each whole notch sounds as one press of its X button; a wheel has no
// releases.
void kernel_wheel(bool horizontal, double steps, uint64_t time_us)
{
    if (!Kernel.playing)
        return;
    int notches = wheel_notches(&Kernel.wheel[horizontal], steps);
    int button = wheel_x_button(horizontal, notches);
    for (int i = 0; i < abs(notches); i++)
        if (click_enabled(BUTTON_BITS[button]))
            engine_play(MOUSE_CODE, 1);
    if (notches)
        log_delay(time_us);
}

static void on_key(libinput_event *event)
{
    libinput_event_keyboard *key = libinput_event_get_keyboard_event(event);
    libinput_device *device = libinput_event_get_device(event);
    kernel_key(device, (const DeviceRepeat *)libinput_device_get_user_data(device),
               (int)libinput_event_keyboard_get_key(key),
               libinput_event_keyboard_get_key_state(key) == LIBINPUT_KEY_STATE_PRESSED,
               libinput_event_keyboard_get_time_usec(key));
}

static void on_button(libinput_event *event)
{
    libinput_event_pointer *pointer = libinput_event_get_pointer_event(event);
    kernel_button(libinput_event_pointer_get_button(pointer),
                  libinput_event_pointer_get_button_state(pointer) == LIBINPUT_BUTTON_STATE_PRESSED,
                  libinput_event_pointer_get_time_usec(pointer));
}

static void on_wheel(libinput_event *event)
{
    libinput_event_pointer *pointer = libinput_event_get_pointer_event(event);
    constexpr libinput_pointer_axis AXES[] = {LIBINPUT_POINTER_AXIS_SCROLL_VERTICAL,
                                              LIBINPUT_POINTER_AXIS_SCROLL_HORIZONTAL};
    for (int horizontal = 0; horizontal < 2; horizontal++)
        if (libinput_event_pointer_has_axis(pointer, AXES[horizontal]))
            kernel_wheel(horizontal, libinput_event_pointer_get_scroll_value_v120(pointer, AXES[horizontal]),
                         libinput_event_pointer_get_time_usec(pointer));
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
        on_key(event);
        break;
    case LIBINPUT_EVENT_POINTER_BUTTON:
        on_button(event);
        break;
    case LIBINPUT_EVENT_POINTER_SCROLL_WHEEL:
        on_wheel(event);
        break;
    default:
        break;
    }
}

static void drain_events()
{
    if (!Kernel.input)
        return; // the input service's messages come instead
    libinput_dispatch(Kernel.input);
    while (libinput_event *event = libinput_get_event(Kernel.input)) {
        handle_event(event);
        libinput_event_destroy(event);
    }
}

// --- Repeats -------------------------------------------------------------------

static void arm_repeat_timer()
{
    // Left at zero when no key repeats, which disarms the timer.
    itimerspec at = {};
    if (Kernel.repeat.code >= 0) {
        // 0 would disarm the timer; a due time that has passed fires at once.
        int64_t due = Kernel.repeat.due_us > 0 ? Kernel.repeat.due_us : 1;
        // A due time of 10,250,500 us becomes 10 s and 250,500,000 ns.
        at.it_value = {(time_t)(due / 1000000), (long)(due % 1000000) * 1000};
    }
    // The time is absolute, so setting the same due time again on each turn of the loop does not
    // delay it.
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
        if (Kernel.input) {
            Kernel.resuming = true;
            libinput_resume(Kernel.input);
            Kernel.resuming = false;
        }
    } else if (Kernel.input) {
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

static void set_path(KernelPath path)
{
    Kernel.path = path;
    if (FrontEndHooks.input_path)
        FrontEndHooks.input_path(kernel_path_text(path));
}

KernelPath kernel_path()
{
    return (KernelPath)Kernel.path.load();
}

const char *kernel_path_text(KernelPath path)
{
    switch (path) {
    case KERNEL_PATH_SERVICE: return "Keys through the input service";
    case KERNEL_PATH_DEVICES: return "Keys from the devices (group \"input\")";
    default: return "";
    }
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
    // A signalfd receives only signals that are blocked; otherwise their default action would end
    // the process before the loop saw them.
    sigset_t ending = kernel_block_ending_signals();
    return signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);
}

static const char *node_group(const char *node)
{
    // The returned name lies in storage that a later getgrgid may overwrite, so it is for use at
    // once. A node of group 0, or one that cannot be looked up, gives the usual group name
    // instead.
    struct stat about;
    if (stat(node, &about) == 0 && about.st_gid != 0)
        if (const group *owner = getgrgid(about.st_gid))
            return owner->gr_name;
    return "input";
}

// Both ways to the keys: the package's service, or the devices' group.
static void report_no_keyboard(const char *service_why)
{
    const passwd *user = getpwuid(getuid());
    char why[768];
    snprintf(why, sizeof why,
             "Cannot read any keyboard: %s, and %s may be read only by members of the group "
             "\"%s\"; enable the service (sudo systemctl enable --now clatterquill-input.socket) "
             "or join the group (sudo adduser %s %s, then log out and in again)",
             service_why, Kernel.denied_node, node_group(Kernel.denied_node),
             user ? user->pw_name : "$USER", node_group(Kernel.denied_node));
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

// What the devices at the start leave unheard, in one line (service_why:
// why the input service does not serve the program); 0, or CAPTURE_NO_INPUT
// when no keyboard may be read and no front end waits.
static int report_start(const char *service_why)
{
    if (Kernel.keyboards == 0 && Kernel.denied > 0) {
        report_no_keyboard(service_why);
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

// --- The input service ---------------------------------------------------------

// Waits between tries while the service is away: from a quarter of a second
// (socket activation starts it again at once) to a few seconds.
constexpr int SERVICE_RETRY_MS[] = {250, 500, 1000, 2000, 4000};

static struct {
    bool lost;
    int tries;
} Reconnect;

static int service_wait_ms()
{
    if (!Reconnect.lost)
        return -1;
    constexpr int LAST = sizeof SERVICE_RETRY_MS / sizeof SERVICE_RETRY_MS[0] - 1;
    return SERVICE_RETRY_MS[Reconnect.tries < LAST ? Reconnect.tries : LAST];
}

static void on_service()
{
    if (service_take())
        return;
    Kernel.repeat = NO_REPEAT;
    set_path(KERNEL_PATH_NONE);
    Reconnect = {true, 0};
    // Said on standard error and in the tray's window alike.
    constexpr char GONE[] = "The input service went away: silent until it is back";
    fprintf(stderr, "%s\n", GONE);
    if (FrontEndHooks.input_path)
        FrontEndHooks.input_path(GONE);
}

static void try_service_again()
{
    char why[320];
    if (!service_connect(why, sizeof why)) {
        if (Reconnect.tries++ == 0)
            debug_log("Input service: %s; trying again", why);
        return;
    }
    Reconnect = {};
    set_path(KERNEL_PATH_SERVICE);
    fprintf(stderr, "The input service is back: listening\n");
}

static void run_loop()
{
    enum { INPUT, TIMER, SIGNALS, SESSION, SERVICE, BUSES, WATCHED = BUSES + LOCK_WATCH_FDS };
    pollfd watched[WATCHED] = {{Kernel.input ? libinput_get_fd(Kernel.input) : -1, POLLIN, 0},
                               {Kernel.timer_fd, POLLIN, 0},
                               {Kernel.signal_fd, POLLIN, 0},
                               {Kernel.session.fd, POLLIN, 0}};
    for (;;) {
        arm_repeat_timer();
        watched[SERVICE] = {service_fd(), POLLIN, 0};
        lock_watch_poll(&watched[BUSES]);
        int ready = poll(watched, WATCHED, service_wait_ms());
        if (ready == 0 && Reconnect.lost)
            try_service_again();
        if (ready < 0) {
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
        if (watched[SERVICE].revents)
            on_service();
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
    char service_why[320];
    if (service_connect(service_why, sizeof service_why)) {
        set_path(KERNEL_PATH_SERVICE);
        Kernel.started = true;
    } else {
        debug_log("Input from /dev/input itself: %s", service_why);
        if (start_devices() != 0)
            return CAPTURE_NO_INPUT;
        set_path(KERNEL_PATH_DEVICES);
        drain_events();
        Kernel.started = true;
        if (Kernel.keyboards == 0 && Kernel.denied > 0)
            set_path(KERNEL_PATH_NONE);
        if (report_start(service_why) != 0)
            return CAPTURE_NO_INPUT;
    }
    lock_watch_dispatch(); // sends what opening the buses queued
    follow_session();
    run_loop();
    // The devices stay open until the process ends; the teardown that
    // follows needs none of them.
    return 0;
}
