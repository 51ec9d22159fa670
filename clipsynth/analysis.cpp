/*
 * Turns a mono clip into numbers that describe its sound. The public measures at the top cut the
 * raw clip at its onset and compare powers, in time or from an FFT. press_measures instead
 * band-limits the clip, cuts it at its attack and hands that one signal to a helper for each
 * measure, so for those helpers time 0 is the attack. The results are mostly ratios, level
 * differences and times, so the overall gain of a clip largely drops out. Nothing is kept between
 * calls.
 */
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
    // Puts the input in bit-reversed order, which the in-place merging below needs. j counts
    // upwards with its carry running from the top bit down: for n = 8, i = 1, 2, 3 gives j = 4, 2,
    // 6. Swapping only when i < j keeps a pair from being swapped back.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    // Each round merges neighbouring transforms of len / 2 points into one of len. Nothing is
    // divided by n, so powers grow with the size, and only those from equal sizes compare
    // directly.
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

// Doubles from 256 up to the first size that holds n: 7200 samples give 8192, and an empty clip
// still gives 256.
int fft_size_for(size_t n)
{
    int size = 256;
    while (static_cast<size_t>(size) < n)
        size *= 2;
    return size;
}

// The first sample within db (negative) of the peak; 0 for silence.
size_t first_within_db_of_peak(const std::vector<double> &x, double db)
{
    double peak = 0.0;
    for (double s : x)
        peak = std::max(peak, std::fabs(s));
    // Amplitude, hence 20 and not 10: -30 dB is about 0.032 of the peak. For silence the floor is
    // 0, and the strict comparison below stops at the first sample.
    double floor = peak * std::pow(10.0, db / 20.0);
    size_t i = 0;
    while (i < x.size() && std::fabs(x[i]) < floor)
        ++i;
    return i < x.size() ? i : 0;
}

size_t onset_of(const std::vector<double> &x) { return first_within_db_of_peak(x, kOnsetDb); }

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
    // The onset is an index inside x, or 0 when x is empty, so the iterator never passes the end.
    return std::vector<double>(x.begin() + static_cast<long>(onset_of(x)), x.end());
}

double mean_power(const std::vector<double> &x)
{
    double sum = 0.0;
    for (double s : x)
        sum += s * s;
    return x.empty() ? 0.0 : sum / static_cast<double>(x.size());
}

// A Hann window over y, in place.
void hann(std::vector<double> &y)
{
    size_t n = y.size();
    // The half-sample offset makes the window symmetric with no weight of exactly zero: n = 4
    // gives about 0.15, 0.85, 0.85, 0.15.
    for (size_t i = 0; i < n; ++i)
        y[i] *= 0.5 - 0.5 * std::cos(2.0 * M_PI * (i + 0.5) / static_cast<double>(n));
}

}  // namespace

std::vector<double> power_spectrum(const std::vector<double> &x, int size)
{
    // A shorter x is padded with zeros and a longer one cut off at size; the callers here take
    // size from fft_size_for, so they lose nothing.
    std::vector<Complex> a(static_cast<size_t>(size), 0.0);
    for (size_t i = 0; i < x.size() && i < a.size(); ++i)
        a[i] = x[i];
    fft(a);
    // The upper half of a real signal's spectrum mirrors the lower, so it is dropped, and the
    // remaining bins are not doubled to make up for it.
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
    // The FFT's scale is in both sums and cancels. Silence has no centroid and gives 0.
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
        // lo_hz is included and hi_hz is not, so bands that meet at an edge do not count its bin
        // twice.
        if (f >= lo_hz && f < hi_hz)
            in += power[k];
    }
    return all > 0.0 ? in / all : 0.0;
}

