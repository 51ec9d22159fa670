// clatterquill-inputd: hears the input devices of a seat through libinput
// and tells each client's program the events of its own session, only
// while that session is the active one on the seat and not locked. It runs
// as a system user of its own in the group "input"; clients get messages,
// never a device's descriptor (a read-only one still allows EVIOCGRAB,
// EVIOCSKEYCODE and EVIOCSREP). Socket-activated: systemd hands it the
// listening socket of clatterquill-input.socket.
//
// seats.cpp holds libinput for each seat that has clients, clients.cpp the
// clients and what each is told, main.cpp the start and the loop.
#pragma once

#include "capture/wire.h"

#include <libinput.h>

constexpr int CLIENTS_MAX = 64;
constexpr int SEATS_MAX = 8;
constexpr int DEVICES_PER_SEAT = 64;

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

// --- Seats (seats.cpp) ---------------------------------------------------------

// The seat's record, its libinput started for its first client; null when
// it cannot be followed or there are too many.
Seat *seat_join(const char *name);
// One client fewer; the seat is let go of by seats_release.
void seat_leave(Seat *seat);
// Lets go of every seat without clients: not at once in seat_leave, as a
// client may be dropped while its seat's events are being told.
void seats_release();
// The seat of that index, null for a free record; for the loop.
Seat *seat_at(int index);
// After its descriptor was readable: tells its events to the clients.
void seat_drain(Seat &seat);

// --- Clients (clients.cpp) -----------------------------------------------------

// Every record free; before anything else.
void clients_start();
// Takes the connection waiting on the listening socket.
void client_accept(int listen_fd);
// Tells each served client of the seat.
void clients_tell_seat(const Seat &seat, const WireMessage &message);
// After logind's records or the lock of a session changed: each client
// told what its session's state now is.
void clients_follow();
// A client's descriptors for the loop (-1 for a free record) and what it
// waits for.
int client_fd(int index);
int client_pidfd(int index);
short client_events(int index);
// Its turn, after poll: fd_polled is the descriptor polled (the record may
// have been dropped, or taken by another, since); process_ended when its
// pidfd was readable.
void client_turn(int index, int fd_polled, short revents, bool process_ended);
