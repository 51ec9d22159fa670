// clatterquill-inputd: hears the input devices of a seat through libinput
// and tells each client's program the events of its own session, only
// while that session is the active one on the seat and not locked. It runs
// as a system user of its own in the group "input"; clients get messages,
// never a device's descriptor (a read-only one still allows EVIOCGRAB,
// EVIOCSKEYCODE and EVIOCSREP). Socket-activated: systemd hands it the
// listening socket of clatterquill-input.socket.
#include "capture/session.h"
#include "capture/wire.h"
#include "inputd/locks.h"
#include "inputd/request.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libinput.h>
#include <libudev.h>
#include <linux/input.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

constexpr int CLIENTS_MAX = 64;
constexpr int CLIENTS_PER_USER = 8;
constexpr int SEATS_MAX = 8;
constexpr int DEVICES_PER_SEAT = 64;
// What waits for a client beyond its socket's own buffer. A client that
// lets both fill has stopped reading: it is dropped, so that no event
// waits for it and no other client waits behind it.
constexpr size_t QUEUE_BYTES = 8192;
constexpr int SEND_BUFFER_BYTES = 8192;
// A client told nothing yet: logind's first word on its lock is awaited.
constexpr uint32_t NOT_YET = ~0u;

struct Device {
    libinput_device *device; // null for a free record
    WireDeviceAdded added;
};

struct Seat {
    char name[64]; // "" for a free record
    libinput *input;
    int clients;
    uint32_t next_id;
    Device devices[DEVICES_PER_SEAT];
};

struct Client {
    int fd; // -1 for a free record
    int pidfd;
    pid_t pid;
    uid_t uid;
    Seat *seat;        // once accepted
    char session[64];  // once accepted
    uint32_t told;     // 0 served, else the WIRE_SILENT reason last told, or NOT_YET
    size_t hello_got;
    uint8_t hello[REQUEST_BYTES];
    size_t queued;
    uint8_t queue[QUEUE_BYTES];
};

static struct {
    int listen_fd, signal_fd;
    sd_login_monitor *sessions;
    Seat seats[SEATS_MAX];
    Client clients[CLIENTS_MAX];
} Inputd;

// --- Sending -----------------------------------------------------------------

static void drop(Client &client, const char *why)
{
    if (why)
        fprintf(stderr, "Client %d (uid %u): %s\n", (int)client.pid, (unsigned)client.uid, why);
    close(client.fd);
    if (client.pidfd >= 0)
        close(client.pidfd);
    if (client.session[0])
        locks_unfollow(client.session);
    if (client.seat)
        client.seat->clients--; // its seat is let go of between turns: see release_seats
    client = {};
    client.fd = -1;
}

static bool flush(Client &client)
{
    size_t sent = 0;
    while (sent < client.queued) {
        ssize_t n = send(client.fd, client.queue + sent, client.queued - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            drop(client, nullptr);
            return false;
        }
        sent += (size_t)n;
    }
    memmove(client.queue, client.queue + sent, client.queued - sent);
    client.queued -= sent;
    return true;
}

// Queues the message and sends what the socket takes.
static bool tell(Client &client, const WireMessage &message)
{
    uint8_t bytes[WIRE_MAX];
    size_t length = wire_put(message, bytes);
    if (client.queued + length > sizeof client.queue) {
        drop(client, "stopped reading: dropped");
        return false;
    }
    memcpy(client.queue + client.queued, bytes, length);
    client.queued += length;
    return flush(client);
}

static void refuse(Client &client, const char *reason)
{
    WireMessage message = {};
    message.type = WIRE_REFUSED;
    wire_text(message.refused.reason, sizeof message.refused.reason, reason);
    fprintf(stderr, "Client %d (uid %u) refused: %s\n", (int)client.pid, (unsigned)client.uid,
            reason);
    // A refusal is short: the socket's buffer takes it whole.
    if (tell(client, message))
        drop(client, nullptr);
}

