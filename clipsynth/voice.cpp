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
    if (v.tail.n_modes > 0)
        end_ms = std::fmax(end_ms, v.tail.at_ms + 20.0 + 1.2 * v.tail.t60_ms);
    int n = ms_to_samples(end_ms);
    return n < kMaxSamples ? n : kMaxSamples;
}

// Modes that ring this long are parts of the body, and come in clusters;
// shorter ones are the contact's own noise, shaped; those that ring longer
// than kLineT60Ms are lines, single modes.
constexpr double kBodyT60Ms = 1.0;
constexpr double kLineT60Ms = 20.0;
constexpr int kCluster = 3;
constexpr double kLowHz = 1000.0;

// How one strike differs from the next: the whole part sounds a little
// higher or lower and rings a little longer or shorter, its modes together,
// so that those that overlap keep adding up the same way.
struct Strike {
    double hz_scale;
    double t60_scale;
};

// Cluster member `c` of a table mode as this key and this strike of it play
// it. The key's draws fix where its modes sit and how loud they are, the
// same in every variant.
Mode strike_mode(const Hit &h, Mode m, int c, Character key, double tilt, Strike strike,
                 std::mt19937_64 &key_rng, std::mt19937_64 &rng)
{
    bool line = m.t60_ms >= kLineT60Ms;
    double key_hz = 1.0 + (line ? 0.003 : c == 0 ? 0.012 : 0.07) * gauss(key_rng);
    double key_db = 1.0 * gauss(key_rng) - (c == 0 ? 0.0 : 4.0);
    double key_t60 = 1.0 + 0.15 * gauss(key_rng);
    Mode s;
    s.hz = m.hz * h.hz_scale * key.hz_scale * key_hz * strike.hz_scale;
    s.t60_ms = m.t60_ms * h.t60_scale * key_t60 * strike.t60_scale;
    s.gain_db = m.gain_db + key_db + 0.3 * gauss(rng) + tilt * (s.hz - 2000.0) * 0.001;
    return s;
}

// Each mode starts a little late by a random part of its period (parts of
// the board are reached at slightly different moments). The lags belong to
// the key: modes that overlap then add up the same way in every strike, and
// the key keeps its colour.
int mode_lag(double hz, std::mt19937_64 &key_rng)
{
    double max_s = std::fmin(kRate / hz, 0.004 * kRate);
    return static_cast<int>(uniform01(key_rng) * max_s);
}

void add_hit(double *out, int len, const Hit &hit, Character key, double tilt,
             double variant_db, std::mt19937_64 &key_rng, std::mt19937_64 &rng)
{
    double exc[kMaxExc];
    int start = ms_to_samples(hit.at_ms);
    double gain = db_to_gain(hit.level_db + key.level_db + variant_db);
    Strike strike;
    strike.hz_scale = 1.0 + 0.004 * gauss(rng);
    strike.t60_scale = 1.0 + 0.02 * gauss(rng);
    for (int m = 0; m < hit.n_modes; ++m) {
        // The body rings from the blow itself, an impulse: fed with one
        // burst of noise, neighbouring modes would add up louder or softer
        // as the burst happened to fall, and the strike would change
        // colour. The broad contact resonances shape the pulse and the
        // noise, a burst of its own for each, so that their energies add.
        if (hit.modes[m].t60_ms < kBodyT60Ms) {
            int n = excitation(hit, rng, exc);
            Mode s = strike_mode(hit, hit.modes[m], 0, key, tilt, strike, key_rng, rng);
            add_mode(out, len, start + mode_lag(s.hz, key_rng), exc, n, s, gain);
            continue;
        }
        // The frame's low modes are reached a little late in each strike, by
        // a random part of their period: strikes that they carry differ in
        // waveform. Above 1 kHz the lag would move where a key's modes
        // cancel, and with it the key's brightness.
        int late = hit.modes[m].hz < kLowHz ? mode_lag(hit.modes[m].hz, rng) : 0;
        const double blow[1] = {1.0};
        int members = hit.modes[m].t60_ms >= kLineT60Ms ? 1 : kCluster;
        for (int c = 0; c < members; ++c) {
            Mode s = strike_mode(hit, hit.modes[m], c, key, tilt, strike, key_rng, rng);
            add_mode(out, len, start + late + mode_lag(s.hz, key_rng), blow, 1, s, gain);
        }
    }
}

double g_tail_noise[kMaxSamples], g_tail[kMaxSamples];

// Noise that swells over `swell` samples and then falls by 60 dB in
// t60_ms, into noise[0..n) (or nowhere, for null). Returns the energy of
// its envelope.
double tail_noise(double *noise, int n, int swell, double t60_ms, std::mt19937_64 &rng)
{
    double decay = det_exp(-6.907755278982137 / (t60_ms * 0.001 * kRate)), env = 1.0;
    double energy = 0.0;
    for (int i = 0; i < n; ++i, env *= decay) {
        double e = i < swell ? env * (i + 1) / swell : env;
        if (noise)
            noise[i] = flat_noise(rng) * e;
        energy += e * e;
    }
    return energy;
}

// The desk under the board: the room's answer comes to the microphone
// again a few milliseconds later, and the comb that makes gives its
// spectrum the fine, uneven grain of a real room's.
struct Reflection {
    double delay_ms;
    double gain;
};
constexpr Reflection kReflections[] = {{2.7, 0.6}};

