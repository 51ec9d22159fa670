// A clip is described as a few hits (contact pulses and noise bursts),
// each ringing a bank of damped modes; render() turns that into samples.
#pragma once
#include "dsp.h"

constexpr int kMaxHits = 40;

struct Hit {
    double at_ms;
    double pulse_ms;    // width of a raised-cosine contact pulse, 0 for none
    double noise_ms;    // decay time of a noise burst, 0 for none
    double noise_db;    // burst level against the pulse
    double level_db;
    double hz_scale;
    double t60_scale;
    const Mode *modes;
    int n_modes;
};

struct Voice {
    Hit hits[kMaxHits];
    int n_hits;
};

// `key_seed` gives the key its own tuning, `variant_seed` the fresh noise
// and the per-strike wobble. Returns the number of samples written.
int render(const Voice &v, std::uint64_t key_seed, std::uint64_t variant_seed,
           double *out);
