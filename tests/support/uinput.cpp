/*
 * Creates virtual input devices through /dev/uinput and types, clicks and touches on them.
 * uinput_make declares what the device can do, creates it, then finds its event node and waits for
 * udev to open it to a group. The descriptor it stores keeps the device alive and carries the
 * events sent; the node path serves uinput_set_repeat. uinput_destroy ends the device.
 */
#include "support/uinput.h"

#include "support/program.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

void sleep_ms(int ms)
{
    // 1500 ms becomes 1 s and 500000000 ns; nanosleep refuses a nanosecond part of a full second
    // or more.
    timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

static void enable_mouse(int fd)
{
    ioctl(fd, UI_SET_EVBIT, EV_REL);
    for (int axis : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES})
        ioctl(fd, UI_SET_RELBIT, axis);
    // The button codes are consecutive. They count only because uinput_make has already enabled
    // EV_KEY.
    for (int button = BTN_LEFT; button <= BTN_TASK; button++)
        ioctl(fd, UI_SET_KEYBIT, button);
}

// 4000 / 40 gives 100 mm and 2500 / 40 gives 62.5 mm.
constexpr int PAD_WIDTH = 4000, PAD_HEIGHT = 2500, PAD_UNITS_PER_MM = 40;

static void abs_axis(int fd, int code, int maximum)
{
    uinput_abs_setup axis = {};
    axis.code = (unsigned short)code;
    axis.absinfo.maximum = maximum;
    // Slots and tracking ids are labels, not lengths, so they get no units per millimetre.
    axis.absinfo.resolution = code == ABS_MT_SLOT || code == ABS_MT_TRACKING_ID ? 0 : PAD_UNITS_PER_MM;
    ioctl(fd, UI_SET_ABSBIT, code);
    ioctl(fd, UI_ABS_SETUP, &axis);
}

// What libinput takes for a clickpad: multitouch slots, the finger tools,
// one button under the pad.
static void enable_touchpad(int fd)
{
    ioctl(fd, UI_SET_EVBIT, EV_ABS);
    ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_POINTER);
    ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_BUTTONPAD);
    for (int key : {BTN_LEFT, BTN_TOUCH, BTN_TOOL_FINGER, BTN_TOOL_DOUBLETAP, BTN_TOOL_TRIPLETAP})
        ioctl(fd, UI_SET_KEYBIT, key);
    abs_axis(fd, ABS_X, PAD_WIDTH);
    abs_axis(fd, ABS_Y, PAD_HEIGHT);
    // The maximum is inclusive: slots 0 to 4, five fingers at once.
    abs_axis(fd, ABS_MT_SLOT, 4);
    abs_axis(fd, ABS_MT_TRACKING_ID, 65535);
    abs_axis(fd, ABS_MT_POSITION_X, PAD_WIDTH);
    abs_axis(fd, ABS_MT_POSITION_Y, PAD_HEIGHT);
}

static void enable_keyboard(int fd, bool repeats)
{
    if (repeats)
        ioctl(fd, UI_SET_EVBIT, EV_REP); // the kernel's own repeat, which the program ignores
    for (int key = KEY_ESC; key <= KEY_MICMUTE; key++)
        ioctl(fd, UI_SET_KEYBIT, key);
}

// Works only after UI_DEV_CREATE, since the kernel names the device then. Gives an empty string
// when no node turns up.
static std::string event_node(int fd)
{
    char sysname[64];
    if (ioctl(fd, UI_GET_SYSNAME(sizeof sysname), sysname) < 0)
        return "";
    std::string dir = std::string("/sys/devices/virtual/input/") + sysname;
    std::string node;
    // The event entry may appear after the device does, so each try lists the directory anew; one
    // that cannot be opened yet counts as a failed try.
    wait_until([&] {
        DIR *listing = opendir(dir.c_str());
        while (listing && node.empty())
            if (dirent *entry = readdir(listing); !entry)
                break;
            else if (strncmp(entry->d_name, "event", 5) == 0)
                node = std::string("/dev/input/") + entry->d_name;
        if (listing)
            closedir(listing);
        return !node.empty();
    }, 5);
    return node;
}

// udev makes the node root 0600 first and hands it to the group a moment
// later; a test that starts typing before then races the program.
static bool handed_to_group(const std::string &node)
{
    struct stat about;
    // Both group bits, read and write, must be set. An empty node fails stat, so waiting on it
    // runs to the timeout.
    return stat(node.c_str(), &about) == 0 && about.st_gid != 0 && (about.st_mode & 0060) == 0060;
}

