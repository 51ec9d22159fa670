#include "dsp.h"

#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLn2Hi = 6.93147180369123816490e-01;
constexpr double kLn2Lo = 1.90821492927058770002e-10;

}  // namespace

double det_exp(double x)
{
    if (x < -700.0)
        return 0.0;
    double k = std::floor(x * 1.44269504088896340736 + 0.5);
    double r = (x - k * kLn2Hi) - k * kLn2Lo;
    double p = 1.0;
    for (int i = 14; i >= 1; --i)
        p = 1.0 + p * r / i;
    return std::ldexp(p, static_cast<int>(k));
}

double det_cos(double x)
{
    x -= 2.0 * kPi * std::floor(x / (2.0 * kPi) + 0.5);
    double x2 = x * x, term = 1.0, sum = 1.0;
    for (int i = 1; i <= 14; ++i) {
        term *= -x2 / ((2.0 * i - 1.0) * (2.0 * i));
        sum += term;
    }
    return sum;
}

double det_sin(double x) { return det_cos(x - kPi / 2.0); }

double db_to_gain(double db) { return det_exp(db * 0.11512925464970228420); }

std::uint64_t mix_seed(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t z = a * 0x9e3779b97f4a7c15ull + b + 0x632be59bd9b4e019ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

double uniform01(std::mt19937_64 &rng)
{
    return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

double uniform(std::mt19937_64 &rng, double lo, double hi)
{
    return lo + (hi - lo) * uniform01(rng);
}

// Sum of four uniforms scaled to unit variance: close enough to normal for
// noise and jitter, and needs no log or sqrt.
double gauss(std::mt19937_64 &rng)
{
    double s = 0.0;
    for (int i = 0; i < 4; ++i)  // one draw per statement: a fixed order
        s += uniform01(rng);
    return (s - 2.0) * 1.7320508075688772;
}

// Unit variance from one draw: noise that a resonator filters comes out
// as Gaussian as any, at a quarter of the draws.
double flat_noise(std::mt19937_64 &rng)
{
    return (uniform01(rng) - 0.5) * 3.4641016151377546;
}

namespace {

double g_ring[kMaxSamples];  // one mode's response before it is mixed in

}  // namespace

// The response is scaled to the energy of the mode struck by a single
// impulse that peaks at the mode's level: noise bursts then set the
// texture and phase of each strike but neither its loudness nor its colour,
// which would otherwise swing by several dB from one strike to the next.
void add_mode(double *out, int len, int start, const double *exc, int exc_len, Mode m,
              double gain)
{
    if (m.hz <= 0.0 || m.hz >= 0.45 * kRate || start >= len)
        return;
    double w = 2.0 * kPi * m.hz / kRate;
    double r = det_exp(-6.907755278982137 / (m.t60_ms * 0.001 * kRate));
    double a1 = 2.0 * r * det_cos(w), a2 = r * r;
    // ring on until the mode is 100 dB down
    int ring = static_cast<int>(m.t60_ms * 0.001 * kRate * 100.0 / 60.0);
    int n = exc_len + ring;
    if (n > len - start)
        n = len - start;
    // Zeros at 0 Hz and at the top: a broad, low-Q mode passes nothing far
    // below its band, so the random low end of a noise burst stays out.
    double y1 = 0.0, y2 = 0.0, energy = 0.0;
    for (int i = 0; i < n; ++i) {
        double x = (i < exc_len ? exc[i] : 0.0) - (i >= 2 && i - 2 < exc_len ? exc[i - 2] : 0.0);
        double y = a1 * y1 - a2 * y2 + x;
        g_ring[i] = y;
        energy += y * y;
        y2 = y1;
        y1 = y;
    }
    if (energy == 0.0)
        return;
    double struck = 0.5 / (1.0 - r * r);  // sum of r^2i sin^2 over the ring
    double scale = gain * db_to_gain(m.gain_db) * std::sqrt(struck / energy);
    for (int i = 0; i < n; ++i)
        out[start + i] += scale * g_ring[i];
}

void high_pass2(double *buf, int len, double hz)
{
    double w = 2.0 * kPi * hz / kRate, c = det_cos(w);
    double alpha = det_sin(w) * 0.70710678118654752440;  // Q of 1/sqrt(2)
    double a0 = 1.0 + alpha, b0 = (1.0 + c) / 2.0 / a0, b1 = -(1.0 + c) / a0;
    double a1 = -2.0 * c / a0, a2 = (1.0 - alpha) / a0;
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    for (int i = 0; i < len; ++i) {
        double y = b0 * buf[i] + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = buf[i];
        y2 = y1;
        y1 = y;
        buf[i] = y;
    }
}

double peak_of(const double *buf, int len)
{
    double p = 0.0;
    for (int i = 0; i < len; ++i)
        p = std::fmax(p, std::fabs(buf[i]));
    return p;
}

namespace {

double g_bump[kMaxSamples];

// A raised cosine spanning the clip, one cosine per sample.
void fill_bump(int len)
{
    for (int i = 0; i < len; ++i)
        g_bump[i] = 0.5 - 0.5 * det_cos(2.0 * kPi * (i + 0.5) / len);
}

void high_pass(double *buf, int len)
{
    constexpr double kPole = 0.99738;  // about 20 Hz at 48 kHz
    double x1 = 0.0, y1 = 0.0;
    for (int i = 0; i < len; ++i) {
        double y = buf[i] - x1 + kPole * y1;
        x1 = buf[i];
        buf[i] = y1 = y;
    }
}

// Subtracting a plain constant would leave a step at both ends; a smooth
// bump spanning the clip takes the mean out without one.
void remove_mean(double *buf, int len)
{
    fill_bump(len);
    double sum = 0.0, bump_sum = 0.0;
    for (int i = 0; i < len; ++i) {
        sum += buf[i];
        bump_sum += g_bump[i];
    }
    double c = sum / bump_sum;
    for (int i = 0; i < len; ++i)
        buf[i] -= c * g_bump[i];
}

int audible_length(const double *buf, int len, double trim_db)
{
    double floor = peak_of(buf, len) * db_to_gain(trim_db);
    int last = len - 1;
    while (last > 0 && std::fabs(buf[last]) < floor)
        --last;
    return last + 1;
}

}  // namespace

int finish_clip(double *buf, int len, double trim_db)
{
    constexpr int kFade = kRate * 6 / 1000;
    high_pass(buf, len);
    int n = audible_length(buf, len, trim_db) + kFade;
    if (n > len)
        n = len;
    remove_mean(buf, n);
    for (int i = 0; i < kFade && i < n; ++i) {
        double t = static_cast<double>(i + 1) / kFade;  // reaches 1 at the last sample
        buf[n - 1 - i] *= 0.5 - 0.5 * det_cos(kPi * t);
    }
    return n;
}
