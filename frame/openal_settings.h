// Picks OpenAL Soft's settings before OpenAL is first used. OpenAL Soft
// pins its PulseAudio stream to the sink it opened (PA_STREAM_DONT_MOVE)
// unless [pulse] allow-moves is set, so the clicks stayed on the old device
// when the default output changed, and the sound server refused to move
// them. When no device is named, the user has not set allow-moves and
// ALSOFT_CONF is free, the program names the follow settings installed
// beside it in ALSOFT_CONF: the stream then follows the default sink and may
// be moved. A named device is opened without them, so that it stays where it
// was put (with allow-moves, PulseAudio and PipeWire's PulseAudio service
// move every stream on the old default sink to the new one, named or not).
// Everywhere the alsoft.conf beside the program applies.
#pragma once

#include <string>

// Name of the follow settings, in the directory of the executable.
constexpr const char FOLLOW_SETTINGS_FILE[] = "alsoft-follow.conf";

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

// The value the text of an alsoft.conf gives [section] key, as OpenAL Soft
// reads it (the last one wins); empty when none.
std::string openal_text_value(const char *text, const char *section, const char *key);

// Whether a sound server listens on the unix socket at path: a socket file
// may outlive its server, and only a connection tells.
bool socket_answers(const char *path);

// At the start of main, before any thread starts: gathers the facts that
// the command line cannot change and, when the follow settings may be used,
// points ALSOFT_CONF at them already (the environment is changed only
// while one thread runs; openal_settings_settle may only blank the value).
void openal_settings_choose();

// Before OpenAL is first asked anything (start-up, or a list of devices):
// settles the choice once, with whether a device is named or listed: keeps
// the follow settings, or blanks ALSOFT_CONF for a named device, saying
// which in a line of its own under -v. Later calls do nothing.
void openal_settings_settle(bool device_named);
