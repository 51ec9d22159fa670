#include "record/offset.h"

#include <algorithm>
#include <cmath>

// Below any microphone's noise: the level of digital silence.
constexpr double SILENCE_DB = -120;
// The floor is the level that most quiet stretches reach: a low percentile
// of the per-millisecond peaks, since typing fills the rest.
constexpr double FLOOR_PERCENTILE = 0.2;
// Hops before an onset that its rise is measured from: a strike that begins
// late in one hop shows its rise only in the next.
constexpr int RISE_HOPS = 3;
// How long after its onset a strike's loudest millisecond comes.
constexpr double STRIKE_PEAK_S = 0.020;

static double to_db(double amplitude)
{
    return amplitude > 0 ? std::max(SILENCE_DB, 20 * std::log10(amplitude)) : SILENCE_DB;
}

static double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return SILENCE_DB;
    size_t at = std::min(values.size() - 1, (size_t)(fraction * (double)values.size()));
    std::nth_element(values.begin(), values.begin() + (long)at, values.end());
    return values[at];
}

// The peak of each millisecond, in dBFS.
static std::vector<double> hop_levels(const float *samples, size_t count, size_t hop)
{
    std::vector<double> levels(count / hop);
    for (size_t h = 0; h < levels.size(); h++) {
        float peak = 0;
        for (size_t i = h * hop; i < (h + 1) * hop; i++)
            peak = std::max(peak, std::fabs(samples[i]));
        levels[h] = to_db(peak);
    }
    return levels;
}

// The first frame near hop h that rises above the threshold: the floor's,
// or within another strike's tail the level that tail had.
static long first_loud_frame(const float *samples, size_t h, size_t hop, double threshold_db)
{
    double threshold = std::pow(10.0, threshold_db / 20);
    size_t from = h >= RISE_HOPS ? (h - RISE_HOPS) * hop : 0;
    for (size_t i = from; i < (h + 1) * hop; i++)
        if (std::fabs(samples[i]) >= threshold)
            return (long)i;
    return (long)(h * hop);
}

Onsets onsets_find(const float *samples, size_t count, int rate)
{
    size_t hop = (size_t)std::max(1, rate / 1000);
    std::vector<double> levels = hop_levels(samples, count, hop);
    Onsets found = {{}, percentile(levels, FLOOR_PERCENTILE), SILENCE_DB};
    double threshold = found.floor_db + ONSET_ABOVE_FLOOR_DB;
    size_t refractory = (size_t)(ONSET_REFRACTORY_S * rate / (double)hop);
    size_t peak_hops = (size_t)(STRIKE_PEAK_S * rate / (double)hop);
    std::vector<double> strikes;
    size_t last = 0;
    for (size_t h = 1; h < levels.size(); h++) {
        if (levels[h] < threshold || (!found.frames.empty() && h - last < refractory))
            continue;
        double before = levels[h - 1];
        for (size_t back = 2; back <= RISE_HOPS && back <= h; back++)
            before = std::min(before, levels[h - back]);
        if (levels[h] - before < ONSET_RISE_DB)
            continue;
        double rise = std::max(threshold, before + ONSET_RISE_DB / 2);
        found.frames.push_back(first_loud_frame(samples, h, hop, rise));
        last = h;
        double loudest = levels[h];
        for (size_t k = h; k < std::min(levels.size(), h + peak_hops); k++)
            loudest = std::max(loudest, levels[k]);
        strikes.push_back(loudest);
    }
    found.strike_db = strikes.empty() ? percentile(levels, 0.95) : percentile(strikes, 0.5);
    return found;
}

double fit_audio_time(const ClockFit &fit, double input_seconds)
{
    return fit.offset + fit.rate * (input_seconds - fit.origin);
}

long onset_near(const std::vector<double> &onsets, double at)
{
    auto next = std::lower_bound(onsets.begin(), onsets.end(), at - MATCH_WINDOW_S);
    if (next == onsets.end() || *next > at + MATCH_WINDOW_S)
        return -1;
    return next - onsets.begin();
}

