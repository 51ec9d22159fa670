// Where each key event lies in the recording. The events carry the input
// back end's time stamps, the recording counts the microphone's frames:
// two clocks with an unknown offset between them and a small drift. The
// strikes heard in the recording (its onsets) are lined up with the events
// by cross-correlating the two trains, then each event takes the onset
// nearest to where the fitted line puts it.
#pragma once

#include <cstddef>
#include <vector>

// The strikes of a recording: sample-exact onsets in ascending order, and
// the levels that tell a quiet room from a noisy one.
struct Onsets {
    std::vector<long> frames; // the first loud frame of each strike
    double floor_db;          // dBFS of the quiet between strikes (peak per millisecond)
    double strike_db;         // dBFS of the loudest millisecond of the median strike
};

// A rise this much above the floor, and above the millisecond before it,
// is a strike.
constexpr double ONSET_ABOVE_FLOOR_DB = 12;
constexpr double ONSET_RISE_DB = 9;
// A transient this soon after an onset belongs to the same strike.
constexpr double ONSET_REFRACTORY_S = 0.010;

// Finds the strikes in mono samples (full scale at +-1).
Onsets onsets_find(const float *samples, size_t count, int rate);

// audio_seconds = offset + rate * (input_seconds - origin).
struct ClockFit {
    bool found;
    double origin; // the first event's time on the input clock
    double offset, rate;
    int matched;   // events with an onset within MATCH_WINDOW_S of the line
};

// How far from the fitted line an event's onset may lie: the jitter of the
// input back end and of the microphone's buffers, and the delay between a
// key's contact and its sound, which varies from key to key.
constexpr double MATCH_WINDOW_S = 0.012;
// The first stretch of events lined up by cross-correlation alone, with the
// clocks taken to run alike: short enough that a drift of 0.1 % moves its
// events by a fraction of the correlation's bin.
constexpr double COARSE_SPAN_S = 10;
// Width of the cross-correlation's bin.
constexpr double COARSE_BIN_S = 0.008;

// events: times on the input clock (seconds, ascending); onsets: on the
// audio clock (seconds, ascending). Not found when no offset lines up two
// events or more with onsets.
ClockFit clock_fit(const std::vector<double> &events, const std::vector<double> &onsets);
// Where the fit puts an input time in the recording, in seconds.
double fit_audio_time(const ClockFit &fit, double input_seconds);
// The index of the earliest onset within MATCH_WINDOW_S of at (seconds),
// -1 when there is none.
long onset_near(const std::vector<double> &onsets, double at);
