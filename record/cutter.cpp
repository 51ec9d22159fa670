#include "record/cutter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

std::vector<long> clipped_frames(const float *samples, size_t count)
{
    std::vector<long> frames;
    for (size_t i = 0; i < count; i++)
        if (std::fabs(samples[i]) >= CLIPPED_LEVEL)
            frames.push_back((long)i);
    return frames;
}

void high_pass(float *samples, size_t count, int rate)
{
    // The bilinear transform of a second-order Butterworth (Q = 1/sqrt 2).
    double w = 2 * std::numbers::pi * HIGH_PASS_HZ / rate;
    double alpha = std::sin(w) / std::numbers::sqrt2;
    double a0 = 1 + alpha;
    double b0 = (1 + std::cos(w)) / 2 / a0, b1 = -(1 + std::cos(w)) / a0, b2 = b0;
    double a1 = -2 * std::cos(w) / a0, a2 = (1 - alpha) / a0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (size_t i = 0; i < count; i++) {
        double x = samples[i];
        double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1, x1 = x, y2 = y1, y1 = y;
        samples[i] = (float)y;
    }
}

static long frames_of(double seconds, int rate)
{
    return std::lround(seconds * rate);
}

static float peak_of(const float *samples, long first, long last)
{
    float peak = 0;
    for (long i = first; i < last; i++)
        peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

// Where the strike from onset has faded into the floor: the start of the
// first quiet stretch after its loudest millisecond, else limit.
static long faded_frame(const float *samples, long onset, long limit, int rate, double floor_db)
{
    long hop = std::max(1, rate / 1000);
    float quiet = (float)std::pow(10.0, (floor_db + FADED_ABOVE_FLOOR_DB) / 20);
    long quiet_hops = std::max<long>(1, frames_of(QUIET_S, rate) / hop);
    // The loudest millisecond of the strike's first 20.
    long loudest = onset;
    float loudest_peak = 0;
    for (long at = onset; at + hop <= limit && at < onset + 20 * hop; at += hop) {
        float peak = peak_of(samples, at, at + hop);
        if (peak > loudest_peak)
            loudest_peak = peak, loudest = at;
    }
    long run = 0;
    for (long at = loudest; at + hop <= limit; at += hop) {
        run = peak_of(samples, at, at + hop) < quiet ? run + 1 : 0;
        if (run == quiet_hops)
            return at - (quiet_hops - 1) * hop;
    }
    return limit;
}

static bool clipped_within(const std::vector<long> &clipped, long first, long last)
{
    auto at = std::lower_bound(clipped.begin(), clipped.end(), first);
    return at != clipped.end() && *at < last;
}

StrikeCut strikes_cut(const float *samples, size_t count, int rate,
                      const std::vector<KeyEvent> &events, const ClockFit &fit,
                      const Onsets &onsets, const std::vector<long> &clipped)
{
    StrikeCut cut = {{}, {0, 0, 0}, std::vector<int>(events.size(), STRIKE_KEPT), {}};
    std::vector<double> onset_times;
    for (long frame : onsets.frames)
        onset_times.push_back((double)frame / rate);
    // Where each event lies in the recording: its onset, or where the fit
    // puts it when no onset is near (it may still sound under another).
    std::vector<double> at(events.size());
    std::vector<long> onset(events.size(), -1);
    for (size_t i = 0; i < events.size(); i++) {
        at[i] = fit_audio_time(fit, events[i].time);
        long j = fit.found ? onset_near(onset_times, at[i]) : -1;
        if (j >= 0) {
            onset[i] = onsets.frames[(size_t)j];
            at[i] = onset_times[(size_t)j];
        }
    }
    long pre_roll = frames_of(PRE_ROLL_S, rate);
    for (size_t i = 0; i < events.size(); i++) {
        bool close_before = i > 0 && at[i] - at[i - 1] < OVERLAP_S;
        bool close_after = i + 1 < events.size() && at[i + 1] - at[i] < OVERLAP_S;
        if (close_before || close_after) {
            cut.tally.overlapping++;
            cut.verdicts[i] = STRIKE_OVERLAPPING;
            continue;
        }
        if (onset[i] < 0) {
            cut.tally.unheard++;
            cut.verdicts[i] = STRIKE_UNHEARD;
            continue;
        }
        long limit = std::min((long)count, onset[i] + frames_of(STRIKE_LIMIT_S, rate));
        if (i + 1 < events.size())
            limit = std::min(limit, frames_of(at[i + 1], rate) - pre_roll);
        long first = std::max(0L, onset[i] - pre_roll);
        long last = faded_frame(samples, onset[i], limit, rate, onsets.floor_db);
        if (clipped_within(clipped, first, last)) {
            cut.tally.clipped++;
            cut.verdicts[i] = STRIKE_CLIPPED;
            continue;
        }
        cut.strikes.push_back({events[i].code, events[i].state, first, last, onset[i],
                               peak_of(samples, first, last)});
    }
    cut.at = std::move(at);
    return cut;
}

static bool same_key(const Strike &a, const Strike &b)
{
    return a.code == b.code && a.state == b.state;
}

void strikes_choose(std::vector<Strike> *strikes, int max_variants)
{
    std::stable_sort(strikes->begin(), strikes->end(), [](const Strike &a, const Strike &b) {
        return a.code != b.code ? a.code < b.code : a.state > b.state;
    });
    std::vector<Strike> kept;
    for (auto key = strikes->begin(); key != strikes->end();) {
        auto end = std::find_if(key, strikes->end(),
                                [&](const Strike &s) { return !same_key(s, *key); });
        std::vector<Strike> group(key, end);
        if ((int)group.size() > max_variants) {
            std::vector<float> peaks;
            for (const Strike &s : group)
                peaks.push_back(s.peak);
            std::nth_element(peaks.begin(), peaks.begin() + (long)peaks.size() / 2, peaks.end());
            float median = peaks[peaks.size() / 2];
            std::stable_sort(group.begin(), group.end(), [&](const Strike &a, const Strike &b) {
                return std::fabs(a.peak - median) < std::fabs(b.peak - median);
            });
            group.resize((size_t)max_variants);
            std::sort(group.begin(), group.end(),
                      [](const Strike &a, const Strike &b) { return a.onset < b.onset; });
        }
        kept.insert(kept.end(), group.begin(), group.end());
        key = end;
    }
    *strikes = std::move(kept);
}

std::vector<float> strike_samples(const float *samples, const Strike &strike, int rate)
{
    std::vector<float> out(samples + strike.first, samples + strike.last);
    long n = (long)out.size();
    long fade_in = std::min(n, frames_of(FADE_IN_S, rate));
    long fade_out = std::min(n, frames_of(FADE_OUT_S, rate));
    for (long i = 0; i < fade_in; i++)
        out[(size_t)i] *= (float)(i + 1) / (float)(fade_in + 1);
    for (long i = 0; i < fade_out; i++)
        out[(size_t)(n - 1 - i)] *= (float)(i + 1) / (float)(fade_out + 1);
    return out;
}
