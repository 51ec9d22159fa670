// A clip is described as a few hits (contact pulses and noise bursts),
// each ringing a bank of damped modes, and a diffuse tail (the case, the desk
// and the room answering the blow); render() turns that into samples.
//
// Each mode of a hit's table stands for a small cluster of the key's own
// modes, placed at random around it for every key: bodies have dense modes,
// and no two keys have the same. Modes with a T60 under a millisecond are
// low-Q resonances: the contact noise they shape is the broadband part of a
// click that reaches the top of the band. Modes that ring for tens of
// milliseconds are the narrow resonances of the switch's own parts
// (housing, spring, plate): one mode each, tuned nearly alike on every key,
// struck by each impact and dying with it.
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

// Noise that swells for a few milliseconds and then decays, shaped by the
// resonances of `modes`, grainy and heard once more off the desk: faint,
// band-limited and noisy, never clean lines. Each key has the resonances a
// little higher or lower, louder or softer, than the next.
struct Tail {
    double at_ms;
    double level_db;   // RMS where it starts, against a mode of level 0 dB
    double t60_ms;
    const Mode *modes;
    int n_modes;       // 0: no tail
    double hz_scale;   // a bigger key's case answers lower
};

struct Voice {
    Hit hits[kMaxHits];
    int n_hits;
    // The board pushed down on the desk: low, soft blows that the
    // high-pass below leaves alone.
    Hit low[2];
    int n_low;
    Tail tail;
    // The quiet room through the microphone, under the whole clip: its
    // level against the loudest 5 ms of the clip, in dB.
    double floor_db;
    // Small cases answer little below 1 kHz, and a close microphone hears
    // less of the desk: what the voice has below this is taken out (0: all
    // kept).
    double high_pass_hz;
};

// `key_seed` gives the key its own tuning, `variant_seed` the fresh noise
// and the per-strike wobble. Returns the number of samples written.
int render(const Voice &v, std::uint64_t key_seed, std::uint64_t variant_seed,
           double *out);