double tail_tonality_db(const std::vector<double> &x, int rate)
{
    std::vector<double> tail = stretch(x, rate, kTailStartMs, kTailMs);
    size_t n = tail.size();
    hann(tail);  // leakage would smear a line over its neighbours
    int size = fft_size_for(n);
    std::vector<double> power = power_spectrum(tail, size);
    double bin_hz = static_cast<double>(rate) / size;
    // Rounding up here and down for hi keeps the search within the range. At 48 kHz the tail's
    // 4800 samples take an FFT of 8192, bins are 5.86 Hz apart, and lo to hi is 171 to 2048.
    int lo = static_cast<int>(std::ceil(kToneLoHz / bin_hz));
    int hi = std::min(static_cast<int>(kToneHiHz / bin_hz), static_cast<int>(power.size()) - 1);
    int strongest = lo;
    for (int k = lo; k <= hi; ++k)
        if (power[k] > power[strongest])
            strongest = k;
    // lo exceeds hi when the rate is too low to reach the range; testing that first keeps
    // strongest from being used as an index then.
    if (lo > hi || power[strongest] <= 0.0)
        return 0.0;
    int span = static_cast<int>(kToneSpanHz / bin_hz);
    std::vector<double> around;
    for (int k = std::max(0, strongest - span);
         k <= std::min(static_cast<int>(power.size()) - 1, strongest + span); ++k)
        around.push_back(power[k]);
    // Only the middle element has to be in its sorted place, so a full sort is not needed. The
    // median hardly moves for the line itself, which is among these bins, where a mean would be
    // pulled up by it.
    std::nth_element(around.begin(), around.begin() + around.size() / 2, around.end());
    // Holding the median at 1e-30 of the line or more avoids a division by zero and caps the
    // result at 300 dB.
    double median = std::max(around[around.size() / 2], power[strongest] * 1e-30);
    return 10.0 * std::log10(power[strongest] / median);
}

double tail_level_db(const std::vector<double> &x, int rate)
{
    double attack = mean_power(stretch(x, rate, 0.0, kTailStartMs));
    double tail = mean_power(stretch(x, rate, kTailStartMs, kTailMs));
    // Either part being silent would put a zero into the ratio or under it.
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
    // Deviation to either side counts: 2700, 3000 and 3300 Hz have a mean of 3000 and give 0.1.
    for (double c : centroids)
        worst = std::max(worst, std::fabs(c / mean - 1.0));
    return worst;
}

namespace {

constexpr double kBandLoHz = 100.0, kBandHiHz = 12700.0;
// A tenth of the peak, a higher bar than kOnsetDb, so faint noise before a recorded press has to
// be louder to pass for its start.
constexpr double kAttackDb = -20.0;
constexpr double kWindowMs = 150.0;  // what the energies are measured against

// For ratios of power or energy. The lower limit turns a ratio of 0 into -300 dB instead of minus
// infinity.
double to_db(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-30)); }

// A Butterworth section of the audio EQ cookbook, run over y in place.
void biquad(std::vector<double> &y, int rate, double hz, bool high)
{
    // alpha is sin(w) / 2Q with Q = 1 / sqrt(2). Both filter types have equal first and last
    // feed-forward coefficients, so b0 also serves for x2 below.
    double w = 2.0 * M_PI * hz / rate, alpha = std::sin(w) / std::sqrt(2.0), c = std::cos(w);
    double b0 = high ? (1.0 + c) / 2.0 : (1.0 - c) / 2.0, b1 = high ? -(1.0 + c) : 1.0 - c;
    double a0 = 1.0 + alpha, a1 = -2.0 * c, a2 = 1.0 - alpha;
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    for (double &s : y) {
        double out = (b0 * s + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2) / a0;
        x2 = x1;
        x1 = s;
        y2 = y1;
        y1 = out;
        s = out;
    }
}

// x through fourth-order Butterworth high- and low-pass filters at lo_hz
// and hi_hz: causal, so nothing of a strike leaks into the silence before
// it, as it would from a brick wall.
std::vector<double> band_passed(const std::vector<double> &x, int rate, double lo_hz,
                                double hi_hz)
{
    std::vector<double> y = x;
    // Each section is second order, so the second pass doubles the slope to 24 dB per octave.
    // biquad starts from zero state at each call, as if silence came before the clip.
    for (int i = 0; i < 2; ++i) {
        biquad(y, rate, lo_hz, true);
        biquad(y, rate, hi_hz, false);
    }
    return y;
}

// The band-limited clip from its attack on.
std::vector<double> attack_of(const std::vector<double> &x, int rate)
{
    // Filtering comes before the cut: cutting first would give the filters a step to ring on, and
    // sound outside the band could set the peak that the attack is found from.
    std::vector<double> y = band_passed(x, rate, kBandLoHz, kBandHiHz);
    size_t attack = first_within_db_of_peak(y, kAttackDb);
    return std::vector<double>(y.begin() + static_cast<long>(attack), y.end());
}