// --- Who is served -------------------------------------------------------------

// 0 when the client's session may hear its seat now, else why not.
static uint32_t silence_of(const Client &client)
{
    int locked = session_locked(client.session);
    if (locked == LOCK_ASKING)
        return NOT_YET;
    if (sd_session_is_active(client.session) <= 0)
        return WIRE_INACTIVE;
    // Unknown is as good as locked: nothing is told that might be a
    // password typed into a lock screen.
    if (locked != 0)
        return WIRE_LOCKED;
    return 0;
}

static void tell_devices(Client &client)
{
    for (const Device &device : client.seat->devices) {
        if (!device.device)
            continue;
        WireMessage message = {};
        message.type = WIRE_DEVICE_ADDED;
        message.added = device.added;
        if (!tell(client, message))
            return;
    }
}

// Tells the client when its session's state changed: silent, or served
// and the devices of its seat (taken back at every silence, as a session
// that lost the seat lets go of its devices).
static void follow(Client &client)
{
    uint32_t silence = silence_of(client);
    if (silence == client.told || silence == NOT_YET)
        return;
    client.told = silence;
    if (silence == WIRE_LOCKED && session_locked(client.session) < 0)
        fprintf(stderr, "Client %d (uid %u): logind does not say whether session %s is locked: "
                        "silent\n", (int)client.pid, (unsigned)client.uid, client.session);
    WireMessage message = {};
    if (silence) {
        message.type = WIRE_SILENT;
        message.silent.why = silence;
        tell(client, message);
        return;
    }
    message.type = WIRE_SERVED;
    if (tell(client, message))
        tell_devices(client);
}

static void follow_all()
{
    for (Client &client : Inputd.clients)
        if (client.fd >= 0 && client.seat)
            follow(client);
}

static void tell_seat(const Seat &seat, const WireMessage &message)
{
    for (Client &client : Inputd.clients)
        if (client.fd >= 0 && client.seat == &seat && client.told == 0)
            tell(client, message);
}

// --- Seats and their devices -------------------------------------------------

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
        tell_seat(seat, message);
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
    tell_seat(seat, message);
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
                   libinput_event_keyboard_get_key_state(key) == LIBINPUT_KEY_STATE_PRESSED,
                   libinput_event_keyboard_get_time_usec(key)};
    tell_seat(seat, message);
}

static void on_button(Seat &seat, libinput_event *event)
{
    libinput_event_pointer *pointer = libinput_event_get_pointer_event(event);
    WireMessage message = {};
    message.type = WIRE_BUTTON;
    message.button = {id_of(event), libinput_event_pointer_get_button(pointer),
                      libinput_event_pointer_get_button_state(pointer) ==
                          LIBINPUT_BUTTON_STATE_PRESSED,
                      libinput_event_pointer_get_time_usec(pointer)};
    tell_seat(seat, message);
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
        tell_seat(seat, message);
    }
}

