// A keyboard heard by a microphone, for the recorder's tests: the test types
// strokes through XTest and, for each key event, plays that key's clip of a
// fixture set after a fixed delay (give or take a few milliseconds) through
// OpenAL Soft into the sound server that the calling process was pointed at
// (support/microphone_server.h), over a background of white noise.
#pragma once

#include "support/xserver.h"

#include <functional>
#include <vector>

constexpr int KEY_PLAYER_RATE = 48000;
constexpr double KEY_PLAYER_DELAY_S = 0.030;
constexpr double KEY_PLAYER_JITTER_S = 0.003;

// Each key's clip of the fixture set: a decaying burst of a tone of its own
// with noise of its own, the release shorter, softer and higher.
std::vector<float> fixture_clip(int code, int state);

// Opens OpenAL's default device and starts the background: noise at
// noise_db dBFS RMS (none at -inf). False when no device opens.
bool key_player_open(double noise_db);
void key_player_close();

struct Stroke {
    int code;      // Linux input code; the X keycode is 8 more
    double offset; // seconds after the stroke before it, 0 for the default gap
};
// Types the strokes, each a press and, 70 to 100 ms later, its release,
// 120 to 260 ms apart unless a stroke gives its own distance (it may then
// overlap the one before); with sound, each event's clip plays
// KEY_PLAYER_DELAY_S later, give or take KEY_PLAYER_JITTER_S. Returns when
// the last has been played.
void key_player_type(XServer &server, const std::vector<Stroke> &strokes, bool sound);
// The same through another input device: send presses (true) and releases.
void key_player_type(const std::function<void(int code, bool press)> &send,
                     const std::vector<Stroke> &strokes, bool sound);

// The best normalised correlation of a recorded clip with a fixture clip
// over small shifts (a recorded clip keeps a few milliseconds before its
// onset).
double fixture_correlation(const std::vector<short> &recorded, const std::vector<float> &fixture);
