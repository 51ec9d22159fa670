// The recorder's offset search and cutter on synthetic sessions: event
// trains against onset trains with offsets, jitter, drift, missing and
// extra onsets; and recordings of decaying bursts over a noise floor, cut
// into strikes.
#include "engine/clip_names.h"
#include "record/cutter.h"
#include "record/offset.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

// ---------------------------------------------------------------------------
// The offset search

struct TrainCase {
    std::string name;
    double input_start; // the first event on the input clock, seconds
    double audio_start; // its sound in the recording
    double seconds;     // how long the typing goes on
    double jitter_ms;   // each onset this much early or late at most
    double drift;       // the audio clock's rate against the input's, minus 1
    double missing;     // the share of events whose onset is not found
    double extra;       // onsets without an event, per event
    double regular_gap; // 0: gaps drawn from 60 to 400 ms; else all alike
};

// A case is shown by its name in ctest's list.
static void PrintTo(const TrainCase &c, std::ostream *out)
{
    *out << c.name;
}

class OffsetSearch : public testing::TestWithParam<TrainCase> {};

TEST_P(OffsetSearch, PutsEachEventAtItsOnset)
{
    const TrainCase &c = GetParam();
    std::mt19937 random(7);
    std::uniform_real_distribution<double> gap(0.06, 0.4), unit(0, 1), jitter(-1, 1);
    std::vector<double> events, truth, onsets;
    for (double t = 0; t < c.seconds; t += c.regular_gap > 0 ? c.regular_gap : gap(random)) {
        events.push_back(c.input_start + t);
        double sound = c.audio_start + (1 + c.drift) * t + jitter(random) * c.jitter_ms / 1000;
        truth.push_back(sound);
        if (unit(random) >= c.missing)
            onsets.push_back(sound);
    }
    double end = c.audio_start + c.seconds + 1;
    for (size_t i = 0; i < (size_t)(c.extra * (double)events.size()); i++)
        onsets.push_back(end * unit(random));
    std::sort(onsets.begin(), onsets.end());

    ClockFit fit = clock_fit(events, onsets);
    ASSERT_TRUE(fit.found);
    int kept = 0, placed = 0;
    for (size_t i = 0; i < events.size(); i++) {
        if (!std::binary_search(onsets.begin(), onsets.end(), truth[i]))
            continue;
        kept++;
        double error = fit_audio_time(fit, events[i]) - truth[i];
        EXPECT_LT(std::fabs(error), c.jitter_ms / 1000 + 0.002) << "event " << i;
        long j = onset_near(onsets, fit_audio_time(fit, events[i]));
        placed += j >= 0 && onsets[(size_t)j] == truth[i];
    }
    // An extra onset just before an event's own may take its place.
    EXPECT_GE(placed, kept * (1 - c.extra / 10) - 1);
    EXPECT_NEAR(fit.rate, 1 + c.drift, 0.0002);
}

static const TrainCase TRAIN_CASES[] = {
    // The X server's clock counts from its start, the recording from its own.
    {"offset", 5021.345, 2.5, 30, 0, 0, 0, 0, 0},
    {"negative_offset", 12.0, 3600.25, 30, 0, 0, 0, 0, 0},
    {"jitter", 400, 1.2, 30, 3, 0, 0, 0, 0},
    {"drift_fast", 1000, 0.5, 120, 1, 0.001, 0, 0, 0},
    {"drift_slow", 1000, 0.5, 120, 2, -0.001, 0, 0, 0},
    {"missing_onsets", 77, 1, 40, 1, 0, 0.25, 0, 0},
    {"extra_onsets", 77, 1, 40, 1, 0, 0, 0.5, 0},
    {"all_at_once", 9000.5, 0.25, 120, 3, 0.001, 0.2, 0.3, 0},
    // A typist's steady rhythm: shifts by whole beats line up all but one.
    {"steady_rhythm", 50, 2, 20, 2, 0, 0, 0, 0.15},
    {"few_events", 10, 1, 0.5, 1, 0, 0, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Trains, OffsetSearch, testing::ValuesIn(TRAIN_CASES),
                         case_name<TrainCase>);

TEST(OffsetSearch, FindsNothingWithoutOnsetsOrEvents)
{
    EXPECT_FALSE(clock_fit({1, 2, 3}, {}).found);
    EXPECT_FALSE(clock_fit({}, {1, 2, 3}).found);
}

// ---------------------------------------------------------------------------
// The cutter

constexpr int RATE = 48000;

struct Burst {
    double at;    // seconds into the recording
    double peak;  // its loudest sample; 1 or more clips
    double decay; // time constant, seconds
};

// Noise at -60 dBFS with decaying noise bursts on top.
static std::vector<float> recording(const std::vector<Burst> &bursts, double seconds)
{
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-1, 1);
    std::vector<float> samples((size_t)(seconds * RATE));
    for (float &s : samples)
        s = 0.001f * noise(random);
    for (const Burst &b : bursts) {
        size_t first = (size_t)std::lround(b.at * RATE);
        for (size_t i = first; i < samples.size() && i < first + (size_t)(10 * b.decay * RATE); i++) {
            double t = (double)(i - first) / RATE;
            double value = b.peak * std::exp(-t / b.decay) * (i == first ? 1 : noise(random));
            samples[i] = (float)std::clamp(value + samples[i], -1.0, 1.0);
        }
    }
    return samples;
}