UinputDevice uinput_make(const std::string &name, UinputKind kind)
{
    UinputDevice device;
    int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        perror("/dev/uinput");
        return device;
    }
    // Capabilities must all be declared before UI_DEV_CREATE, which fixes them; every kind has
    // keys or buttons.
    ioctl(fd, UI_SET_EVBIT, EV_KEY);
    if (kind == UINPUT_MOUSE)
        enable_mouse(fd);
    else if (kind == UINPUT_TOUCHPAD)
        enable_touchpad(fd);
    else
        enable_keyboard(fd, kind != UINPUT_KEYBOARD_NO_REPEAT);
    uinput_setup setup = {};
    setup.id.bustype = BUS_USB;
    setup.id.vendor = 0x1234;
    setup.id.product = (unsigned short)(kind + 1);
    snprintf(setup.name, sizeof setup.name, "%s", name.c_str());
    if (ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ioctl(fd, UI_DEV_CREATE) < 0) {
        perror("uinput device");
        close(fd);
        return device;
    }
    // Stored only once the device exists, so on each failure above the caller gets fd -1.
    device.fd = fd;
    device.node = event_node(fd);
    wait_until([&] { return handed_to_group(device.node); }, 5);
    return device;
}

void uinput_destroy(UinputDevice &device)
{
    if (device.fd < 0)
        return;
    ioctl(device.fd, UI_DEV_DESTROY);
    close(device.fd);
    // Makes a second call do nothing, rather than close a descriptor number reused since.
    device.fd = -1;
}

static void write_event(int fd, int type, int code, int value)
{
    input_event event = {};
    event.type = (unsigned short)type;
    event.code = (unsigned short)code;
    event.value = value;
    if (write(fd, &event, sizeof event) != sizeof event)
        perror("uinput write");
}

void uinput_send(const UinputDevice &device, int type, int code, int value)
{
    write_event(device.fd, type, code, value);
    // Readers treat events as one change only when the report arrives.
    write_event(device.fd, EV_SYN, SYN_REPORT, 0);
}

void uinput_send_frame(const UinputDevice &device, std::initializer_list<std::array<int, 3>> events)
{
    for (const std::array<int, 3> &event : events)
        write_event(device.fd, event[0], event[1], event[2]);
    write_event(device.fd, EV_SYN, SYN_REPORT, 0);
}

void uinput_tap(const UinputDevice &device, int code, int hold_ms)
{
    uinput_send(device, EV_KEY, code, 1);
    sleep_ms(hold_ms);
    uinput_send(device, EV_KEY, code, 0);
}

void uinput_tap_touchpad(const UinputDevice &touchpad, int hold_ms)
{
    // Each touch gets a new id, which marks it as a new contact; the counter is shared by all
    // touchpads of the process.
    static int tracking_id = 1;
    // The slot comes first, because the multitouch values after it apply to the selected slot. The
    // finger lands in the middle, at 2000, 1250.
    uinput_send_frame(touchpad, {{EV_ABS, ABS_MT_SLOT, 0},
                                 {EV_ABS, ABS_MT_TRACKING_ID, tracking_id++},
                                 {EV_ABS, ABS_MT_POSITION_X, PAD_WIDTH / 2},
                                 {EV_ABS, ABS_MT_POSITION_Y, PAD_HEIGHT / 2},
                                 {EV_KEY, BTN_TOUCH, 1},
                                 {EV_KEY, BTN_TOOL_FINGER, 1},
                                 {EV_ABS, ABS_X, PAD_WIDTH / 2},
                                 {EV_ABS, ABS_Y, PAD_HEIGHT / 2}});
    sleep_ms(hold_ms);
    // Slot 0 is still selected, and tracking id -1 lifts its finger.
    uinput_send_frame(touchpad, {{EV_ABS, ABS_MT_TRACKING_ID, -1},
                                 {EV_KEY, BTN_TOUCH, 0},
                                 {EV_KEY, BTN_TOOL_FINGER, 0}});
}

bool uinput_set_repeat(const UinputDevice &device, int delay_ms, int period_ms)
{
    // EVIOCSREP belongs to the event node, not to the uinput descriptor. A device made without
    // EV_REP refuses it, giving false.
    int fd = open(device.node.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned int rep[2] = {(unsigned)delay_ms, (unsigned)period_ms};
    bool set = ioctl(fd, EVIOCSREP, rep) == 0;
    close(fd);
    return set;
}