static void drain(Seat &seat)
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
static Seat *seat_join(const char *name)
{
    Seat *free_seat = nullptr;
    for (Seat &seat : Inputd.seats) {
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
    drain(seat);
    return &seat;
}

// A seat whose last client went has its devices closed. Not at once: the
// client may be dropped while the seat's events are being told.
static void release_seats()
{
    for (Seat &seat : Inputd.seats) {
        if (!seat.name[0] || seat.clients > 0)
            continue;
        for (Device &device : seat.devices)
            if (device.device)
                libinput_device_unref(device.device);
        libinput_unref(seat.input);
        seat = {};
    }
}

// --- Clients -----------------------------------------------------------------

static int clients_of(uid_t uid)
{
    int count = 0;
    for (const Client &client : Inputd.clients)
        if (client.fd >= 0 && client.uid == uid)
            count++;
    return count;
}

static bool process_ended(int pidfd)
{
    pollfd ended = {pidfd, POLLIN, 0};
    return poll(&ended, 1, 0) != 0;
}

static void accept_client()
{
    int fd = accept4(Inputd.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    ucred peer;
    socklen_t size = sizeof peer;
    Client *client = nullptr;
    for (Client &free_client : Inputd.clients)
        if (free_client.fd < 0 && !client)
            client = &free_client;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || !client) {
        close(fd);
        return;
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SEND_BUFFER_BYTES, sizeof SEND_BUFFER_BYTES);
    *client = {};
    client->fd = fd;
    client->pid = peer.pid;
    client->uid = peer.uid;
    client->told = NOT_YET;
    // The process itself, held from now on: its pid cannot be another's
    // while the descriptor says it lives.
    client->pidfd = (int)syscall(SYS_pidfd_open, peer.pid, 0);
    if (client->pidfd < 0)
        refuse(*client, "The calling process ended before it could be known");
    else if (clients_of(peer.uid) > CLIENTS_PER_USER)
        refuse(*client, "Too many programs of this user are served already");
}

static void take_hello(Client &client, const WireHello &hello)
{
    char reason[256];
    if (hello.version != WIRE_VERSION) {
        snprintf(reason, sizeof reason, "The program speaks version %u; this service speaks %u",
                 (unsigned)hello.version, (unsigned)WIRE_VERSION);
        return refuse(client, reason);
    }
    char *session = session_of(client.pid, client.uid, hello.session);
    char *seat_name = nullptr;
    if (process_ended(client.pidfd))
        refuse(client, "The calling process ended before it could be known");
    else if (!session)
        refuse(client, "This user has no session on a seat of this machine: nothing to hear");
    else if (sd_session_get_seat(session, &seat_name) < 0 || !seat_name)
        refuse(client, "This session has no seat (a remote login): its keys are not this "
                       "machine's to hear");
    else if (!(client.seat = seat_join(seat_name)))
        refuse(client, "The devices of the session's seat cannot be followed");
    if (client.fd >= 0 && client.seat) {
        wire_text(client.session, sizeof client.session, session);
        locks_follow(client.session);
        WireMessage message = {};
        message.type = WIRE_ACCEPTED;
        wire_text(message.accepted.session, sizeof message.accepted.session, session);
        wire_text(message.accepted.seat, sizeof message.accepted.seat, seat_name);
        if (tell(client, message))
            follow(client);
    }
    free(session);
    free(seat_name);
}

static void read_client(Client &client)
{
    uint8_t bytes[256];
    uint8_t *into = client.seat ? bytes : client.hello + client.hello_got;
    size_t room = client.seat ? sizeof bytes : sizeof client.hello - client.hello_got;
    ssize_t n = recv(client.fd, into, room, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0)
        return drop(client, nullptr);
    if (client.seat)
        return; // nothing more is asked of a client; it may only hang up
    client.hello_got += (size_t)n;
    WireHello hello;
    int taken = request_take(client.hello, client.hello_got, &hello);
    if (taken < 0)
        return refuse(client, "The program's request is not one of this service");
    if (taken > 0)
        take_hello(client, hello);
}

// --- Start and loop ----------------------------------------------------------

static bool start()
{
    if (sd_listen_fds(1) != 1) {
        fprintf(stderr, "clatterquill-inputd: started without its socket: it runs socket-activated "
                        "(clatterquill-input.socket)\n");
        return false;
    }
    Inputd.listen_fd = SD_LISTEN_FDS_START;
    fcntl(Inputd.listen_fd, F_SETFL, fcntl(Inputd.listen_fd, F_GETFL) | O_NONBLOCK);
    for (Client &client : Inputd.clients)
        client.fd = -1;
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    Inputd.signal_fd = signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sd_login_monitor_new("session", &Inputd.sessions) < 0) {
        fprintf(stderr, "clatterquill-inputd: cannot follow logind's sessions\n");
        return false;
    }
    // Without the bus no session is known unlocked: clients are accepted
    // and told they are silent.
    if (!locks_open())
        fprintf(stderr, "clatterquill-inputd: cannot reach logind on the system bus: every "
                        "session counts as locked\n");
    return true;
}

