#include "inputd/inputd.h"

#include "capture/session.h"
#include "inputd/locks.h"
#include "inputd/request.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <systemd/sd-login.h>
#include <unistd.h>

constexpr int CLIENTS_PER_USER = 8;
// What waits for a client beyond its socket's own buffer. A client that
// lets both fill has stopped reading: it is dropped, so that no event
// waits for it and no other client waits behind it.
constexpr size_t QUEUE_BYTES = 8192;
constexpr int SEND_BUFFER_BYTES = 8192;
// A client told nothing yet: logind's first word on its lock is awaited.
constexpr uint32_t NOT_YET = ~0u;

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

static Client Clients[CLIENTS_MAX];

void clients_start()
{
    for (Client &client : Clients)
        client.fd = -1;
}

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
        seat_leave(client.seat);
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

void clients_follow()
{
    for (Client &client : Clients)
        if (client.fd >= 0 && client.seat)
            follow(client);
}

void clients_tell_seat(const Seat &seat, const WireMessage &message)
{
    for (Client &client : Clients)
        if (client.fd >= 0 && client.seat == &seat && client.told == 0)
            tell(client, message);
}

// --- Accepting and greeting ----------------------------------------------------

static int clients_of(uid_t uid)
{
    int count = 0;
    for (const Client &client : Clients)
        if (client.fd >= 0 && client.uid == uid)
            count++;
    return count;
}

static bool process_ended(int pidfd)
{
    pollfd ended = {pidfd, POLLIN, 0};
    return poll(&ended, 1, 0) != 0;
}

void client_accept(int listen_fd)
{
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    ucred peer;
    socklen_t size = sizeof peer;
    Client *client = nullptr;
    for (Client &free_client : Clients)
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

// --- For the loop ------------------------------------------------------------

int client_fd(int index)
{
    return Clients[index].fd;
}

int client_pidfd(int index)
{
    return Clients[index].fd >= 0 ? Clients[index].pidfd : -1;
}

short client_events(int index)
{
    return (short)(POLLIN | (Clients[index].queued ? POLLOUT : 0));
}

void client_turn(int index, int fd_polled, short revents, bool process_ended)
{
    Client &client = Clients[index];
    if (client.fd < 0 || client.fd != fd_polled)
        return;
    if (process_ended)
        return drop(client, nullptr);
    if (revents & POLLOUT)
        flush(client);
    if (client.fd >= 0 && (revents & (POLLIN | POLLHUP | POLLERR)))
        read_client(client);
}