void reflect(double *buf, int n)
{
    for (Reflection r : kReflections) {
        int d = ms_to_samples(r.delay_ms);
        for (int i = n - 1; i >= d; --i)  // from the end: each sample once, unreflected
            buf[i] += r.gain * buf[i - d];
    }
}

// The case, the keycaps and the desk do not answer smoothly: they buzz and
// knock a little, and the room's answer swells and sinks by up to 10 dB
// from one couple of milliseconds to the next, in every band at once.
void grain(double *buf, int n, std::mt19937_64 &rng)
{
    constexpr double kDepthDb = 10.0;
    int step = ms_to_samples(2.0);
    double from = db_to_gain(uniform(rng, -kDepthDb, kDepthDb));
    for (int i = 0; i < n; i += step) {
        double to = db_to_gain(uniform(rng, -kDepthDb, kDepthDb));
        for (int j = 0; j < step && i + j < n; ++j)
            buf[i + j] *= from + (to - from) * j / step;
        from = to;
    }
}

// Each resonance of the tail is fed with noise of its own, so that their
// energies add and the tail keeps its colour from strike to strike; the
// sum is scaled to the energy of the envelope at the tail's level. Walls,
// desk and case soak up the highs first: above 1 kHz a resonance fades
// faster, and darkens the tail as it dies.
void add_tail(double *out, int len, const Tail &t, double level_db, std::mt19937_64 &rng)
{
    int start = ms_to_samples(t.at_ms);
    int n = ms_to_samples(t.t60_ms);  // then 60 dB down: below the trim
    if (t.n_modes == 0 || start >= len)
        return;
    if (n > len - start)
        n = len - start;
    int swell = ms_to_samples(2.0);
    double env_energy = tail_noise(nullptr, n, swell, t.t60_ms, rng);
    for (int i = 0; i < n; ++i)
        g_tail[i] = 0.0;
    for (int m = 0; m < t.n_modes; ++m) {
        double shorter = t.modes[m].hz > 1000.0 ? std::sqrt(1000.0 / t.modes[m].hz) : 1.0;
        tail_noise(g_tail_noise, n, swell, shorter * t.t60_ms, rng);
        // as loud where it starts as it would be at the full length
        add_mode(g_tail, n, 0, g_tail_noise, n, t.modes[m], std::sqrt(shorter));
    }
    reflect(g_tail, n);
    grain(g_tail, n, rng);
    double energy = 0.0;
    for (int i = 0; i < n; ++i)
        energy += g_tail[i] * g_tail[i];
    if (energy == 0.0)
        return;
    double scale = db_to_gain(level_db) * std::sqrt(env_energy / energy);
    for (int i = 0; i < n; ++i)
        out[start + i] += scale * g_tail[i];
}

double g_sums[kMaxSamples + 1];

// Power of the loudest 5 ms of buf.
double loudest_power(const double *buf, int len)
{
    int n = ms_to_samples(5.0);
    g_sums[0] = 0.0;
    for (int i = 0; i < len; ++i)
        g_sums[i + 1] = g_sums[i] + buf[i] * buf[i];
    double loudest = 0.0;
    for (int i = 0; i + n <= len; ++i)
        loudest = std::fmax(loudest, g_sums[i + n] - g_sums[i]);
    return loudest / n;
}

// The room's own noise, a little darker than white, at floor_db under the
// loudest 5 ms; the clip ends a little after the strike has sunk into it.
// Returns the new length.
int add_floor(double *out, int len, double floor_db, std::mt19937_64 &rng)
{
    constexpr double kPole = 0.6;
    double rms = std::sqrt(loudest_power(out, len)) * db_to_gain(floor_db);
    int end = len;
    while (end > 0 && std::fabs(out[end - 1]) < rms)
        --end;
    end += ms_to_samples(12.0);
    if (end > len)
        end = len;
    double scale = rms * std::sqrt(1.0 - kPole * kPole);  // the low-pass adds up to 1/(1-p^2)
    double lp = 0.0;
    for (int i = 0; i < end; ++i) {
        lp = kPole * lp + flat_noise(rng);
        out[i] += scale * lp;
    }
    return end;
}

}  // namespace

int render(const Voice &v, std::uint64_t key_seed, std::uint64_t variant_seed,
           double *out)
{
    std::mt19937_64 key_rng(key_seed), rng(variant_seed);
    Character key;
    key.hz_scale = 1.0 + uniform(key_rng, -0.03, 0.03);
    key.level_db = uniform(key_rng, -1.5, 1.5);
    // Brightness belongs to the key (dB per kHz): its strikes differ in
    // level and timing, not in colour.
    double tilt = uniform(key_rng, -0.4, 0.4);
    double variant_db = uniform(rng, -0.8, 0.8);
    int len = clip_length(v);
    for (int i = 0; i < len; ++i)
        out[i] = 0.0;
    for (int h = 0; h < v.n_hits; ++h)
        add_hit(out, len, v.hits[h], key, tilt, variant_db, key_rng, rng);
    add_tail(out, len, v.tail, v.tail.level_db + key.level_db + variant_db, rng);
    if (v.high_pass_hz > 0.0)
        high_pass2(out, len, v.high_pass_hz);
    return v.floor_db < 0.0 ? add_floor(out, len, v.floor_db, rng) : len;
}
