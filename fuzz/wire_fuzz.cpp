// Fuzzes what reads the messages between clatterquill-inputd and the
// program, whose bytes come from another process: built as request_fuzz,
// every input is what a client sent the service, read as the service reads
// it (inputd/request.cpp), and every message in it written back as it came; built as message_fuzz (WIRE_FUZZ_MESSAGES), what
// the service sent the program, taken by the program's own reader
// (capture/service.cpp), in pieces of the sizes the input's first bytes
// choose. The back end's side (capture/kernel.cpp) is stood in for by a
// record that checks the reader's promises: no more keyboards removed than
// added, a device repeating only with a delay and a period, texts that end.
//
// With WIRE_FUZZ_SEEDS naming a directory, the set-up first writes a few
// sound conversations into it, for use as seeds.
#include "capture/kernel.h"
#include "capture/service.h"
#include "capture/wire.h"
#include "inputd/request.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#ifdef WIRE_FUZZ_MESSAGES
static int Keyboards;

static void check(bool holds, const char *what)
{
    if (!holds) {
        fprintf(stderr, "message_fuzz: %s\n", what);
        abort();
    }
}

const char *kernel_device_kind(bool keyboard, bool pointer, bool)
{
    return keyboard ? "keyboard" : pointer ? "pointer" : "heard for nothing";
}

void kernel_device_added(const void *device, const char *name, const char *node, const char *,
                         bool keyboard, bool)
{
    check(device != nullptr, "an added device is one the reader keeps");
    check(strlen(name) < 128 && strlen(node) < 64, "a device's texts end within their arrays");
    Keyboards += keyboard;
}

void kernel_device_removed(const void *device, const char *, bool keyboard)
{
    check(device != nullptr, "a removed device is one the reader kept");
    Keyboards -= keyboard;
    check(Keyboards >= 0, "more keyboards removed than added");
}

void kernel_key(const void *, const DeviceRepeat *record, int, bool, uint64_t)
{
    if (record && record->timing.enabled)
        check(record->timing.delay_ms > 0 && record->timing.interval_ms > 0,
              "a device repeats only with a delay and a period");
}

void kernel_button(const void *, unsigned, bool, uint64_t) {}
void kernel_wheel(const void *, bool, double, uint64_t) {}
#endif

static std::vector<uint8_t> message_bytes(const WireMessage &message)
{
    uint8_t bytes[WIRE_MAX];
    return std::vector<uint8_t>(bytes, bytes + wire_put(message, bytes));
}

static void write_seed(const char *dir, const char *name, const std::vector<WireMessage> &messages)
{
    std::vector<uint8_t> all = {0x10, 0x33}; // the pieces' sizes
    for (const WireMessage &message : messages) {
        std::vector<uint8_t> bytes = message_bytes(message);
        all.insert(all.end(), bytes.begin(), bytes.end());
    }
    std::string path = std::string(dir) + "/" + name;
    if (FILE *file = fopen(path.c_str(), "wb")) {
        fwrite(all.data(), 1, all.size(), file);
        fclose(file);
    }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *dir = getenv("WIRE_FUZZ_SEEDS");
    if (!dir)
        return 0;
    WireMessage hello = {}, accepted = {}, served = {}, added = {}, key = {}, silent = {}, removed = {};
    hello.type = WIRE_HELLO;
    hello.hello.version = WIRE_VERSION;
    wire_text(hello.hello.session, sizeof hello.hello.session, "c2");
    accepted.type = WIRE_ACCEPTED;
    wire_text(accepted.accepted.session, sizeof accepted.accepted.session, "c2");
    wire_text(accepted.accepted.seat, sizeof accepted.accepted.seat, "seat0");
    served.type = WIRE_SERVED;
    added.type = WIRE_DEVICE_ADDED;
    added.added = {7, WIRE_KEYBOARD, 300, 100, "keyboard", "/dev/input/event3"};
    key.type = WIRE_KEY;
    key.key = {7, 30, 1, 0, 123456};
    silent.type = WIRE_SILENT;
    silent.silent.why = WIRE_LOCKED;
    removed.type = WIRE_DEVICE_REMOVED;
    removed.removed.device = 7;
    write_seed(dir, "hello", {hello});
    write_seed(dir, "served", {accepted, served, added, key, silent, served, added, key, removed});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // Pieces as a socket might hand them over: the sizes alternate.
    size_t pieces[2] = {(size_t)data[0] % 64 + 1, (size_t)data[1] * 4 + 1};
    data += 2;
    size -= 2;
#ifdef WIRE_FUZZ_MESSAGES
    bool sound = true;
    for (size_t at = 0, i = 0; at < size && sound; i++) {
        size_t part = std::min(pieces[i % 2], size - at);
        sound = service_feed(data + at, part);
        at += part;
    }
    // As the program does with a connection that ends: each input is one.
    service_hang_up();
    check(Keyboards == 0, "every keyboard told is gone with the connection");
#else
    // Every message read is written back as it came: the writer's room
    // (WIRE_MAX) holds the largest, and nothing is lost either way.
    size_t at = 0;
    WireMessage message;
    for (int taken; (taken = wire_take(data + at, size - at, &message)) > 0; at += (size_t)taken) {
        uint8_t again[WIRE_MAX];
        if (wire_put(message, again) != (size_t)taken || memcmp(again, data + at, (size_t)taken) != 0)
            abort();
    }
    // The service's own reading: bytes gathered into a greeting's room
    // until it is whole or refused.
    uint8_t room[REQUEST_BYTES];
    size_t got = 0;
    for (size_t at = 0, i = 0; at < size && got < sizeof room; i++) {
        size_t part = std::min({pieces[i % 2], size - at, sizeof room - got});
        memcpy(room + got, data + at, part);
        got += part;
        at += part;
        WireHello hello;
        int taken = request_take(room, got, &hello);
        if (taken != 0) {
            if (taken > 0 && strnlen(hello.session, sizeof hello.session) == sizeof hello.session)
                abort(); // a session's name that does not end
            break;
        }
    }
#endif
    return 0;
}