// Rounds to the nearest sample, so a product a hair under a whole number does not lose one: 150 ms
// at 48 kHz is 7200.
size_t at_ms(double ms, int rate) { return static_cast<size_t>(ms * 0.001 * rate + 0.5); }

// Samples from_ms..to_ms of y, zeros past its end.
std::vector<double> span(const std::vector<double> &y, int rate, double from_ms, double to_ms)
{
    // to_ms must not be below from_ms: the sizes are unsigned, and to - from would wrap.
    size_t from = at_ms(from_ms, rate), to = at_ms(to_ms, rate);
    std::vector<double> out(to - from, 0.0);
    for (size_t i = from; i < to && i < y.size(); ++i)
        out[i - from] = y[i];
    return out;
}

// The plain sum of squares, so it grows with the length of y, unlike mean_power.
double energy(const std::vector<double> &y) { return mean_power(y) * static_cast<double>(y.size()); }

// Energies of the frames of frame_ms that fit in y, one after the other.
std::vector<double> frame_energies(const std::vector<double> &y, int rate, double frame_ms)
{
    size_t n = at_ms(frame_ms, rate);
    std::vector<double> e;
    // A last piece shorter than a frame is dropped, so all the energies cover equal lengths and
    // can be compared.
    for (size_t i = 0; i + n <= y.size(); i += n)
        e.push_back(energy(std::vector<double>(y.begin() + static_cast<long>(i),
                                               y.begin() + static_cast<long>(i + n))));
    return e;
}

// Levels of the 1/3-octave bands centred on 1 kHz * 2^(k/3) for k in
// k_lo..k_hi, from a power spectrum of an FFT of `size`; bands that hold no
// bin are left out.
std::vector<double> third_octaves(const std::vector<double> &power, int size, int rate, int k_lo,
                                  int k_hi)
{
    std::vector<double> levels;
    double bin_hz = static_cast<double>(rate) / size;
    for (int k = k_lo; k <= k_hi; ++k) {
        double centre = 1000.0 * std::pow(2.0, k / 3.0);
        // A sixth of an octave to each side makes neighbouring bands meet: the one at 1 kHz runs
        // from about 891 to 1122 Hz. The upper edge is left out below, so no bin falls into two
        // bands.
        double lo = centre * std::pow(2.0, -1.0 / 6.0), hi = centre * std::pow(2.0, 1.0 / 6.0);
        double sum = 0.0;
        int bins = 0;
        for (size_t b = static_cast<size_t>(std::ceil(lo / bin_hz));
             b < power.size() && b * bin_hz < hi; ++b, ++bins)
            sum += power[b];
        // Which bands are skipped depends on size and rate alone, not on the sound, so spectra of
        // equal size and rate give lists that match index by index. With 256 points at 48 kHz bins
        // are 187.5 Hz apart, and the 100 Hz band holds none.
        if (bins > 0)
            levels.push_back(to_db(sum));
    }
    return levels;
}

// 1/3-octave bands: 100 Hz to 12.7 kHz, and the lines' 794 Hz to 12.7 kHz
constexpr int kFirstThird = -10, kLowestThird = -1, kHighestThird = 11;

double body_db(const std::vector<double> &y, int rate)
{
    std::vector<double> head = span(y, rate, 0.0, kWindowMs);
    int size = fft_size_for(head.size());
    // No Hann window here: it would fade out the attack, which sits at the very start of head.
    std::vector<double> power = power_spectrum(head, size);
    double body = 0.0, all = 0.0;
    for (size_t k = 0; k < power.size(); ++k) {
        double f = static_cast<double>(k) * rate / size;
        if (f >= kBandLoHz && f <= kBandHiHz)
            all += power[k];
        if (f >= 160.0 && f <= 710.0)
            body += power[k];
    }
    return all > 0.0 ? to_db(body / all) : 0.0;
}

