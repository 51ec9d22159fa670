// Whether any program records from a microphone: a recording stream on a
// source that is no monitor of an output, as the sound server (PulseAudio,
// or PipeWire's PulseAudio service) tells it through libpulse. Followed by
// the server's events on the front end's main loop, never by a poll.
// Front-end thread only.
#pragma once

// Connects to the session's sound server and follows its recordings;
// changed is told each time a microphone comes into use or goes out of it.
// A server that is not there or goes away is tried again every few seconds.
void microphone_watch(void (*changed)(bool in_use));
// Stops following; no microphone is in use then.
void microphone_unwatch();
