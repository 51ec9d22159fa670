// A private sound server standing in for a microphone: PulseAudio, or
// PipeWire with WirePlumber and its PulseAudio service on a session bus of
// their own, in a runtime directory of their own, with one null sink at
// 48 kHz whose monitor is the default source. What is played into the sink
// is recorded as a microphone would record the room. Every process is
// stopped by the pid it was started with.
#pragma once

#include "support/program.h"

#include <string>
#include <vector>

enum MicrophoneServerKind { MICROPHONE_PULSEAUDIO, MICROPHONE_PIPEWIRE };

struct MicrophoneServer {
    std::string dir;              // runtime directory, logs and OpenAL settings
    std::string socket;           // the PulseAudio protocol's socket
    std::vector<ProgramRun> runs; // started, oldest first
};

// Starts the server. False, with why (not installed, or not answering).
bool microphone_server_start(MicrophoneServer &server, MicrophoneServerKind kind,
                             std::string *why);
// Stops what was started, newest first; safe on a server that never started.
void microphone_server_stop(MicrophoneServer &server);
// "NAME=VALUE" for a client of the server: the socket, and OpenAL settings
// that choose its PulseAudio back end with a short mixing period (5 ms), so
// that a clip starts when it is asked to.
std::vector<std::string> microphone_server_env(const MicrophoneServer &server);
// The same settings in the calling process, before it first uses OpenAL.
void microphone_server_use(const MicrophoneServer &server);
