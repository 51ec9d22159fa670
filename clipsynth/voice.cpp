#include "voice.h"

#include <cmath>

namespace {

constexpr int kMaxExc = kRate / 50;

struct Character {
    double hz_scale;
    double level_db;
};

int ms_to_samples(double ms) { return static_cast<int>(ms * 0.001 * kRate + 0.5); }

int excitation(const Hit &h, std::mt19937_64 &rng, double *exc)
{
    int np = ms_to_samples(h.pulse_ms);
    int nn = h.noise_ms > 0.0 ? ms_to_samples(5.0 * h.noise_ms) : 0;
    int n = np > nn ? np : nn;
    if (n > kMaxExc)
        n = kMaxExc;
    for (int i = 0; i < n; ++i)
        exc[i] = 0.0;
    for (int i = 0; i < np && i < n; ++i)  // unit area, so the level is width-independent
        exc[i] = (1.0 - det_cos(6.283185307179586 * (i + 0.5) / np)) / np;
    if (nn == 0)
        return n;
    double tau = h.noise_ms * 0.001 * kRate;
    double amp = db_to_gain(h.noise_db) * std::sqrt(2.0 / tau);  // unit energy
    double decay = det_exp(-1.0 / tau), env = amp;
    int attack = ms_to_samples(0.1) + 1;
    for (int i = 0; i < nn && i < n; ++i, env *= decay) {
        double ramp = i < attack ? static_cast<double>(i + 1) / attack : 1.0;
        exc[i] += gauss(rng) * env * ramp;
    }
    return n;
}

int clip_length(const Voice &v)
{
    double end_ms = 0.0;
    for (int h = 0; h < v.n_hits; ++h)
        for (int m = 0; m < v.hits[h].n_modes; ++m) {
            double e = v.hits[h].at_ms + 20.0 +
                       1.2 * v.hits[h].modes[m].t60_ms * v.hits[h].t60_scale;
            end_ms = std::fmax(end_ms, e);
        }
    int n = ms_to_samples(end_ms);
    return n < kMaxSamples ? n : kMaxSamples;
}

// The mode as this key and this strike of it play it.
Mode strike_mode(const Hit &h, Mode m, Character key, double tilt,
                 std::mt19937_64 &key_rng, std::mt19937_64 &rng)
{
    double key_hz = 1.0 + 0.012 * gauss(key_rng);
    double key_db = 1.0 * gauss(key_rng);
    Mode s;
    s.hz = m.hz * h.hz_scale * key.hz_scale * key_hz * (1.0 + 0.012 * gauss(rng));
    s.t60_ms = m.t60_ms * h.t60_scale * (1.0 + 0.1 * gauss(rng));
    s.gain_db = m.gain_db + key_db + 0.8 * gauss(rng) + tilt * (s.hz - 2000.0) * 0.001;
    return s;
}

// Each mode starts a little late by a random part of its period (parts of
// the board are reached at slightly different moments), so strikes of one
// key share a spectrum but not a waveform.
int mode_lag(double hz, std::mt19937_64 &rng)
{
    double max_s = std::fmin(kRate / hz, 0.004 * kRate);
    return static_cast<int>(uniform01(rng) * max_s);
}

}  // namespace

int render(const Voice &v, std::uint64_t key_seed, std::uint64_t variant_seed,
           double *out)
{
    std::mt19937_64 key_rng(key_seed), rng(variant_seed);
    Character key;
    key.hz_scale = 1.0 + uniform(key_rng, -0.03, 0.03);
    key.level_db = uniform(key_rng, -1.5, 1.5);
    double tilt = uniform(rng, -0.5, 0.5);  // brightness, dB per kHz
    int len = clip_length(v);
    for (int i = 0; i < len; ++i)
        out[i] = 0.0;
    double exc[kMaxExc];
    for (int h = 0; h < v.n_hits; ++h) {
        const Hit &hit = v.hits[h];
        int start = ms_to_samples(hit.at_ms);
        int n = excitation(hit, rng, exc);
        double gain = db_to_gain(hit.level_db + key.level_db);
        for (int m = 0; m < hit.n_modes; ++m) {
            Mode s = strike_mode(hit, hit.modes[m], key, tilt, key_rng, rng);
            add_mode(out, len, start + mode_lag(s.hz, rng), exc, n, s, gain);
        }
    }
    return len;
}
