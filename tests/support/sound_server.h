// Private sound servers for the tests: PulseAudio, or PipeWire with
// WirePlumber and its PulseAudio service on a session bus of their own, in
// a runtime directory of their own, with null sinks; pactl to steer them and
// parec to record a sink's monitor. Every process is stopped by the pid it
// was started with. The test process itself takes the server's
// XDG_RUNTIME_DIR, so that the programs it starts find the server.
#pragma once

#include "support/openal_config.h"
#include "support/program.h"

#include <string>
#include <vector>

enum SoundServerKind { SERVER_PULSEAUDIO, SERVER_PIPEWIRE };

struct SoundServer {
    std::string dir;
    std::vector<ProgramRun> runs; // started, oldest first
    std::string failure;          // why sound_server_start gave false
};

// Whether the server's programs are installed; else what is missing.
bool sound_server_installed(SoundServerKind kind, std::string *missing);
// Starts the server with a null sink for each name, described by the name
// with its first letter capitalised (the name that OpenAL lists), at 48 kHz;
// the first becomes the default sink.
bool sound_server_start(SoundServer &server, SoundServerKind kind,
                        const std::vector<std::string> &sinks);
void sound_server_stop(SoundServer &server);
// PipeWire, WirePlumber and PipeWire's PulseAudio service, each added to
// runs, with the environment changes (the session bus's address among
// them) and the runtime directory that env gives them; false when
// PipeWire's socket never shows up there.
bool pipewire_daemons_start(std::vector<ProgramRun> &runs, const std::vector<std::string> &env,
                            const std::string &runtime_dir);

// Runs pactl with the arguments: its exit status and standard output.
ProgramResult pactl(const std::vector<std::string> &args);
// Makes the sink of that name the default, once the server knows it.
bool default_sink_set(const std::string &name);
// Unloads the null sink of that name: whether the server took it away.
bool null_sink_unload(const std::string &name);
// Index of the sink of that name, or -1.
int sink_index(const std::string &name);
// The sink index of every playback stream, in the server's order.
std::vector<int> sink_input_sinks();
// The index of every playback stream.
std::vector<int> sink_inputs();

// Records the monitor of a sink as 48 kHz stereo float until stopped.
ProgramRun monitor_record_start(const std::string &sink);
// Stops the recording: what it recorded, as a render to analyse.
RenderedAudio monitor_record_stop(ProgramRun &recording);
