/*
 * Receives input events from a service over a Unix stream socket and passes them to the kernel_
 * functions. service_connect sends a greeting and waits for the answer, then makes the socket
 * non-blocking; from then on service_take reads, service_feed buffers, and take_buffered cuts out
 * whole messages for take. The static Service holds the socket, the bytes of a message not yet
 * complete and the table of devices. Losing the connection or reading bytes that are no message
 * ends in service_hang_up, which also removes the devices.
 */
#include "capture/service.h"

#include "capture/kernel.h"
#include "capture/wire.h"
#include "frame/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

constexpr int DEVICES_MAX = 64;

// A device as the service told it; its record is the identity that its
// keys' repeats are tied to.
struct ServiceDevice {
    // Marks the slot as taken; the id alone cannot, since a cleared record has id 0.
    bool used;
    uint32_t id;
    bool keyboard;
    DeviceRepeat repeat;
    char name[128];
};

static struct {
    int fd = -1;
    // Bytes held at the front of the buffer, the start of a message whose rest has yet to come.
    size_t got;
    uint8_t bytes[4096];
    ServiceDevice devices[DEVICES_MAX];
} Service;

// Gives -1 while not connected, a descriptor that poll ignores.
int service_fd()
{
    return Service.fd;
}

static ServiceDevice *device_of(uint32_t id)
{
    for (ServiceDevice &device : Service.devices)
        if (device.used && device.id == id)
            return &device;
    return nullptr;
}

// The removal is told first, while the record still holds its name. The address is the device's
// identity and may belong to another device once the slot is free.
static void forget(ServiceDevice &device)
{
    kernel_device_removed(&device, device.name, device.keyboard);
    device = {};
}

static void forget_all()
{
    for (ServiceDevice &device : Service.devices)
        if (device.used)
            forget(device);
}

static void added(const WireDeviceAdded &added)
{
    // An id announced again replaces its old record, so that one id never has two.
    if (ServiceDevice *old = device_of(added.device))
        forget(*old);
    ServiceDevice *device = nullptr;
    for (ServiceDevice &free_device : Service.devices)
        if (!free_device.used && !device)
            device = &free_device;
    // With all 64 slots taken the device is left out, and device_of finds nothing for its keys.
    if (!device)
        return;
    *device = {true, added.device, (added.caps & WIRE_KEYBOARD) != 0, {}, {}};
    snprintf(device->repeat.node, sizeof device->repeat.node, "%s", added.node);
    // A negative delay or interval stands for a device without EV_REP. Delay 250 and interval 33
    // turn repeat on; -1 for either, or 0, turns it off.
    bool has_ev_rep = added.delay_ms >= 0 && added.interval_ms >= 0;
    device->repeat.timing = repeat_kernel_timing(has_ev_rep, added.delay_ms, added.interval_ms);
    snprintf(device->name, sizeof device->name, "%s", added.name);
    kernel_device_added(added.name, added.node,
                        kernel_device_kind(device->keyboard, (added.caps & (WIRE_POINTER | WIRE_TOUCHPAD)) != 0,
                                           (added.caps & WIRE_TOUCHPAD) != 0),
                        device->keyboard);
}

static void take(const WireMessage &m)
{
    switch (m.type) {
    case WIRE_SILENT:
        debug_log("Input service: silent while the session is %s",
                  m.silent.why == WIRE_LOCKED ? "locked" : "not the active one");
        // No device outlives the silence: a key that comes later has a record only if its device
        // was added again.
        forget_all();
        break;
    case WIRE_SERVED:
        debug_log("Input service: serving the session's devices");
        break;
    case WIRE_DEVICE_ADDED:
        added(m.added);
        break;
    case WIRE_DEVICE_REMOVED:
        if (ServiceDevice *device = device_of(m.removed.device))
            forget(*device);
        break;
    case WIRE_KEY: {
        ServiceDevice *device = device_of(m.key.device);
        // A key from an unknown device is still passed on, with null for both the device and its
        // repeat timing.
        kernel_key(device, device ? &device->repeat : nullptr, (int)m.key.code, m.key.pressed,
                   m.key.time_us);
        break;
    }
    case WIRE_BUTTON:
        kernel_button(m.button.button, m.button.pressed, m.button.time_us);
        break;
    case WIRE_WHEEL:
        kernel_wheel(m.wheel.horizontal, m.wheel.steps, m.wheel.time_us);
        break;
    default:
        break; // a second greeting changes nothing
    }
}

// May be called when nothing is connected: the descriptor is closed only if open, and the device
// loop finds nothing to remove.
void service_hang_up()
{
    if (Service.fd >= 0)
        close(Service.fd);
    Service.fd = -1;
    Service.got = 0;
    forget_all();
}

