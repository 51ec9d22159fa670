// A private PulseAudio for the tests: its own socket and runtime directory,
// one null sink at 48 kHz, whose monitor is the default source, so that
// what is played into the sink can be recorded as a microphone would be.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct SoundServer {
    pid_t pid = -1;
    std::string dir;    // runtime directory, socket, log and OpenAL settings
    std::string socket; // unix socket of the native protocol
};

// Starts pulseaudio in a fresh directory. False, with why (pulseaudio not
// installed, or not answering within timeout seconds).
bool sound_server_start(SoundServer &server, std::string *why, double timeout = 15);
// Kills the server and waits for it; safe on one that never started.
void sound_server_stop(SoundServer &server);
// "NAME=VALUE" for a client of the server: the socket, and OpenAL settings
// that choose its PulseAudio back end with a short mixing period (5 ms), so
// that a clip starts when it is asked to.
std::vector<std::string> sound_server_env(const SoundServer &server);
// The same settings in the calling process, before it first uses OpenAL.
void sound_server_use(const SoundServer &server);
