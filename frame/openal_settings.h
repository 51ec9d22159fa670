// Picks OpenAL Soft's settings for the sound server that runs, before
// OpenAL is first used. Through PipeWire's PulseAudio service OpenAL Soft
// cannot queue less than three blocks of 256 frames, about 18 ms before a
// click reaches the sound server; through PipeWire's ALSA device it can
// queue less than half of that. So when PipeWire runs and its ALSA device is
// installed, and the user has configured none of what those settings
// change, the program points ALSOFT_CONF at the PipeWire settings installed
// beside it. Everywhere else the alsoft.conf beside the program applies.
//
// Only with those settings may output pause while idle: through PipeWire's
// ALSA device a paused stream stays in the graph, so the sound card stays
// open and the first click after a pause comes sooner than any other. A
// paused stream of PulseAudio (or of PipeWire's PulseAudio service) is
// corked, the server suspends the unused card 5 s later, and the next click
// would wait for the card to wake up.
#pragma once

// Name of the PipeWire settings, in the directory of the executable.
constexpr const char PIPEWIRE_SETTINGS_FILE[] = "alsoft-pipewire.conf";

struct OpenalFacts {
    bool user_named_output;   // ALSOFT_CONF, ALSOFT_DRIVERS or PULSE_SERVER is set
    bool user_sets_output;    // a system or user alsoft.conf sets one of the keys below
    bool pipewire_running;    // PipeWire's socket takes a connection
    bool pipewire_alsa;       // the ALSA configuration defines pcm.pipewire
    bool pipewire_settings;   // PIPEWIRE_SETTINGS_FILE is installed beside the program
};

// True when the PipeWire settings are to be used.
bool openal_use_pipewire_settings(const OpenalFacts &facts);

// True when the text of an alsoft.conf gives a value to one of the keys that
// the PipeWire settings set: [general] drivers, period_size, periods,
// frequency, and [alsa] device.
bool openal_text_sets_output(const char *text);

// Gathers the facts from the environment and the file system and, when the
// PipeWire settings are to be used, points ALSOFT_CONF at them and sets
// AudioState.idle_pause_s. Call it before anything asks OpenAL for a device.
void openal_settings_choose();
