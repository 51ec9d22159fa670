#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace {

using Complex = std::complex<double>;

constexpr double kOnsetDb = -30.0;
constexpr double kToneLoHz = 1000.0, kToneHiHz = 12000.0, kToneSpanHz = 500.0;

// In-place iterative radix-2 FFT; a.size() is a power of two.
void fft(std::vector<Complex> &a)
{
    size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        Complex step = std::polar(1.0, -2.0 * M_PI / static_cast<double>(len));
        for (size_t i = 0; i < n; i += len) {
            Complex w = 1.0;
            for (size_t k = 0; k < len / 2; ++k, w *= step) {
                Complex u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

int fft_size_for(size_t n)
{
    int size = 256;
    while (static_cast<size_t>(size) < n)
        size *= 2;
    return size;
}

size_t onset_of(const std::vector<double> &x)
{
    double peak = 0.0;
    for (double s : x)
        peak = std::max(peak, std::fabs(s));
    double floor = peak * std::pow(10.0, kOnsetDb / 20.0);
    size_t i = 0;
    while (i < x.size() && std::fabs(x[i]) < floor)
        ++i;
    return i < x.size() ? i : 0;
}

// Samples [onset + from, onset + from + len), zeros past the end.
std::vector<double> stretch(const std::vector<double> &x, int rate, double from_ms,
                            double len_ms)
{
    size_t start = onset_of(x) + static_cast<size_t>(from_ms * 0.001 * rate);
    size_t len = static_cast<size_t>(len_ms * 0.001 * rate);
    std::vector<double> out(len, 0.0);
    for (size_t i = 0; i < len && start + i < x.size(); ++i)
        out[i] = x[start + i];
    return out;
}

std::vector<double> from_onset(const std::vector<double> &x)
{
    return std::vector<double>(x.begin() + static_cast<long>(onset_of(x)), x.end());
}

double mean_power(const std::vector<double> &x)
{
    double sum = 0.0;
    for (double s : x)
        sum += s * s;
    return x.empty() ? 0.0 : sum / static_cast<double>(x.size());
}

}  // namespace

std::vector<double> power_spectrum(const std::vector<double> &x, int size)
{
    std::vector<Complex> a(static_cast<size_t>(size), 0.0);
    for (size_t i = 0; i < x.size() && i < a.size(); ++i)
        a[i] = x[i];
    fft(a);
    std::vector<double> power(static_cast<size_t>(size / 2 + 1));
    for (size_t k = 0; k < power.size(); ++k)
        power[k] = std::norm(a[k]);
    return power;
}

double centroid_hz(const std::vector<double> &x, int rate)
{
    std::vector<double> s = from_onset(x);
    int size = fft_size_for(s.size());
    std::vector<double> power = power_spectrum(s, size);
    double num = 0.0, den = 0.0;
    for (size_t k = 0; k < power.size(); ++k) {
        num += static_cast<double>(k) * rate / size * power[k];
        den += power[k];
    }
    return den > 0.0 ? num / den : 0.0;
}

double band_share(const std::vector<double> &x, int rate, double lo_hz, double hi_hz)
{
    std::vector<double> s = from_onset(x);
    int size = fft_size_for(s.size());
    std::vector<double> power = power_spectrum(s, size);
    double in = 0.0, all = 0.0;
    for (size_t k = 0; k < power.size(); ++k) {
        double f = static_cast<double>(k) * rate / size;
        all += power[k];
        if (f >= lo_hz && f < hi_hz)
            in += power[k];
    }
    return all > 0.0 ? in / all : 0.0;
}

double tail_tonality_db(const std::vector<double> &x, int rate)
{
    std::vector<double> tail = stretch(x, rate, kTailStartMs, kTailMs);
    size_t n = tail.size();
    for (size_t i = 0; i < n; ++i)  // Hann: leakage would smear a line over its neighbours
        tail[i] *= 0.5 - 0.5 * std::cos(2.0 * M_PI * (i + 0.5) / static_cast<double>(n));
    int size = fft_size_for(n);
    std::vector<double> power = power_spectrum(tail, size);
    double bin_hz = static_cast<double>(rate) / size;
    int lo = static_cast<int>(std::ceil(kToneLoHz / bin_hz));
    int hi = std::min(static_cast<int>(kToneHiHz / bin_hz), static_cast<int>(power.size()) - 1);
    int strongest = lo;
    for (int k = lo; k <= hi; ++k)
        if (power[k] > power[strongest])
            strongest = k;
    if (lo > hi || power[strongest] <= 0.0)
        return 0.0;
    int span = static_cast<int>(kToneSpanHz / bin_hz);
    std::vector<double> around;
    for (int k = std::max(0, strongest - span);
         k <= std::min(static_cast<int>(power.size()) - 1, strongest + span); ++k)
        around.push_back(power[k]);
    std::nth_element(around.begin(), around.begin() + around.size() / 2, around.end());
    double median = std::max(around[around.size() / 2], power[strongest] * 1e-30);
    return 10.0 * std::log10(power[strongest] / median);
}

double tail_level_db(const std::vector<double> &x, int rate)
{
    double attack = mean_power(stretch(x, rate, 0.0, kTailStartMs));
    double tail = mean_power(stretch(x, rate, kTailStartMs, kTailMs));
    if (tail <= 0.0 || attack <= 0.0)
        return -200.0;
    return 10.0 * std::log10(tail / attack);
}

double variant_spread(const std::vector<double> &centroids)
{
    if (centroids.empty())
        return 0.0;
    double mean = 0.0;
    for (double c : centroids)
        mean += c / static_cast<double>(centroids.size());
    double worst = 0.0;
    for (double c : centroids)
        worst = std::max(worst, std::fabs(c / mean - 1.0));
    return worst;
}
