// Measures of how a key clip sounds, for comparing clip sets with each other
// and with recordings of real switches. clipmeasure prints them and the clip
// set tests hold the sets to them, so each is defined here once.
//
// Every measure starts at the clip's onset (the first sample within 30 dB of
// its peak; 20 dB for the measures of a recorded press), so that recordings
// with some silence before the press measure like synthesized clips that
// start at once. Sound past the end of a clip counts as silence.
#pragma once
#include <vector>

// Power at each frequency of a real FFT of `x` zero-padded to `size` (a power
// of two): size / 2 + 1 bins, bin k at k * rate / size Hz.
std::vector<double> power_spectrum(const std::vector<double> &x, int size);

// Power-weighted mean frequency of the whole clip.
double centroid_hz(const std::vector<double> &x, int rate);

// Share of the whole clip's energy between lo_hz and hi_hz, 0 to 1.
double band_share(const std::vector<double> &x, int rate, double lo_hz, double hi_hz);

// Tail tonality: in the 100 ms that start 30 ms after the onset, how far the
// strongest spectral line between 1 and 12 kHz stands above the median of
// the spectrum within 500 Hz of it, in dB. Noise gives about 10 dB; a
// ringing partial far more. A silent tail gives 0.
double tail_tonality_db(const std::vector<double> &x, int rate);

// Tail level: the mean power of those 100 ms against that of the first
// 30 ms, in dB (-200 for a silent tail).
double tail_level_db(const std::vector<double> &x, int rate);

// Brightness of the variants of one key: how far the worst variant's
// centroid lies from the mean of them all, as a fraction (0.1 is 10 %).
double variant_spread(const std::vector<double> &centroids);

// The measures of a recorded press, set beside the recordings of real
// switches. Each works on the clip made mono, band-limited to 100 Hz to
// 12.7 kHz and taken from its attack: the first sample within 20 dB of the
// peak. Levels are in dB.
struct PressMeasures {
    double body_db;      // energy in 160-710 Hz against 100 Hz-12.7 kHz, first 150 ms
    double late_db;      // energy of 60-150 ms against that of the first 150 ms
    double active_ms;    // to the end of the last 2 ms frame within 40 dB of the loudest
    double lines_db;     // RMS second difference of the 1/3-octave profile, 0.8-12.7 kHz
    double roughness_db; // 20-80 ms: log spectrum about its 1/3-octave smoothing, 0.5-12 kHz
    double flux_db;      // 0-60 ms: mean change of the 1/3-octave levels, 5 ms frames
    double high_decay_db_per_ms;  // slope of the 3.2-12.7 kHz level over 5-60 ms (2 ms frames)
    double first_ms_db;  // energy of the first millisecond against the first 5 ms
    double floor_db;     // quietest 5 ms frame against the loudest
};

PressMeasures press_measures(const std::vector<double> &x, int rate);

constexpr double kTailStartMs = 30.0;
constexpr double kTailMs = 100.0;
constexpr double kTopBandHz = 8000.0;  // "energy above 8 kHz"
