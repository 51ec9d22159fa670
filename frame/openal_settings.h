// Picks OpenAL Soft's settings for the sound server that runs, before
// OpenAL is first used. Through PipeWire's PulseAudio service OpenAL Soft
// cannot queue less than three blocks of 256 frames, about 18 ms before a
// click reaches the sound server; through PipeWire's ALSA device it can
// queue less than half of that. So when PipeWire runs and its ALSA device is
// installed, and the user has configured none of what those settings
// change, the program points ALSOFT_CONF at the PipeWire settings installed
// beside it. Everywhere else the alsoft.conf beside the program applies.
//
// It also decides whether output may pause while idle: only where the first
// click after a resume was measured to come as soon as any other, through
// PipeWire's ALSA device and through PulseAudio itself. Through PipeWire's
// PulseAudio service it came 25 ms late, and elsewhere it is not known.
#pragma once

// Name of the PipeWire settings, in the directory of the executable.
constexpr const char PIPEWIRE_SETTINGS_FILE[] = "alsoft-pipewire.conf";

struct OpenalFacts {
    bool user_named_output = false;  // ALSOFT_CONF, ALSOFT_DRIVERS or PULSE_SERVER is set
    bool user_sets_output = false;   // a system or user alsoft.conf sets one of the keys below
    bool pipewire_running = false;   // PipeWire's socket takes a connection
    bool pipewire_alsa = false;      // the ALSA configuration defines pcm.pipewire
    bool pipewire_settings = false;  // PIPEWIRE_SETTINGS_FILE is installed beside the program
    bool pulseaudio_running = false; // PulseAudio's socket takes a connection
};

// True when the PipeWire settings are to be used.
bool openal_use_pipewire_settings(const OpenalFacts &facts);
// True when output may pause while idle.
bool openal_pause_when_idle(const OpenalFacts &facts);

// True when the text of an alsoft.conf gives a value to one of the keys that
// the PipeWire settings set: [general] drivers, period_size, periods,
// frequency, and [alsa] device.
bool openal_text_sets_output(const char *text);

// Gathers the facts from the environment and the file system; when the
// PipeWire settings are to be used, points ALSOFT_CONF at them, and when
// output may pause while idle, sets AudioState.idle_pause_s. Call it before
// anything asks OpenAL for a device.
void openal_settings_choose();