struct CutCase {
    std::string name;
    std::vector<Burst> bursts;
    std::vector<double> events; // on the input clock: the burst times minus an offset
    int strikes, unheard, overlapping, clipped;
};

static void PrintTo(const CutCase &c, std::ostream *out)
{
    *out << c.name;
}

class Cutter : public testing::TestWithParam<CutCase> {};

// A strike every 200 ms from 0.5 s, decaying fast; the events 1000 s
// earlier on their own clock, 40 ms before their sound.
static std::vector<Burst> steady(int count, double decay = 0.008)
{
    std::vector<Burst> bursts;
    for (int i = 0; i < count; i++)
        bursts.push_back({0.5 + 0.2 * i, 0.5, decay});
    return bursts;
}

static std::vector<double> events_of(const std::vector<Burst> &bursts)
{
    std::vector<double> events;
    for (const Burst &b : bursts)
        events.push_back(1000 + b.at - 0.040);
    return events;
}

TEST_P(Cutter, CutsEachStrikeAlone)
{
    const CutCase &c = GetParam();
    std::vector<float> samples = recording(c.bursts, 4);
    std::vector<long> clipped = clipped_frames(samples.data(), samples.size());
    high_pass(samples.data(), samples.size(), RATE);
    Onsets onsets = onsets_find(samples.data(), samples.size(), RATE);
    EXPECT_NEAR(onsets.floor_db, -60, 3);
    std::vector<double> onset_times;
    for (long frame : onsets.frames)
        onset_times.push_back((double)frame / RATE);
    ClockFit fit = clock_fit(c.events, onset_times);
    ASSERT_TRUE(fit.found);
    std::vector<KeyEvent> events;
    for (double t : c.events)
        events.push_back({30, 1, t});
    StrikeCut cut = strikes_cut(samples.data(), samples.size(), RATE, events, fit, onsets, clipped);

    EXPECT_EQ((int)cut.strikes.size(), c.strikes);
    EXPECT_EQ(cut.tally.unheard, c.unheard);
    EXPECT_EQ(cut.tally.overlapping, c.overlapping);
    EXPECT_EQ(cut.tally.clipped, c.clipped);
    for (const Strike &s : cut.strikes) {
        // Each strike starts a few milliseconds before a burst, and ends
        // before the next begins.
        auto burst = std::find_if(c.bursts.begin(), c.bursts.end(), [&](const Burst &b) {
            return std::fabs(b.at * RATE - (double)s.onset) < 0.002 * RATE;
        });
        ASSERT_NE(burst, c.bursts.end()) << "onset " << s.onset;
        EXPECT_NEAR((double)(s.onset - s.first) / RATE, PRE_ROLL_S, 0.0005);
        for (const Burst &b : c.bursts) {
            if (b.at > burst->at) {
                EXPECT_LE((double)s.last / RATE, b.at) << "strike at " << burst->at;
            }
        }
        // It lasts until it has faded (0.5 e^(-t/decay) reaches the floor,
        // later where the noise adds to it), unless the next burst comes
        // first.
        double faded = burst->decay * std::log(burst->peak / 0.002);
        double next = 10;
        for (const Burst &b : c.bursts) {
            if (b.at > burst->at)
                next = std::min(next, b.at - burst->at - PRE_ROLL_S);
        }
        double length = (double)(s.last - s.onset) / RATE;
        double expected = std::min(faded, next);
        EXPECT_NEAR(length, expected, std::max(0.012, 0.12 * expected)) << "at " << burst->at;
    }
}

