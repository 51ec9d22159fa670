// A client of clatterquill-inputd that prints every message it receives, a
// line each, as the program's own reader takes them from the socket:
//   inputd_probe SOCKET [--hold]
// With --hold it reads nothing until SIGUSR1 (a client that stopped
// reading), then all there is. Ends with "ended" when the service hangs up.
#include "capture/wire.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static volatile sig_atomic_t go_on;

static void on_usr1(int)
{
    go_on = 1;
}

static void print(const WireMessage &m)
{
    switch (m.type) {
    case WIRE_ACCEPTED: printf("accepted %s %s\n", m.accepted.session, m.accepted.seat); break;
    case WIRE_REFUSED: printf("refused %s\n", m.refused.reason); break;
    case WIRE_SILENT: printf("silent %s\n", m.silent.why == WIRE_LOCKED ? "locked" : "inactive"); break;
    case WIRE_SERVED: printf("served\n"); break;
    case WIRE_DEVICE_ADDED:
        printf("added %s caps %u repeat %d %d\n", m.added.name, (unsigned)m.added.caps,
               (int)m.added.delay_ms, (int)m.added.interval_ms);
        break;
    case WIRE_DEVICE_REMOVED: printf("removed %u\n", (unsigned)m.removed.device); break;
    case WIRE_KEY: printf("key %u %u\n", (unsigned)m.key.code, (unsigned)m.key.pressed); break;
    case WIRE_BUTTON: printf("button %u %u\n", (unsigned)m.button.button, (unsigned)m.button.pressed); break;
    case WIRE_WHEEL: printf("wheel %u %g\n", (unsigned)m.wheel.horizontal, m.wheel.steps); break;
    default: printf("unexpected %u\n", (unsigned)m.type); break;
    }
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    bool hold = argc > 2 && strcmp(argv[2], "--hold") == 0;
    signal(SIGUSR1, on_usr1);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", argv[1]);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, (sockaddr *)&address, sizeof address) != 0) {
        printf("cannot connect\n");
        return 1;
    }
    WireMessage hello = {};
    hello.type = WIRE_HELLO;
    hello.hello.version = WIRE_VERSION;
    uint8_t out[WIRE_MAX];
    // Refused before it is read, the request is not taken; the answer is
    // there all the same.
    send(fd, out, wire_put(hello, out), MSG_NOSIGNAL);
    printf("connected\n");
    while (hold && !go_on)
        pause();
    static uint8_t bytes[1 << 16];
    size_t got = 0;
    for (;;) {
        ssize_t n = read(fd, bytes + got, sizeof bytes - got);
        if (n <= 0)
            break;
        got += (size_t)n;
        size_t at = 0;
        WireMessage message;
        int taken;
        while ((taken = wire_take(bytes + at, got - at, &message)) > 0) {
            print(message);
            at += (size_t)taken;
        }
        if (taken < 0) {
            printf("malformed\n");
            return 1;
        }
        memmove(bytes, bytes + at, got - at);
        got -= at;
    }
    printf("ended%s\n", got ? " mid-message" : "");
    return 0;
}