// What the loop waits on, only what is there: every turn of a key passes
// through poll, and a short list costs it less.
enum Watch : uint8_t { LISTEN, SIGNALS, SESSIONS, BUS, SEAT, CLIENT, PROCESS };
constexpr int WATCHED_MAX = 4 + SEATS_MAX + 2 * CLIENTS_MAX;

static struct {
    int count;
    pollfd fds[WATCHED_MAX];
    Watch what[WATCHED_MAX];
    int index[WATCHED_MAX]; // of the seat or the client
} Loop;

static void watch(int fd, short events, Watch what, int index = 0)
{
    if (fd < 0)
        return;
    Loop.fds[Loop.count] = {fd, events, 0};
    Loop.what[Loop.count] = what;
    Loop.index[Loop.count++] = index;
}

static void watch_all()
{
    Loop.count = 0;
    watch(Inputd.listen_fd, POLLIN, LISTEN);
    watch(Inputd.signal_fd, POLLIN, SIGNALS);
    watch(sd_login_monitor_get_fd(Inputd.sessions), POLLIN, SESSIONS);
    watch(locks_fd(), locks_events(), BUS);
    for (int i = 0; i < SEATS_MAX; i++)
        if (Inputd.seats[i].name[0])
            watch(libinput_get_fd(Inputd.seats[i].input), POLLIN, SEAT, i);
    for (int i = 0; i < CLIENTS_MAX; i++) {
        const Client &client = Inputd.clients[i];
        if (client.fd < 0)
            continue;
        watch(client.fd, (short)(POLLIN | (client.queued ? POLLOUT : 0)), CLIENT, i);
        watch(client.pidfd, POLLIN, PROCESS, i);
    }
}

// The revents of the first watched entry of that kind (and index).
static short ready(Watch what, int index = 0)
{
    for (int i = 0; i < Loop.count; i++)
        if (Loop.what[i] == what && Loop.index[i] == index)
            return Loop.fds[i].revents;
    return 0;
}

// A client's turn: it may have been dropped, or its record taken by another,
// since the poll began; its own descriptor says.
static void serve_client(int i, int fd_polled, short revents)
{
    Client &client = Inputd.clients[i];
    if (client.fd < 0 || client.fd != fd_polled)
        return;
    if (ready(PROCESS, i))
        return drop(client, nullptr);
    if (revents & POLLOUT)
        flush(client);
    if (client.fd >= 0 && (revents & (POLLIN | POLLHUP | POLLERR)))
        read_client(client);
}

int main()
{
    if (!start())
        return 1;
    for (;;) {
        release_seats();
        watch_all();
        if (poll(Loop.fds, Loop.count, -1) < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "clatterquill-inputd: %s\n", strerror(errno));
            return 1;
        }
        if (ready(SIGNALS))
            return 0;
        // The devices first: what was typed before a lock or a switch that
        // arrives in the same turn is told under the state it was typed in.
        for (int i = 0; i < Loop.count; i++)
            if (Loop.what[i] == SEAT && Loop.fds[i].revents)
                drain(Inputd.seats[Loop.index[i]]);
        bool changed = false;
        if (ready(SESSIONS)) {
            sd_login_monitor_flush(Inputd.sessions);
            changed = true;
        }
        if (ready(BUS) && locks_changed())
            changed = true;
        if (changed)
            follow_all();
        for (int i = 0; i < Loop.count; i++)
            if (Loop.what[i] == CLIENT && (Loop.fds[i].revents || ready(PROCESS, Loop.index[i])))
                serve_client(Loop.index[i], Loop.fds[i].fd, Loop.fds[i].revents);
        if (ready(LISTEN))
            accept_client();
    }
}
