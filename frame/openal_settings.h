// Picks OpenAL Soft's settings for the sound server that runs, before
// OpenAL is first used. Through PipeWire's PulseAudio service OpenAL Soft
// cannot queue less than three blocks of 256 frames, about 19 ms before a
// click reaches the sound server; through PipeWire's ALSA device it can
// queue less (about 14 ms at two blocks of 256). But measured side by side
// with every core busy, every setting of the ALSA device tried broke a
// click now and then (1-3 % of them) where the PulseAudio service broke
// almost none; so the ALSA device is only used when the user asks for it
// (PIPEWIRE_ALSA_VARIABLE). Then, when PipeWire runs and its ALSA device is
// installed, the user has configured none of what those settings change,
// names no device, and PipeWire's graph runs its cycles at the period of
// those settings, the program points ALSOFT_CONF at the PipeWire settings
// installed beside it. Everywhere else the alsoft.conf beside the program
// applies.
//
// The graph's cycle: the ALSA device asks PipeWire for a cycle of one
// period, and the graph runs at the largest of that and its
// clock.min-quantum (PipeWire raises it to 1024 in a virtual machine), or
// at clock.force-quantum when set. A cycle longer than the period shatters
// every click; a shorter one is the cycle that broke clicks at 64 and 128
// frames. So the settings are used only when the cycle is the period, read
// from PipeWire's "settings" metadata; when it cannot be read, they are not.
//
// A named device keeps its name: the names that -l lists and the tray
// saves are those of OpenAL's own settings (PipeWire's PulseAudio sinks),
// which the ALSA device does not offer. So the settings apply only when no
// device is named and no list of devices is asked for.
//
// Only with those settings may output pause while idle: through PipeWire's
// ALSA device a paused stream stays in the graph, so the sound card stays
// open and the first click after a pause comes sooner than any other. A
// paused stream of PulseAudio (or of PipeWire's PulseAudio service) is
// corked, the server suspends the unused card 5 s later, and the next click
// would wait for the card to wake up.
//
// Apart from those settings: OpenAL Soft pins its PulseAudio stream to the
// sink it opened (PA_STREAM_DONT_MOVE) unless [pulse] allow-moves is set,
// so the clicks stayed on the old device when the default output changed.
// When no device is named, the user has not set allow-moves and ALSOFT_CONF
// is free, the program names the follow settings installed beside it in
// ALSOFT_CONF: the stream then follows the default sink and may be moved.
// A named device is opened without them, so that it stays where it was put
// (with allow-moves, PulseAudio and PipeWire's PulseAudio service move every
// stream on the old default sink to the new one, named or not).
#pragma once

#include <string>

// Set to 1, the user asks for PipeWire's ALSA device where it is safe.
constexpr const char PIPEWIRE_ALSA_VARIABLE[] = "CLATTERQUILL_PIPEWIRE_ALSA";

// Name of the PipeWire settings, in the directory of the executable.
constexpr const char PIPEWIRE_SETTINGS_FILE[] = "alsoft-pipewire.conf";

// PipeWire's own tool that prints its "settings" metadata (pipewire-bin,
// which the pipewire package depends on).
constexpr const char PIPEWIRE_METADATA_PROGRAM[] = "pw-metadata";

// Name of the follow settings, in the directory of the executable.
constexpr const char FOLLOW_SETTINGS_FILE[] = "alsoft-follow.conf";

struct OpenalFacts {
    bool asked;             // PIPEWIRE_ALSA_VARIABLE is 1
    bool user_named_output; // ALSOFT_CONF, ALSOFT_DRIVERS or PULSE_SERVER is set
    bool user_sets_output;  // a system or user alsoft.conf sets one of the keys below
    bool pipewire_running;  // PipeWire's socket takes a connection
    bool pipewire_alsa;     // the ALSA configuration defines pcm.pipewire
    int settings_period;    // period_size of the installed PipeWire settings; 0: not installed
    bool device_named;      // -d, the tray's saved device, or a list of devices asked for
    int min_quantum;        // PipeWire's clock.min-quantum; -1: unknown
    int force_quantum;      // PipeWire's clock.force-quantum, 0 when not forced; -1: unknown
};

enum OpenalChoice {
    OPENAL_PIPEWIRE_SETTINGS, // the PipeWire settings
    OPENAL_NOT_ASKED,         // the user did not ask for them
    OPENAL_USER_NAMED,        // the environment names OpenAL's output
    OPENAL_USER_CONFIGURED,   // an alsoft.conf sets it
    OPENAL_NO_PIPEWIRE_ALSA,  // PipeWire, its ALSA device or the settings are not there
    OPENAL_DEVICE_NAMED,      // the device's name must stay valid
    OPENAL_QUANTUM_UNKNOWN,   // PipeWire's settings could not be read
    OPENAL_OTHER_CYCLE,       // the graph would not cycle at the settings' period
};

// What to use, from the facts; the first reason that refuses wins.
OpenalChoice openal_choice(const OpenalFacts &facts);

// The frames per cycle that the graph runs at for a stream that asks for
// `period`: forced, or the period raised to the minimum. -1 when unknown.
int pipewire_graph_cycle(const OpenalFacts &facts, int period);

struct FollowFacts {
    bool user_named_settings; // ALSOFT_CONF is set
    bool user_sets_moves;     // a system or user alsoft.conf sets [pulse] allow-moves
    bool installed;           // the follow settings are beside the program
    bool device_named;        // -d, the tray's saved device, or a list of devices asked for
};

enum FollowChoice {
    FOLLOW_DEFAULT,         // the follow settings: the stream follows the default sink
    FOLLOW_USER_NAMED,      // ALSOFT_CONF names the user's own file
    FOLLOW_USER_CONFIGURED, // an alsoft.conf sets allow-moves
    FOLLOW_NOT_INSTALLED,   // the build tree
    FOLLOW_DEVICE_NAMED,    // the stream stays on the named device
};

// What to do, from the facts; the first reason that refuses wins.
FollowChoice follow_choice(const FollowFacts &facts);

// True when the text of an alsoft.conf gives [pulse] allow-moves a value.
bool openal_text_sets_moves(const char *text);

// True when the text of an alsoft.conf gives a value to one of the keys that
// the PipeWire settings set: [general] drivers, period_size, periods,
// frequency, and [alsa] device.
bool openal_text_sets_output(const char *text);

// The value the text of an alsoft.conf gives [section] key, as OpenAL Soft
// reads it (the last one wins); empty when none.
std::string openal_text_value(const char *text, const char *section, const char *key);

// The value of `key` for id 0 in what `pw-metadata -n settings 0` printed,
// as a whole number; -1 when absent or not a number.
int pipewire_metadata_number(const char *text, const char *key);

// What `pw-metadata -n settings 0` printed; empty when it could not run,
// failed, or did not end within half a second (then it is killed).
std::string pipewire_settings_text();

// At the start of main, before any thread starts: gathers the facts that
// the command line cannot change and, when the PipeWire settings or the
// follow settings may be used, points ALSOFT_CONF at them already (the environment is changed only
// while one thread runs; openal_settings_settle may only blank the value).
void openal_settings_choose();

// Before OpenAL is first asked anything (start-up, or a list of devices):
// settles the choice once, with whether a device is named or listed. When
// the PipeWire settings are used it sets AudioState.idle_pause_s; when they
// were in view and are not, it says why. Both only as a line of their own
// under -v, and only where PipeWire and its ALSA device are there. Likewise
// it keeps the follow settings, or blanks ALSOFT_CONF for a named device,
// saying which under -v. Later calls do nothing.
void openal_settings_settle(bool device_named);
