// A sound server that comes up after the program. OpenAL Soft 1.19 decides
// once per process, at its first use, which of its back ends exist: one
// whose server did not answer then (PulseAudio, and PipeWire's PulseAudio
// service) is gone for the rest of the process, and no retry of a device
// reaches it. So when the server's socket takes a connection that it did
// not take at the start, and no device opens in place, the program starts
// afresh in its own process (the same id, command line and environment),
// which finds the server.
//
// The retries of a device that does not open would each print OpenAL's and
// ALSA's complaints again (nine lines a second at first): only the first
// attempt's are shown, and every one under -v.
#pragma once

// First in main, before any thread and before OpenAL is used: keeps the
// command line and the environment a fresh start needs, whether the
// server's socket takes a connection now, and whether this process is such
// a fresh start.
void sound_server_note_start(char **argv);
// After the command line's parse, before OpenAL is used: the messages of
// OpenAL and ALSA are kept to the first attempt without -v.
void sound_server_quiet_retries();
// After start-up's first attempt to open a device: ALSA's further messages
// are dropped unless -v.
void sound_server_first_attempt_done();

// What this process was started as by sound_server_restart.
enum SoundServerRestart {
    SOUND_SERVER_FIRST_START, // no restart
    SOUND_SERVER_RESTARTED,   // a restart, its window was closed
    SOUND_SERVER_RESTARTED_WITH_WINDOW,
};
SoundServerRestart sound_server_restart_kind();

// Whether the server's socket takes a connection now, while it did not at
// the start (then OpenAL cannot reach it in this process).
bool sound_server_appeared();
// Replaces the process by a fresh start of the program; returns only when
// that failed (said on standard error). The caller has saved what was
// pending and given up the bus name of the single instance.
void sound_server_restart(bool window_shown);