// Takes every whole message in the buffer; false on bytes that are none.
static bool take_buffered()
{
    size_t at = 0;
    for (;;) {
        WireMessage message;
        // Positive is the length of the message taken, 0 means that more bytes are needed,
        // negative that the bytes cannot be read. On false the buffer is left unmoved, so the
        // caller has to hang up.
        int taken = wire_take(Service.bytes + at, Service.got - at, &message);
        if (taken < 0)
            return false;
        if (taken == 0)
            break;
        take(message);
        at += (size_t)taken;
    }
    // With 100 bytes held and two messages of 40 taken, the last 20 move to the front and got
    // becomes 20. The two ranges may overlap, hence memmove.
    memmove(Service.bytes, Service.bytes + at, Service.got - at);
    Service.got -= at;
    return true;
}

bool service_feed(const uint8_t *bytes, size_t length)
{
    while (length > 0) {
        // Only what fits is copied before messages are taken out. With 100 bytes held, a feed of
        // 4096 goes in as 3996 and then 100.
        size_t room = sizeof Service.bytes - Service.got;
        size_t part = length < room ? length : room;
        memcpy(Service.bytes + Service.got, bytes, part);
        Service.got += part;
        bytes += part;
        length -= part;
        if (!take_buffered())
            return false;
    }
    return true;
}

// One reading a wake-up: a key is one message, and what a full buffer
// leaves behind wakes the loop again at once.
bool service_take()
{
    uint8_t bytes[4096];
    ssize_t n = recv(Service.fd, bytes, sizeof bytes, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return true;
    // 0 means that the service closed its end, and is handled as a failed read is.
    if (n <= 0 || !service_feed(bytes, (size_t)n)) {
        service_hang_up();
        return false;
    }
    return true;
}

// The service's first answer, waited for: it comes at once, or the service
// is stuck and the program goes its own way.
static bool first_answer(WireMessage *answer)
{
    // Ten seconds for each recv, not for the whole wait. Running out makes recv fail with EAGAIN,
    // which ends the wait below.
    timeval patience = {10, 0};
    setsockopt(Service.fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    for (;;) {
        int taken = wire_take(Service.bytes, Service.got, answer);
        if (taken < 0)
            return false;
        if (taken > 0) {
            // Only the answer is removed; messages that came in the same reading stay for
            // service_connect to take.
            memmove(Service.bytes, Service.bytes + taken, Service.got - (size_t)taken);
            Service.got -= (size_t)taken;
            return true;
        }
        ssize_t n = recv(Service.fd, Service.bytes + Service.got, sizeof Service.bytes - Service.got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        Service.got += (size_t)n;
    }
}

static bool say_hello(const char *path, char *why, size_t size)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The name needs room for its closing null; cut short it would name another socket.
    if (strlen(path) >= sizeof address.sun_path) {
        snprintf(why, size, "the input service's socket %s has too long a name", path);
        return false;
    }
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    // Kept in Service.fd even if connect fails; service_connect closes it.
    Service.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Service.fd < 0 || connect(Service.fd, (sockaddr *)&address, sizeof address) != 0) {
        snprintf(why, size, "the input service is not running (%s: %s)", path, strerror(errno));
        return false;
    }
    WireMessage hello = {};
    hello.type = WIRE_HELLO;
    hello.hello.version = WIRE_VERSION;
    const char *session = getenv("XDG_SESSION_ID");
    wire_text(hello.hello.session, sizeof hello.hello.session, session ? session : "");
    uint8_t bytes[WIRE_MAX];
    // Not taken, it may have been refused before it was read (too many
    // programs of this user): the answer says, and is read all the same.
    send(Service.fd, bytes, wire_put(hello, bytes), MSG_NOSIGNAL);
    return true;
}

// To be called while not connected, as say_hello puts a new descriptor in Service.fd. Every false
// return has written the reason into why; on success why is untouched.
bool service_connect(char *why, size_t size)
{
    const char *path = getenv("CLATTERQUILL_INPUTD_SOCKET");
    // An empty variable counts as unset.
    if (!path || !*path)
        path = INPUTD_SOCKET;
    Service.got = 0;
    WireMessage answer;
    bool accepted = false;
    if (say_hello(path, why, size)) {
        if (!first_answer(&answer))
            snprintf(why, size, "the input service did not answer");
        else if (answer.type == WIRE_REFUSED)
            snprintf(why, size, "the input service refused: %s", answer.refused.reason);
        else if (answer.type != WIRE_ACCEPTED)
            snprintf(why, size, "the input service answered out of turn");
        else
            accepted = true;
    }
    // No message has reached take yet, so there are no devices to remove and closing the socket is
    // enough.
    if (!accepted) {
        if (Service.fd >= 0)
            close(Service.fd);
        Service.fd = -1;
        return false;
    }
    debug_log("Input through clatterquill-inputd: session %s, seat %s", answer.accepted.session,
              answer.accepted.seat);
    // Only now, because first_answer relies on a recv that waits. From here service_take returns
    // at once when nothing has come.
    fcntl(Service.fd, F_SETFL, fcntl(Service.fd, F_GETFL) | O_NONBLOCK);
    // What came right behind the answer.
    if (!take_buffered()) {
        // The full hang-up, since messages before the unreadable one may already have added
        // devices.
        service_hang_up();
        snprintf(why, size, "the input service sent what this program cannot read");
        return false;
    }
    return true;
}
