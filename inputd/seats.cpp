#include "inputd/inputd.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <libudev.h>
#include <linux/input.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

static Seat Seats[SEATS_MAX];

static int open_restricted(const char *path, int, void *)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

static void close_restricted(int fd, void *)
{
    close(fd);
}

static const libinput_interface DEVICE_ACCESS = {open_restricted, close_restricted};

static void log_from_libinput(libinput *, libinput_log_priority, const char *format, va_list args)
{
    vfprintf(stderr, format, args);
}

static void describe(libinput_device *device, uint32_t id, WireDeviceAdded *added)
{
    *added = {};
    added->device = id;
    if (libinput_device_has_capability(device, LIBINPUT_DEVICE_CAP_KEYBOARD))
        added->caps |= WIRE_KEYBOARD;
    if (libinput_device_has_capability(device, LIBINPUT_DEVICE_CAP_POINTER))
        added->caps |= libinput_device_config_tap_get_finger_count(device) > 0 ? WIRE_TOUCHPAD
                                                                                : WIRE_POINTER;
    wire_text(added->name, sizeof added->name, libinput_device_get_name(device));
    added->delay_ms = added->interval_ms = -1;
    udev_device *udev = libinput_device_get_udev_device(device);
    const char *node = udev ? udev_device_get_devnode(udev) : nullptr;
    if (node) {
        wire_text(added->node, sizeof added->node, node);
        // The repeat timing as the kernel keeps it for the device, read on
        // a descriptor of our own: libinput's stays inside libinput.
        int fd = open(node, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        unsigned long types = 0;
        unsigned rep[2];
        if (fd >= 0 && ioctl(fd, EVIOCGBIT(0, sizeof types), &types) >= 0 &&
            (types & (1ul << EV_REP)) && ioctl(fd, EVIOCGREP, rep) == 0) {
            added->delay_ms = (int32_t)rep[REP_DELAY];
            added->interval_ms = (int32_t)rep[REP_PERIOD];
        }
        if (fd >= 0)
            close(fd);
    }
    if (udev)
        udev_device_unref(udev);
}

static void device_added(Seat &seat, libinput_device *device)
{
    for (Device &record : seat.devices) {
        if (record.device)
            continue;
        record.device = libinput_device_ref(device);
        describe(device, ++seat.next_id, &record.added);
        libinput_device_set_user_data(device, &record);
        WireMessage message = {};
        message.type = WIRE_DEVICE_ADDED;
        message.added = record.added;
        clients_tell_seat(seat, message);
        return;
    }
}

static void device_removed(Seat &seat, libinput_device *device)
{
    Device *record = (Device *)libinput_device_get_user_data(device);
    if (!record)
        return;
    WireMessage message = {};
    message.type = WIRE_DEVICE_REMOVED;
    message.removed.device = record->added.device;
    clients_tell_seat(seat, message);
    libinput_device_unref(record->device);
    *record = {};
}

static uint32_t id_of(libinput_event *event)
{
    const Device *record = (const Device *)libinput_device_get_user_data(libinput_event_get_device(event));
    return record ? record->added.device : 0;
}

static void on_key(Seat &seat, libinput_event *event)
{
    libinput_event_keyboard *key = libinput_event_get_keyboard_event(event);
    WireMessage message = {};
    message.type = WIRE_KEY;
    message.key = {id_of(event), libinput_event_keyboard_get_key(key),
                   libinput_event_keyboard_get_key_state(key) == LIBINPUT_KEY_STATE_PRESSED, 0,
                   libinput_event_keyboard_get_time_usec(key)};
    clients_tell_seat(seat, message);
}

static void on_button(Seat &seat, libinput_event *event)
{
    libinput_event_pointer *pointer = libinput_event_get_pointer_event(event);
    WireMessage message = {};
    message.type = WIRE_BUTTON;
    message.button = {id_of(event), libinput_event_pointer_get_button(pointer),
                      libinput_event_pointer_get_button_state(pointer) ==
                          LIBINPUT_BUTTON_STATE_PRESSED,
                      0, libinput_event_pointer_get_time_usec(pointer)};
    clients_tell_seat(seat, message);
}

static void on_wheel(Seat &seat, libinput_event *event)
{
    libinput_event_pointer *pointer = libinput_event_get_pointer_event(event);
    constexpr libinput_pointer_axis AXES[] = {LIBINPUT_POINTER_AXIS_SCROLL_VERTICAL,
                                              LIBINPUT_POINTER_AXIS_SCROLL_HORIZONTAL};
    for (uint32_t horizontal = 0; horizontal < 2; horizontal++) {
        if (!libinput_event_pointer_has_axis(pointer, AXES[horizontal]))
            continue;
        WireMessage message = {};
        message.type = WIRE_WHEEL;
        message.wheel = {id_of(event), horizontal,
                         libinput_event_pointer_get_scroll_value_v120(pointer, AXES[horizontal]),
                         libinput_event_pointer_get_time_usec(pointer)};
        clients_tell_seat(seat, message);
    }
}

void seat_drain(Seat &seat)
{
    libinput_dispatch(seat.input);
    while (libinput_event *event = libinput_get_event(seat.input)) {
        switch (libinput_event_get_type(event)) {
        case LIBINPUT_EVENT_DEVICE_ADDED: device_added(seat, libinput_event_get_device(event)); break;
        case LIBINPUT_EVENT_DEVICE_REMOVED: device_removed(seat, libinput_event_get_device(event)); break;
        case LIBINPUT_EVENT_KEYBOARD_KEY: on_key(seat, event); break;
        case LIBINPUT_EVENT_POINTER_BUTTON: on_button(seat, event); break;
        case LIBINPUT_EVENT_POINTER_SCROLL_WHEEL: on_wheel(seat, event); break;
        default: break;
        }
        libinput_event_destroy(event);
    }
    // The clients told of a key wait for a processor; where there is one
    // alone, they get it now, not once this loop has gone round.
    sched_yield();
}

// The seat's libinput, started for its first client.
Seat *seat_join(const char *name)
{
    Seat *free_seat = nullptr;
    for (Seat &seat : Seats) {
        if (seat.name[0] && strcmp(seat.name, name) == 0) {
            seat.clients++;
            return &seat;
        }
        if (!seat.name[0] && !free_seat)
            free_seat = &seat;
    }
    if (!free_seat)
        return nullptr;
    udev *udev = udev_new();
    libinput *input = udev ? libinput_udev_create_context(&DEVICE_ACCESS, nullptr, udev) : nullptr;
    if (udev)
        udev_unref(udev);
    if (!input)
        return nullptr;
    libinput_log_set_handler(input, log_from_libinput);
    libinput_log_set_priority(input, LIBINPUT_LOG_PRIORITY_ERROR);
    if (libinput_udev_assign_seat(input, name) != 0) {
        libinput_unref(input);
        return nullptr;
    }
    Seat &seat = *free_seat;
    seat = {};
    wire_text(seat.name, sizeof seat.name, name);
    seat.input = input;
    seat.clients = 1;
    seat_drain(seat);
    return &seat;
}

void seats_release()
{
    for (Seat &seat : Seats) {
        if (!seat.name[0] || seat.clients > 0)
            continue;
        for (Device &device : seat.devices)
            if (device.device)
                libinput_device_unref(device.device);
        libinput_unref(seat.input);
        seat = {};
    }
}

void seat_leave(Seat *seat)
{
    seat->clients--;
}

Seat *seat_at(int index)
{
    return Seats[index].name[0] ? &Seats[index] : nullptr;
}
