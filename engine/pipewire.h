// Output through PipeWire's own API, where a PipeWire server answers: the
// mix of an OpenAL Soft loopback device, rendered by alcRenderSamplesSOFT
// straight into the buffers of a pw_stream, in PipeWire's data thread, one
// graph cycle of 256 frames (5.3 ms) at a time. Through PipeWire's
// PulseAudio service OpenAL Soft queues three blocks of 256 frames before a
// click reaches the server (about 19 ms); here the click is in the next
// cycle. Only where that thread runs real-time: without real-time
// scheduling, 16-30 % of the clicks broke with every core busy, so the
// output is used only when the data thread is real-time at its first cycle.
//
// The render never takes engine_lock and never allocates; OpenAL's own
// device lock is all that it shares with alSourcePlay.
#pragma once

#include <AL/alc.h>

constexpr int PIPEWIRE_RATE = 48000;
// The graph cycle asked for (node.latency): at 128 frames clicks broke now
// and then even with a real-time thread; at 256 none did.
constexpr const char PIPEWIRE_LATENCY[] = "256/48000";
constexpr unsigned PIPEWIRE_CYCLE_FRAMES = 256;

enum PipewireOpened {
    PIPEWIRE_OPENED,
    PIPEWIRE_ABSENT,       // no PipeWire server answers
    PIPEWIRE_NO_SINK,      // the named sink is not there
    PIPEWIRE_NO_CYCLE,     // the stream ran no cycle in time (no sink to play on)
    PIPEWIRE_NOT_REALTIME, // its data thread is not real-time
    PIPEWIRE_FAILED,       // PipeWire refused the stream
};

// Whether PipeWire's socket takes a connection (a socket file may outlive
// its server): cheap, for choosing before anything opens.
bool pipewire_answers();
// Connects and starts a stream that renders device (a loopback device
// with a current context of PIPEWIRE_RATE stereo float) on the sink named
// (a description as pipewire_sinks_list gives it, or OpenAL's name of the
// same sink), or on the default sink, following it, when name is null;
// waits for the stream's first cycle. Anything but PIPEWIRE_OPENED leaves
// nothing open.
PipewireOpened pipewire_open(ALCdevice *device, const char *name);
// Stops the stream (no render runs after it) and disconnects.
void pipewire_close();
// The idle pause: an inactive stream runs no cycle.
void pipewire_set_active(bool active);
// False once the stream failed or was disconnected by the server.
bool pipewire_connected();
// The description of the sink named at open, or "" for the default.
const char *pipewire_device_name();
// The descriptions of PipeWire's sinks (a list as audio_devices_list gives
// it), or null when no PipeWire server answers.
char **pipewire_sinks_list();
