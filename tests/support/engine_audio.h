// The engine's audio opened and closed in a test's own process.
#pragma once

#include <AL/al.h>
#include <string>

// Points ALSOFT_CONF at the configuration (write_openal_config) and opens
// its default device under engine_lock; fails the test when it cannot. Call
// it before OpenAL is first used in the process. The null one: a null-backend
// configuration written into dir.
void open_audio(const std::string &config);
void open_null_audio(const std::string &dir);
// Every getter of the control interface, as a front end's thread asks them
// beside the capture thread in each round of a test's setters.
void ask_every_getter();
// The bytes of sound an OpenAL buffer holds; -1 for no buffer.
int buffer_bytes(ALuint buffer);
// Under engine_lock: empties the clip store, whose buffers belong to the
// device, and closes the audio.
void close_audio();