static CutCase with(std::string name, std::vector<Burst> bursts, int strikes, int unheard,
                    int overlapping, int clipped)
{
    std::vector<double> events = events_of(bursts);
    return {std::move(name), std::move(bursts), events, strikes, unheard, overlapping, clipped};
}

static std::vector<CutCase> cut_cases()
{
    std::vector<CutCase> cases = {with("steady", steady(12), 12, 0, 0, 0)};

    std::vector<Burst> bursts = steady(12);
    bursts.insert(bursts.begin() + 6, {bursts[5].at + 0.005, 0.5, 0.008});
    cases.push_back(with("two_keys_5ms_apart", bursts, 11, 0, 2, 0));

    bursts = steady(12);
    bursts[4].peak = 1.5;
    cases.push_back(with("clipped", bursts, 11, 0, 0, 1));

    bursts = steady(12, 0.05); // rings on into the next strike
    cases.push_back(with("cut_at_next_strike", bursts, 12, 0, 0, 0));

    bursts = steady(12);
    CutCase missing = with("missing_onset", bursts, 11, 1, 0, 0);
    missing.bursts.erase(missing.bursts.begin() + 7); // its event stays
    cases.push_back(missing);

    CutCase extra = with("extra_onsets", steady(12), 12, 0, 0, 0);
    extra.bursts.push_back({0.6, 0.3, 0.005}); // a sound between two keys
    extra.bursts.push_back({3.2, 0.3, 0.005}); // and after the last
    cases.push_back(extra);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sessions, Cutter, testing::ValuesIn(cut_cases()), case_name<CutCase>);

TEST(Cutter, KeepsTheVariantsNearestTheMedianPeak)
{
    std::vector<Strike> strikes;
    const float peaks[] = {0.5f, 0.52f, 0.9f, 0.48f, 0.5f, 0.51f, 0.05f, 0.49f, 0.5f, 0.53f, 0.47f};
    for (int i = 0; i < 11; i++)
        strikes.push_back({30, 1, i * 100L, i * 100L + 50, i * 100L + 3, peaks[i]});
    strikes.push_back({30, 0, 2000, 2050, 2003, 0.2f}); // a release
    strikes.push_back({2, 1, 3000, 3050, 3003, 0.4f}); // another key
    strikes_choose(&strikes, MAX_VARIANTS);
    ASSERT_EQ(strikes.size(), (size_t)MAX_VARIANTS + 2);
    EXPECT_EQ(strikes[0].code, 2);
    for (int i = 1; i <= MAX_VARIANTS; i++) {
        EXPECT_EQ(strikes[(size_t)i].state, 1);
        EXPECT_GT(strikes[(size_t)i].peak, 0.46f); // the stray loud and soft ones left out
        EXPECT_LT(strikes[(size_t)i].peak, 0.54f);
        if (i > 1) {
            EXPECT_GT(strikes[(size_t)i].onset, strikes[(size_t)i - 1].onset);
        }
    }
    EXPECT_EQ(strikes.back().state, 0);
}

TEST(Cutter, FadesBothEnds)
{
    std::vector<float> samples(RATE, 0.5f);
    Strike strike = {30, 1, 1000, 5000, 1144, 0.5f};
    std::vector<float> clip = strike_samples(samples.data(), strike, RATE);
    ASSERT_EQ(clip.size(), 4000u);
    EXPECT_LT(clip.front(), 0.02f);
    EXPECT_LT(clip.back(), 0.02f);
    EXPECT_FLOAT_EQ(clip[2000], 0.5f);
}

TEST(Cutter, HighPassTakesOutRumbleAndKeepsTheClick)
{
    std::vector<float> rumble(RATE), click(RATE);
    for (int i = 0; i < RATE; i++) {
        rumble[(size_t)i] = (float)(0.5 * std::sin(2 * M_PI * 10 * i / RATE));
        click[(size_t)i] = (float)(0.5 * std::sin(2 * M_PI * 2000 * i / RATE));
    }
    high_pass(rumble.data(), rumble.size(), RATE);
    high_pass(click.data(), click.size(), RATE);
    float rumble_peak = 0, click_peak = 0;
    for (int i = RATE / 2; i < RATE; i++) {
        rumble_peak = std::max(rumble_peak, std::fabs(rumble[(size_t)i]));
        click_peak = std::max(click_peak, std::fabs(click[(size_t)i]));
    }
    EXPECT_LT(rumble_peak, 0.05f); // 10 Hz: 24 dB down
    EXPECT_NEAR(click_peak, 0.5f, 0.01f);
}