double active_ms(const std::vector<double> &y, int rate)
{
    constexpr double kFrameMs = 2.0;
    std::vector<double> e = frame_energies(y, rate, kFrameMs);
    if (e.empty())
        return 0.0;
    double loudest = *std::max_element(e.begin(), e.end());
    // Finds the last frame with at least 1e-4 of the loudest energy, 40 dB down. Quieter frames
    // before it count as active too: if the last is number 24, the result is 50 ms.
    size_t last = 0;
    for (size_t i = 0; i < e.size(); ++i)
        if (e[i] >= loudest * 1e-4)
            last = i;
    return kFrameMs * static_cast<double>(last + 1);
}

double lines_db(const std::vector<double> &y, int rate)
{
    int size = fft_size_for(y.size());
    std::vector<double> l =
        third_octaves(power_spectrum(y, size), size, rate, kLowestThird, kHighestThird);
    double sum = 0.0;
    // A second difference is 0 wherever the profile is flat or a straight slope in dB, so only
    // bumps and dips count. One band 6 dB above a flat profile gives 6, -12, 6, which over the 11
    // inner bands of 13 is an RMS of about 4.4 dB.
    for (size_t k = 1; k + 1 < l.size(); ++k)
        sum += (l[k - 1] - 2.0 * l[k] + l[k + 1]) * (l[k - 1] - 2.0 * l[k] + l[k + 1]);
    return l.size() > 2 ? std::sqrt(sum / static_cast<double>(l.size() - 2)) : 0.0;
}

double roughness_db(const std::vector<double> &y, int rate)
{
    std::vector<double> seg = span(y, rate, 20.0, 80.0);
    hann(seg);
    int size = fft_size_for(seg.size());
    std::vector<double> power = power_spectrum(seg, size);
    // sums[b] - sums[a] is the power of bins a to b - 1, so a mean over any width costs one
    // subtraction.
    std::vector<double> sums(power.size() + 1, 0.0);  // running sums, for the smoothing
    for (size_t k = 0; k < power.size(); ++k)
        sums[k + 1] = sums[k] + power[k];
    double bin_hz = static_cast<double>(rate) / size;
    std::vector<double> dev;
    for (size_t k = static_cast<size_t>(std::ceil(500.0 / bin_hz)); k * bin_hz <= 12000.0; ++k) {
        // The smoothing width grows with frequency, a sixth of an octave to each side: bin 100 is
        // set against the mean of bins 89 to 112.
        size_t lo = static_cast<size_t>(k * std::pow(2.0, -1.0 / 6.0));
        size_t hi = std::min(power.size() - 1, static_cast<size_t>(k * std::pow(2.0, 1.0 / 6.0)));
        double smooth = (sums[hi + 1] - sums[lo]) / static_cast<double>(hi + 1 - lo);
        if (smooth > 0.0)
            dev.push_back(to_db(power[k] / smooth));
    }
    if (dev.empty())
        return 0.0;
    // The spread is taken about the mean of dev, not about 0, because a log averages below the log
    // of the average even for plain noise.
    double m = 0.0, v = 0.0;
    for (double d : dev)
        m += d / static_cast<double>(dev.size());
    for (double d : dev)
        v += (d - m) * (d - m) / static_cast<double>(dev.size());
    return std::sqrt(v);
}

// The 1/3-octave levels of the Hann-windowed frames of frame_ms, every
// hop_ms, that end by to_ms.
std::vector<std::vector<double>> band_frames(const std::vector<double> &y, int rate,
                                             double frame_ms, double hop_ms, double to_ms)
{
    std::vector<std::vector<double>> frames;
    // The small allowance keeps rounding from losing the last frame. Frames of 5 ms every 2.5 ms
    // up to 60 ms start at 0 to 55 ms, 23 in all.
    for (double t = 0.0; t + frame_ms <= to_ms + 1e-9; t += hop_ms) {
        std::vector<double> f = span(y, rate, t, t + frame_ms);
        hann(f);
        int size = fft_size_for(f.size());
        frames.push_back(third_octaves(power_spectrum(f, size), size, rate, kFirstThird,
                                       kHighestThird));
    }
    return frames;
}

// Levels of a band more than this far below the loudest of the window are
// read as this far below it: digital silence would otherwise count as
// change, or decay, without end.
constexpr double kLevelRangeDb = 60.0;