// The offset that lines up the most events of the first stretch with
// onsets: of every difference onset - event, the bin that holds the most,
// and the median within it. The count comes back in *votes.
static double coarse_offset(const std::vector<double> &events, const std::vector<double> &onsets,
                            int *votes)
{
    std::vector<double> differences;
    for (double event : events) {
        if (event - events[0] > COARSE_SPAN_S)
            break;
        for (double onset : onsets)
            differences.push_back(onset - event);
    }
    std::sort(differences.begin(), differences.end());
    size_t best_first = 0, best_count = 0;
    for (size_t first = 0, last = 0; first < differences.size(); first++) {
        while (last < differences.size() && differences[last] - differences[first] <= COARSE_BIN_S)
            last++;
        if (last - first > best_count) {
            best_count = last - first;
            best_first = first;
        }
    }
    *votes = (int)best_count;
    return best_count ? differences[best_first + best_count / 2] : 0;
}

struct Pairs {
    std::vector<double> x, y; // input time since the origin, onset
};

// Each event up to limit seconds past the origin, with the onset that the
// fit puts it nearest to.
static Pairs pairs_matched(const ClockFit &fit, const std::vector<double> &events,
                           const std::vector<double> &onsets, double limit)
{
    Pairs pairs;
    for (double event : events) {
        if (event - fit.origin > limit)
            break;
        long j = onset_near(onsets, fit_audio_time(fit, event));
        if (j >= 0) {
            pairs.x.push_back(event - fit.origin);
            pairs.y.push_back(onsets[(size_t)j]);
        }
    }
    return pairs;
}

// No clock drifts by a percent: a fit that says so has matched strays.
constexpr double RATE_LIMIT = 0.01;
// A rate is fitted over a second or more; over less, the clocks run alike.
constexpr double RATE_SPAN_S = 1;

// Least squares of y = offset + rate * x.
static void line_fit(const Pairs &pairs, ClockFit *fit)
{
    size_t n = pairs.x.size();
    if (n == 0)
        return;
    double mean_x = 0, mean_y = 0;
    for (size_t i = 0; i < n; i++) {
        mean_x += pairs.x[i] / (double)n;
        mean_y += pairs.y[i] / (double)n;
    }
    double sxx = 0, sxy = 0;
    for (size_t i = 0; i < n; i++) {
        sxx += (pairs.x[i] - mean_x) * (pairs.x[i] - mean_x);
        sxy += (pairs.x[i] - mean_x) * (pairs.y[i] - mean_y);
    }
    double rate = 1;
    if (pairs.x.back() - pairs.x.front() >= RATE_SPAN_S && sxx > 0 &&
        std::fabs(sxy / sxx - 1) <= RATE_LIMIT)
        rate = sxy / sxx;
    fit->rate = rate;
    fit->offset = mean_y - rate * mean_x;
    fit->matched = (int)n;
}

ClockFit clock_fit(const std::vector<double> &events, const std::vector<double> &onsets)
{
    ClockFit fit = {false, 0, 0, 1, 0};
    if (events.empty() || onsets.empty())
        return fit;
    fit.origin = events[0];
    int votes = 0;
    fit.offset = fit.origin + coarse_offset(events, onsets, &votes);
    if (votes < std::min<int>(2, (int)events.size()))
        return fit;
    // The line fitted so far carries over to twice its stretch, where the
    // drift it has not seen yet stays within the window; then it is fitted
    // again over that.
    double span = events.back() - fit.origin;
    for (double limit = 2 * COARSE_SPAN_S;; limit *= 2) {
        line_fit(pairs_matched(fit, events, onsets, limit), &fit);
        if (limit >= span)
            break;
    }
    line_fit(pairs_matched(fit, events, onsets, span), &fit);
    fit.found = fit.matched >= std::min<int>(2, (int)events.size());
    return fit;
}
