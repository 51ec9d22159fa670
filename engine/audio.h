// The OpenAL output device, its context, the listener and the source pool.
#pragma once

#include <AL/al.h>
#include <AL/alc.h>
#include <mutex>

constexpr int SOURCE_COUNT = 32;

// The program's only lock. Guards AudioState, the clip table, the mute-key
// timing and the settings that may change while the engine runs.
extern std::mutex engine_lock;

struct AudioState {
    ALCdevice *device;                // null while audio is closed
    bool loopback;                    // device renders into PipeWire's stream (engine/pipewire.h)
    ALCcontext *context;              // current while open
    ALuint source_pool[SOURCE_COUNT]; // all 0 while closed
    int next_source;
    // Mixing silence costs a wake-up every period, so an idle device may be
    // paused. idle_pause_s is set before start-up and kept across reopens.
    double idle_pause_s; // 0: never paused
    bool can_pause;      // the open device offers ALC_SOFT_pause_device, or is the loopback
    bool paused;
    double last_play;    // CLOCK_MONOTONIC seconds
};
extern struct AudioState AudioState;

// CLOCK_MONOTONIC in seconds, the clock of last_play and of deadlines.
double clock_seconds();

// The caller holds engine_lock and audio is closed. Returns 0 or -1; a failure
// leaves audio closed.
int audio_open(const char *name);
// The caller holds engine_lock, and has flushed the clip store first.
void audio_close();
// How long PipeWire's own stream stays idle before it is made inactive:
// long enough that a pause in typing keeps it running, short enough to save
// most of an idle session's wake-ups. Made active again, the stream is in
// the graph within a millisecond, but its 256 frames take effect only when
// the graph's current cycle ends: where nothing else plays the graph starts
// at once and the first click is as quick as a running stream's, but while
// another stream keeps the graph at PipeWire's default of 1024 frames the
// first click waits for that cycle and one more (about 28 ms, where a running
// stream's takes 3 ms), so pauses of a few seconds between words keep it
// running.
constexpr double IDLE_PAUSE_S = 30;
// The caller holds engine_lock and has just started a source: resumes a
// paused device and notes the time.
void audio_note_play();
// Starts the thread that pauses the device once no source has been started
// for idle_pause_s and none sounds. Call it once, after audio_open, when
// idle_pause_s is above 0; without a thread, idle_pause_s becomes 0.
void audio_idle_watch_start();

// Takes engine_lock. -1 without a device or without HRTF support, otherwise
// the device's ALC_HRTF_SOFT value.
int audio_hrtf_state();

// Whether audio_open may play through PipeWire's own stream: a PipeWire
// server answers, and no stream of this run found its data thread not
// real-time. Its device names are then PipeWire's.
bool audio_pipewire_possible();

// Name of OpenAL's default output device, or null; a copy that lives until
// the process ends. Null on PipeWire's own output, whose default sink the
// stream follows.
const char *audio_default_device_name();

// A device name for messages: null is OpenAL's default device.
inline const char *device_shown(const char *name)
{
    return name ? name : "(default)";
}

// The AL_GAIN of a gain in percent, 100 being unit gain; OpenAL refuses a
// negative one, which counts as 0.
float audio_source_gain(int percent);
// The attributes of a context or a reset with the ALC_HRTF_SOFT request of
// an HRTF mode, into list (0 ending them). A new context leaves auto to
// OpenAL by asking nothing (null comes back, or the format alone); a reset
// of the running device must name it (don't care). A loopback device
// refuses every list that does not name its format, which leads it.
constexpr int AUDIO_ATTRIBUTE_COUNT = 9;
const ALCint *audio_hrtf_attributes(int mode, bool reset, bool loopback,
                                    ALCint list[AUDIO_ATTRIBUTE_COUNT]);
// 1 connected, 0 gone away, -1 without a device or a way to tell.
int audio_connected();
// Name of the open device, or null.
const char *audio_device_name();
