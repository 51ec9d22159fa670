// The microphone, through OpenAL Soft's capture: opened by name (null for
// the default input), drained into memory as 16-bit mono while the session
// runs. Its frame count is the recording's clock.
#pragma once

#include <AL/alc.h>
#include <string>
#include <vector>

// A rate every capture device offers, and plenty for a key's sound.
constexpr int CAPTURE_RATE = 48000;
// What OpenAL holds between two drains: a session that stalls for this long
// loses samples, and says so.
constexpr double CAPTURE_BUFFER_S = 2;

struct Microphone {
    ALCdevice *device; // null while closed
    std::string name;  // as OpenAL names it
    long overruns;     // drains that found OpenAL's buffer full: samples were lost
};

// The name of the default input, "" when OpenAL gives none.
std::string microphone_default_name();
// Opens and starts the microphone named (null for the default). False with
// a message that names it, and the inputs there are, when none opens.
bool microphone_open(Microphone *microphone, const char *name, std::string *error);
// Appends what the microphone recorded since the last drain. False when the
// device was unplugged or failed.
bool microphone_drain(Microphone *microphone, std::vector<short> *samples);
void microphone_close(Microphone *microphone);
