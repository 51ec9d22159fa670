#include "voice.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kMaxExc = kRate / 50;

struct Character {
    double hz_scale;
    double level_db;
};

// How far apart keys of one board are in loudness (dB, one standard
// deviation): recorded boards spread 2 to 4 dB across their letters.
constexpr double kKeyLevelDb = 1.6;
// How far each of a key's parts answers louder or softer than on the next
// key (dB): the bumps and dips of one key's spectrum are its own.
constexpr double kKeyModeDb = 3.0;
// A blow takes a moment to build: the noise of a contact swells over this.
constexpr double kAttackMs = 0.3;
// The case's answer builds up over a few milliseconds after the blow.
constexpr double kTailSwellMs = 8.0;
// How much later the blow comes again off the plate (key_echo).
constexpr double kEchoMinMs = 0.08, kEchoMaxMs = 0.3;
constexpr std::uint64_t kPartSalt = 0x7061727473ull;  // each part's own tuning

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
    int attack = ms_to_samples(kAttackMs) + 1;
    for (int i = 0; i < nn && i < n; ++i, env *= decay) {
        double ramp = i < attack ? 0.5 - 0.5 * det_cos(3.141592653589793 * (i + 1) / attack) : 1.0;
        exc[i] += gauss(rng) * env * ramp;
    }
    return n;
}

