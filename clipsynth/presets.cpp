#include "presets.h"

#include "keys.h"

namespace {

// Mode banks: {Hz, T60 ms, dB}. Higher modes die faster, as in real parts.
constexpr Mode kCqClick[] = {{3800, 5, 0}, {6500, 4, -1}, {9800, 2.5, -8}};
constexpr Mode kCqHammer[] = {{1100, 35, -3}, {1500, 30, -1}, {1950, 28, 0},
                              {2500, 24, -1}, {3000, 20, -3}, {3600, 15, -4}};
constexpr Mode kCqBottom[] = {{380, 45, 0}, {720, 30, -6}, {1250, 22, -6}, {2100, 16, -9}};
constexpr Mode kCqPing[] = {{4800, 220, 0}, {5650, 190, -2}, {6700, 150, -3}, {7900, 100, -5}};
constexpr Mode kCqUpClick[] = {{4300, 4, 0}, {7000, 3, -2}};
constexpr Mode kCqTopOut[] = {{520, 25, -8}, {1350, 22, 0}, {1900, 18, -1},
                              {2700, 15, -3}, {3400, 12, -5}};

constexpr Mode kTwLinkage[] = {{620, 18, 0}, {1150, 14, -3}, {2300, 8, -8}};
constexpr Mode kTwStrike[] = {{280, 60, -8}, {900, 10, -3}, {2100, 70, -4}, {3300, 50, -5},
                              {4700, 35, -7}, {3000, 3, 0}, {6000, 2.5, -1}};
constexpr Mode kTwEscape[] = {{2600, 14, -6}, {5200, 12, 0}, {7600, 8, -3}};
constexpr Mode kTwThud[] = {{210, 40, 0}, {470, 30, -3}, {900, 16, -8}};
constexpr Mode kTwClunk[] = {{140, 90, 0}, {310, 70, -2}, {620, 45, -5},
                             {1400, 22, -9}, {2300, 50, -12}};
constexpr Mode kTwRatchet[] = {{1800, 12, -6}, {3000, 9, 0}, {4800, 7, -2}};
constexpr Mode kTwStop[] = {{200, 80, 0}, {850, 40, -4}, {2500, 30, -8}};

constexpr Mode kThSmack[] = {{2800, 5, 0}, {4200, 4, -3}};
constexpr Mode kThBottom[] = {{420, 45, 0}, {680, 35, -1}, {1050, 28, -2},
                              {1600, 20, -4}, {2500, 12, -8}};
constexpr Mode kThTopOut[] = {{900, 16, 0}, {1500, 13, -2}, {2400, 9, -4}, {3400, 6, -8}};

constexpr Mode kRattle[] = {{2300, 9, 0}, {3500, 7, -2}, {5200, 5, -4}};
constexpr Mode kMouseDown[] = {{1400, 12, -8}, {3200, 7, -2}, {5500, 5, 0}, {8200, 3.5, -4}};
constexpr Mode kMouseUp[] = {{1700, 10, -10}, {3800, 6, -2}, {6400, 4, 0}};

double jit(std::mt19937_64 &rng, double ms) { return uniform(rng, -ms, ms); }

template <int N>
void add(Voice *v, const Mode (&modes)[N], double at_ms, double pulse_ms,
         double noise_ms, double noise_db, double level_db)
{
    if (v->n_hits >= kMaxHits)
        return;
    v->hits[v->n_hits++] = Hit{at_ms, pulse_ms, noise_ms, noise_db, level_db,
                               1.0, 1.0, modes, N};
}

// Like add(), with the onset and the level each moved at random by up to
// +-at_jit ms and +-level_jit dB. The draws happen here, one after the
// other: two draws inside one call's arguments would run in an order the
// compiler picks, and the clips would differ between compilers.
template <int N>
void add_jittered(Voice *v, std::mt19937_64 &rng, const Mode (&modes)[N], double at_ms,
                  double at_jit, double pulse_ms, double noise_ms, double noise_db,
                  double level_db, double level_jit)
{
    double at = at_ms + jit(rng, at_jit);
    double level = level_db + jit(rng, level_jit);
    add(v, modes, at, pulse_ms, noise_ms, noise_db, level);
}

Hit &last(Voice *v) { return v->hits[v->n_hits - 1]; }

// Big keys: a longer, lower body, and the stabilizer wire knocking in its
// housings a few milliseconds after the key lands.
void rattle(Voice *v, std::mt19937_64 &rng, double from_ms, double level_db)
{
    int n = 3 + static_cast<int>(uniform01(rng) * 2.0);
    for (int i = 0; i < n; ++i)
        add_jittered(v, rng, kRattle, from_ms + 13.5, 11.5, 0.0, 0.3, 0.0, level_db - 1.5, 1.5);
}

void lower(Voice *v, int from_hit, double hz, double t60)
{
    for (int h = from_hit; h < v->n_hits; ++h) {
        v->hits[h].hz_scale *= hz;
        v->hits[h].t60_scale *= t60;
    }
}

void key_size(int code, std::mt19937_64 &rng, Voice *v, int body_hit, double rattle_db,
              double big_hz)
{
    if (is_big_key(code)) {
        lower(v, body_hit, big_hz, 1.4);
        rattle(v, rng, v->hits[body_hit].at_ms, rattle_db);
    }
    if (is_edge_key(code))
        lower(v, 0, 1.0, 0.8);
}

// A microswitch: the snap of the blade, and its bounce a moment later.
void mouse(int state, std::mt19937_64 &rng, Voice *v)
{
    if (state) {
        add_jittered(v, rng, kMouseDown, 0.0, 0.0, 0.12, 0.25, -3.0, -2.0, 1.0);
        add_jittered(v, rng, kMouseDown, 1.2, 0.8, 0.1, 0.2, -3.0, -10.0, 2.0);
    } else {
        add_jittered(v, rng, kMouseUp, 0.0, 0.0, 0.12, 0.25, -3.0, -6.0, 1.0);
        add_jittered(v, rng, kMouseUp, 1.2, 0.8, 0.1, 0.2, -3.0, -14.0, 2.0);
    }
}

void clatterquill(int code, int state, std::mt19937_64 &rng, Voice *v)
{
    if (code == kMouseCode)
        return mouse(state, rng, v);
    double big = is_big_key(code) ? 2.0 : 0.0;
    if (state) {
        double t = 1.5 + jit(rng, 0.5);
        add(v, kCqClick, 0.0, 0.0, 0.35, 0.0, 0.0 - big + jit(rng, 1.5));
        add(v, kCqPing, 0.3, 0.0, 0.4, 0.0, -10.0 + jit(rng, 1.5));
        add(v, kCqHammer, t, 0.15, 0.3, -6.0, 0.0 + jit(rng, 1.0));
        add_jittered(v, rng, kCqBottom, t + 12.0, 2.5, 0.8, 0.5, -10.0, -8.0 + big, 1.5);
        key_size(code, rng, v, 2, -20.0, 0.78);
    } else {
        add(v, kCqUpClick, 0.0, 0.0, 0.3, 0.0, -6.0 + jit(rng, 1.5));
        add(v, kCqPing, 0.2, 0.0, 0.4, 0.0, -7.0 + jit(rng, 1.5));
        add_jittered(v, rng, kCqTopOut, 6.5, 1.5, 0.3, 0.3, -6.0, -1.0, 1.0);
        key_size(code, rng, v, 2, -24.0, 0.78);
    }
}

void typewriter_return(std::mt19937_64 &rng, Voice *v)
{
    double t = 30.0 + jit(rng, 3.0);
    for (int i = 0; i < 3; ++i, t += 35.0 + jit(rng, 4.0))  // line-feed ratchet
        add(v, kTwRatchet, t, 0.1, 0.3, 0.0, -6.0 + jit(rng, 1.5));
    for (int i = 0; i < 14; ++i, t += 16.0 - 0.4 * i + jit(rng, 1.5))  // carriage run
        add(v, kTwRatchet, t, 0.0, 0.2, 0.0, -14.0 + jit(rng, 2.0));
    add(v, kTwStop, t + 10.0, 2.0, 0.5, -8.0, 0.0 + jit(rng, 1.0));
    last(v).hz_scale = 0.9;
}

void typewriter(int code, int state, std::mt19937_64 &rng, Voice *v)
{
    if (code == kMouseCode)
        return mouse(state, rng, v);
    if (is_shift(code)) {  // the whole type basket moves, both ways
        add(v, kTwClunk, 0.0, 3.0, 1.0, -4.0, (state ? 2.0 : -1.0) + jit(rng, 1.0));
        add_jittered(v, rng, kTwClunk, 8.5, 3.5, 2.0, 0.5, -4.0, -5.0, 2.0);
        add_jittered(v, rng, kTwLinkage, 8.0, 2.0, 1.0, 0.3, -6.0, -12.0, 2.0);
        return key_size(code, rng, v, 0, -22.0, 0.75);
    }
    if (!state) {
        add(v, kTwThud, 0.0, 2.5, 0.5, -4.0, -8.0 + jit(rng, 1.5));
        add_jittered(v, rng, kTwLinkage, 6.0, 2.0, 1.0, 0.3, -6.0, -20.0, 2.0);
        return key_size(code, rng, v, 0, -24.0, 0.75);
    }
    add(v, kTwLinkage, 0.0, 1.5, 0.4, -6.0, -14.0 + jit(rng, 1.5));
    if (is_enter(code)) {
        typewriter_return(rng, v);
        return key_size(code, rng, v, 0, -22.0, 0.75);
    }
    double t = 20.0 + jit(rng, 3.0);
    if (code == 57)  // the space bar only moves the carriage, with a wooden knock
        add_jittered(v, rng, kTwThud, 6.0, 1.5, 2.0, 0.5, -4.0, -4.0, 1.0);
    if (is_printable(code))
        add(v, kTwStrike, t, 0.3, 0.5, -3.0, 0.0 + jit(rng, 1.0));
    double escape_db = is_printable(code) ? -10.0 : code == 57 ? -9.0 : -2.0;
    add_jittered(v, rng, kTwEscape, t + 14.0, 3.0, 0.0, 0.4, 0.0, escape_db, 1.5);
    key_size(code, rng, v, 0, -20.0, 0.75);
}

void thock(int code, int state, std::mt19937_64 &rng, Voice *v)
{
    if (code == kMouseCode)
        return mouse(state, rng, v);
    if (state) {
        add(v, kThSmack, 0.0, 0.0, 0.3, 0.0, -16.0 + jit(rng, 2.0));
        add_jittered(v, rng, kThBottom, 3.5, 1.0, 1.8, 0.6, -6.0, 0.0, 1.0);
        key_size(code, rng, v, 1, -26.0, 0.68);
    } else {
        add(v, kThTopOut, 0.0, 0.8, 0.4, -4.0, -8.0 + jit(rng, 1.5));
        // the stem rebounds once off the housing
        add_jittered(v, rng, kThTopOut, 4.0, 2.0, 0.5, 0.3, -4.0, -16.0, 2.0);
        key_size(code, rng, v, 0, -26.0, 0.68);
    }
}

}  // namespace

const Preset kPresets[kPresetCount] = {
    {"clatterquill", 0x636c617474657231ull, clatterquill},
    {"typewriter", 0x7479706577726974ull, typewriter},
    {"thock", 0x74686f636b2d2d31ull, thock},
};

int synth_clip(const Preset &p, int code, int state, int variant, double *out)
{
    std::uint64_t key_seed = mix_seed(p.seed, static_cast<std::uint64_t>(code));
    std::uint64_t variant_seed =
        mix_seed(key_seed, static_cast<std::uint64_t>(1000 + state * 16 + variant));
    std::mt19937_64 rng(mix_seed(variant_seed, 7));
    Voice v;
    v.n_hits = 0;
    p.build(code, state, rng, &v);
    return render(v, key_seed, variant_seed, out);
}