double flux_db(const std::vector<double> &y, int rate)
{
    std::vector<std::vector<double>> frames = band_frames(y, rate, 5.0, 2.5, 60.0);
    // The loudest level of any band in any frame sets one common bottom for them all. With top at
    // -10 dB, a band falling from -40 to -200 counts as 30 dB of change, not 160.
    double top = -1e300;
    for (const std::vector<double> &f : frames)
        for (double l : f)
            top = std::max(top, l);
    double sum = 0.0;
    int n = 0;
    for (size_t i = 1; i < frames.size(); ++i)
        for (size_t b = 0; b < frames[i].size(); ++b, ++n)
            sum += std::fabs(std::max(frames[i][b], top - kLevelRangeDb) -
                             std::max(frames[i - 1][b], top - kLevelRangeDb));
    return n > 0 ? sum / n : 0.0;
}

double high_decay(const std::vector<double> &y, int rate)
{
    constexpr double kFrameMs = 2.0, kFromMs = 5.0, kToMs = 60.0;
    // span pads a short clip to 60 ms, so there are frames to take the maximum of.
    std::vector<double> high = band_passed(span(y, rate, 0.0, kToMs), rate, 3200.0, kBandHiHz);
    std::vector<double> e = frame_energies(high, rate, kFrameMs);
    double top = *std::max_element(e.begin(), e.end());
    for (double &v : e)  // as the flux: silence reads as the bottom of the range
        v = std::max(v, top * std::pow(10.0, -kLevelRangeDb / 10.0));
    // Sums for a least-squares line through level against time, taken at the frame centres 1, 3, 5
    // ms and on. Those before 5 ms are skipped to leave out the strike itself. A decaying sound
    // gives a negative slope.
    double st = 0.0, sl = 0.0, stt = 0.0, stl = 0.0;
    int n = 0;
    for (size_t i = 0; i < e.size(); ++i) {
        double t = kFrameMs * (i + 0.5);
        if (t < kFromMs)
            continue;
        double l = to_db(e[i]);
        st += t;
        sl += l;
        stt += t * t;
        stl += t * l;
        ++n;
    }
    double d = n * stt - st * st;
    return n > 1 && d > 0.0 ? (n * stl - st * sl) / d : 0.0;
}

// The quietest 5 ms anywhere, the last 5 ms of the clip included: windows
// every millisecond and one that ends with the clip.
double floor_db(const std::vector<double> &y, int rate)
{
    size_t n = at_ms(5.0, rate), hop = at_ms(1.0, rate);
    if (y.size() < n)
        return 0.0;
    std::vector<double> sums(y.size() + 1, 0.0);
    for (size_t i = 0; i < y.size(); ++i)
        sums[i + 1] = sums[i] + y[i] * y[i];
    double quietest = 1e300, loudest = 0.0;
    // The min pulls the last step back so that the final window ends with the clip. With 1000
    // samples, n = 240 and hop = 48, the start after 720 is 760, not 768, and the loop ends there.
    for (size_t i = 0;; i = std::min(i + hop, y.size() - n)) {
        double e = sums[i + n] - sums[i];
        quietest = std::min(quietest, e);
        loudest = std::max(loudest, e);
        if (i == y.size() - n)
            break;
    }
    return loudest > 0.0 ? to_db(quietest / loudest) : 0.0;
}

}  // namespace

PressMeasures press_measures(const std::vector<double> &x, int rate)
{
    std::vector<double> y = attack_of(x, rate);
    PressMeasures m;
    double window = energy(span(y, rate, 0.0, kWindowMs));
    m.body_db = body_db(y, rate);
    // The late part lies within the window, so this is at most about 0 dB; energy spread evenly
    // over 150 ms would give 90 / 150, or -2.2 dB.
    m.late_db = to_db(energy(span(y, rate, 60.0, kWindowMs)) / window);
    m.active_ms = active_ms(y, rate);
    m.lines_db = lines_db(y, rate);
    m.roughness_db = roughness_db(y, rate);
    m.flux_db = flux_db(y, rate);
    m.high_decay_db_per_ms = high_decay(y, rate);
    // Energy spread evenly over the 5 ms would give a fifth, -7 dB; a sharper strike comes closer
    // to 0.
    m.first_ms_db = to_db(energy(span(y, rate, 0.0, 1.0)) / energy(span(y, rate, 0.0, 5.0)));
    m.floor_db = floor_db(y, rate);
    return m;
}