int clip_length(const Voice &v)
{
    double end_ms = 0.0;
    for (int h = 0; h < v.n_hits + v.n_low; ++h) {
        const Hit &hit = h < v.n_hits ? v.hits[h] : v.low[h - v.n_hits];
        for (int m = 0; m < hit.n_modes; ++m)
            end_ms = std::fmax(end_ms, hit.at_ms + 20.0 + 1.2 * hit.modes[m].t60_ms * hit.t60_scale);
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
constexpr int kCluster = 2;
// Where a key's parts sit against the same parts of the next key, as a
// fraction of their frequency: no two keys have their bumps alike.
constexpr double kKeyModeHz = 0.08;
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
    double key_hz = 1.0 + (line ? 0.003 : c == 0 ? kKeyModeHz : 0.07) * gauss(key_rng);
    double key_db = kKeyModeDb * gauss(key_rng) - (c == 0 ? 0.0 : 4.0);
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

void add_hit(double *out, int len, const Hit &hit, bool soft, Character key, double tilt,
             double variant_db, std::mt19937_64 &key_rng, std::mt19937_64 &rng)
{
    double exc[kMaxExc];
    int start = ms_to_samples(hit.at_ms);
    double gain = db_to_gain(hit.level_db + key.level_db + variant_db);
    Strike strike;
    strike.hz_scale = 1.0 + 0.004 * gauss(rng);
    strike.t60_scale = 1.0 + 0.02 * gauss(rng);
    // A hard part rings the body with the blow itself; a soft one (the
    // board pushed down on the desk) over the width of its pulse, and the
    // ring swells instead of starting at full strength.
    double pulse[kMaxExc] = {1.0};
    int n_pulse = 1;
    if (soft) {
        n_pulse = std::clamp(ms_to_samples(hit.pulse_ms), 1, kMaxExc);
        for (int i = 0; i < n_pulse; ++i)
            pulse[i] = 1.0 - det_cos(6.283185307179586 * (i + 0.5) / n_pulse);
    }
    for (int m = 0; m < hit.n_modes; ++m) {
        // The broad contact resonances shape the pulse and the noise, a
        // burst of its own for each, so that their energies add.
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
        int members = hit.modes[m].t60_ms >= kLineT60Ms ? 1 : kCluster;
        for (int c = 0; c < members; ++c) {
            Mode s = strike_mode(hit, hit.modes[m], c, key, tilt, strike, key_rng, rng);
            int at = start + late + mode_lag(s.hz, key_rng);
            if (soft || hit.noise_ms <= 0.0) {
                add_mode(out, len, at, pulse, n_pulse, s, gain);
                continue;
            }
            // A hard blow is rough: each part of the body is rung by a burst
            // of noise of its own, and no two strikes ring it alike (a
            // single impulse would strike every key the same way each time,
            // and a recording's strikes differ).
            int n = excitation(hit, rng, exc);
            add_mode(out, len, at, exc, n, s, gain);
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
// How far a key's tail resonances sit from the table's (a fraction of their
// frequency) and how much louder or softer they are (dB), one deviation.
constexpr double kTailKeyHz = 0.08, kTailKeyDb = 3.0;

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
void add_tail(double *out, int len, const Tail &t, double level_db, std::mt19937_64 &key_rng,
              std::mt19937_64 &rng)
{
    int start = ms_to_samples(t.at_ms);
    int n = ms_to_samples(t.t60_ms);  // then 60 dB down: below the trim
    if (t.n_modes == 0 || start >= len)
        return;
    if (n > len - start)
        n = len - start;
    int swell = ms_to_samples(kTailSwellMs);
    double env_energy = tail_noise(nullptr, n, swell, t.t60_ms, rng);
    for (int i = 0; i < n; ++i)
        g_tail[i] = 0.0;
    for (int m = 0; m < t.n_modes; ++m) {
        // Each key's case and plate answer at places of their own.
        Mode k = t.modes[m];
        k.hz *= t.hz_scale * (1.0 + kTailKeyHz * gauss(key_rng));
        k.gain_db += kTailKeyDb * gauss(key_rng);
        double shorter = k.hz > 1000.0 ? std::sqrt(std::sqrt(1000.0 / k.hz)) : 1.0;
        tail_noise(g_tail_noise, n, swell, shorter * t.t60_ms, rng);
        // as loud where it starts as it would be at the full length
        add_mode(g_tail, n, 0, g_tail_noise, n, k, std::sqrt(shorter));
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

// The plate and the neighbouring caps send the blow to the microphone a
// fraction of a millisecond after it comes straight: the two cancel at
// frequencies of the key's own place on the board, and its spectrum has
// the deep dips of a recorded key's.
void key_echo(double *buf, int n, std::mt19937_64 &key_rng)
{
    int d = ms_to_samples(uniform(key_rng, kEchoMinMs, kEchoMaxMs));
    double g = uniform(key_rng, 0.6, 0.9);
    for (int i = n - 1; i >= d; --i)
        buf[i] += g * buf[i - d];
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

// The room's own noise through the microphone, dark (it falls with
// frequency, as a room's does, and has little above a few kHz), at floor_db
// under the loudest 5 ms. The clip ends a little after the strike has sunk
// into it, and the floor fades out over that time rather than stopping.
// Returns the new length.
int add_floor(double *out, int len, double floor_db, std::mt19937_64 &rng)
{
    constexpr double kPoles[] = {0.9, 0.5};
    constexpr double kFadeMs = 20.0;
    constexpr double kEndOverFloor = 3.0;  // the strike no longer stands out of it
    double rms = std::sqrt(loudest_power(out, len)) * db_to_gain(floor_db);
    int end = len;
    while (end > 0 && std::fabs(out[end - 1]) < kEndOverFloor * rms)
        --end;
    int fade = ms_to_samples(kFadeMs);
    end = std::min(end + fade, len);
    double lp[2] = {0.0, 0.0}, energy = 0.0;
    for (int i = 0; i < end; ++i) {  // into the tail's buffer, free by now
        lp[0] = kPoles[0] * lp[0] + (1.0 - kPoles[0]) * flat_noise(rng);
        lp[1] = kPoles[1] * lp[1] + (1.0 - kPoles[1]) * lp[0];
        g_tail[i] = lp[1];
        energy += lp[1] * lp[1];
    }
    if (energy == 0.0)
        return end;
    double scale = rms / std::sqrt(energy / end);
    for (int i = 0; i < end; ++i) {
        double left = end - i < fade ? static_cast<double>(end - i) / fade : 1.0;
        out[i] += scale * g_tail[i] * (0.5 - 0.5 * det_cos(3.141592653589793 * left));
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
    key.level_db = kKeyLevelDb * gauss(key_rng);
    // Brightness belongs to the key (dB per kHz): its strikes differ in
    // level, timing and grain, and in colour only as much as that brings.
    double tilt = uniform(key_rng, -0.4, 0.4);
    double variant_db = uniform(rng, -0.8, 0.8);
    int len = clip_length(v);
    for (int i = 0; i < len; ++i)
        out[i] = 0.0;
    // Each part of the key draws its tuning from a source of its own: a
    // strike with one impact more or less then leaves the key's other parts
    // where they were (the presets add the impacts whose number varies
    // after those).
    for (int h = 0; h < v.n_hits; ++h) {
        std::mt19937_64 part_rng(mix_seed(key_seed, kPartSalt + h));
        add_hit(out, len, v.hits[h], false, key, tilt, variant_db, part_rng, rng);
    }
    std::mt19937_64 room_rng(mix_seed(key_seed, kPartSalt - 1));
    add_tail(out, len, v.tail, v.tail.level_db + key.level_db + variant_db, room_rng, rng);
    key_echo(out, len, room_rng);
    if (v.high_pass_hz > 0.0)
        high_pass2(out, len, v.high_pass_hz);
    for (int h = 0; h < v.n_low; ++h) {
        std::mt19937_64 part_rng(mix_seed(key_seed, kPartSalt - 2 - h));
        add_hit(out, len, v.low[h], true, key, 0.0, variant_db, part_rng, rng);
    }
    return v.floor_db < 0.0 ? add_floor(out, len, v.floor_db, rng) : len;
}
