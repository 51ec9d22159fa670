// Cutting a recorded session into clips: each key event's strike, from a
// few milliseconds before its onset to where it has faded into the floor or
// the next strike begins, whichever comes first. Strikes that overlap
// another or clip are left out, never merged or repaired.
#pragma once

#include "record/offset.h"

#include <cstddef>
#include <vector>

struct KeyEvent {
    int code, state; // state: 1 press, 0 release
    double time;     // seconds on the input back end's clock
};

struct Strike {
    int code, state;
    long first, last; // the frames [first, last) of the recording
    long onset;
    float peak;       // largest magnitude within, after the high-pass
};

struct StrikeTally {
    int unheard;     // no onset near where the event falls
    int overlapping; // another event within OVERLAP_S
    int clipped;     // a sample at full scale within the strike
};

// What became of each event.
enum : int { STRIKE_KEPT, STRIKE_UNHEARD, STRIKE_OVERLAPPING, STRIKE_CLIPPED };

struct StrikeCut {
    std::vector<Strike> strikes; // in the order of their events
    StrikeTally tally;
    std::vector<int> verdicts;   // by event
    std::vector<double> at;      // by event: where it lies in the recording, seconds
};

// Two events closer than this are one sound: neither strike is heard alone.
constexpr double OVERLAP_S = 0.025;
// What a clip keeps before its onset: the first edge of the strike, which
// the onset's threshold may miss.
constexpr double PRE_ROLL_S = 0.003;
// A strike longer than this is a key that rings, or a noise: it is cut there.
constexpr double STRIKE_LIMIT_S = 0.8;
// Faded into the floor: this close to it for QUIET_S.
constexpr double FADED_ABOVE_FLOOR_DB = 6;
constexpr double QUIET_S = 0.008;
// The fades at both ends: the cut never clicks.
constexpr double FADE_IN_S = 0.001;
constexpr double FADE_OUT_S = 0.005;
// A sample this close to full scale is taken as clipped.
constexpr float CLIPPED_LEVEL = 32766.0f / 32768.0f;
// The high-pass that takes out rumble (traffic, a desk's resonance, the
// microphone's handling): second order, far below any key's sound.
constexpr double HIGH_PASS_HZ = 40;

// The frames at full scale, ascending: looked for before the high-pass,
// which may move a clipped sample off full scale.
std::vector<long> clipped_frames(const float *samples, size_t count);
// A gentle Butterworth high-pass, in place.
void high_pass(float *samples, size_t count, int rate);

// Cuts every event's strike out of the high-passed samples. events are in
// ascending time; the fit and the onsets come from clock_fit and
// onsets_find on the same samples.
StrikeCut strikes_cut(const float *samples, size_t count, int rate,
                      const std::vector<KeyEvent> &events, const ClockFit &fit,
                      const Onsets &onsets, const std::vector<long> &clipped);
// Keeps at most MAX_VARIANTS strikes of each key and state: those whose peak
// is nearest the median of theirs, so that a stray loud or soft one goes
// first. Sorted by code, presses before releases, then by time.
void strikes_choose(std::vector<Strike> *strikes, int max_variants);
// The strike's samples with its fades.
std::vector<float> strike_samples(const float *samples, const Strike &strike, int rate);
