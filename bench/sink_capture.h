// Records what reaches a sound server's sink: the monitor of the default
// sink, 48 kHz stereo 16-bit, every block timestamped (CLOCK_MONOTONIC) as
// it arrives. For the latency harness, which finds each tone's first frame
// in the recording and takes the time its block reached the sink.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

struct SinkBlock {
    size_t end;  // frames recorded so far, after this block
    double time; // when the sink mixed the block
};

struct SinkCapture {
    std::mutex lock;
    std::vector<short> samples; // interleaved stereo
    std::vector<SinkBlock> blocks;
    int quantum = 0; // PipeWire: frames per graph cycle, last seen
    // PipeWire, set before the start: the graph cycle the recording asks for
    // (0: none, the server's default), and whether its links are passive, so
    // that it does not keep the graph running by itself (as when nothing
    // else plays; it then records only while something plays).
    int latency = 0;
    bool passive = false;
    // Seconds of recording to make room for before it starts: growing the
    // samples in the recording thread copied megabytes there, and the
    // server found the recording too slow for that cycle.
    double room_s = 60;
};

// server: "pulse" (the PulseAudio protocol, also PipeWire's pipewire-pulse)
// or "pipewire" (a native stream; the sink's monitor is read one graph cycle
// after the sink took it, so a cycle is subtracted from each timestamp).
// Records on a real-time thread where the system allows it. False, with a
// message, when the server cannot be reached.
bool sink_capture_start(SinkCapture &capture, const char *server);
void sink_capture_stop();
