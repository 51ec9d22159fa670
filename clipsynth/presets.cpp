#include "presets.h"

#include "keys.h"

namespace {

// Mode banks: {Hz, T60 ms, dB}. Plastic parts are strongly damped: what
// they have above 1 kHz dies within a few milliseconds; modes with a T60
// under a millisecond shape the contact noise into a broadband click. The
// lines of a switch, its housing, leaf and plate, ring for tens of
// milliseconds, faintly. The voices are high-passed at 600-900 Hz; under
// that the board's soft thump on the desk (kThump) is all there is.
constexpr Mode kCqClick[] = {{2900, 3, 0}, {3800, 3, -2}, {5400, 2.2, -7}, {7600, 1.6, -10},
                             {10200, 1.2, -10}, {6000, 0.35, -4}, {11500, 0.25, -8}};
constexpr Mode kCqHammer[] = {{1100, 7, -3}, {1500, 6, -1}, {1950, 5, 0}, {2500, 4, -1},
                              {3000, 3.5, -3}, {3600, 3, -4}, {4500, 0.5, -5}};
constexpr Mode kCqBottom[] = {{380, 12, -34}, {720, 10, -30}, {1250, 8, -3}, {2100, 5, -4},
                              {3000, 0.6, -4}};
// The narrow resonances of the switch (housing, leaf, plate), struck by
// its first impact.
constexpr Mode kCqLines[] = {{2040, 30, -3}, {3240, 28, -3}, {5140, 24, -4}, {8160, 20, -5},
                             {2650, 70, -14}, {4150, 55, -14}, {6300, 45, -16}, {9400, 35, -18}};
constexpr Mode kCqPing[] = {{5000, 30, 0}};
constexpr Mode kCqUpClick[] = {{4300, 2.5, 0}, {7000, 1.8, -2}, {6500, 0.35, 0},
                               {11500, 0.25, -4}};
constexpr Mode kCqTopOut[] = {{520, 25, -30}, {1350, 6, 0}, {1900, 5, -1}, {2700, 4, -3},
                              {3400, 3, -5}, {4000, 0.5, -6}};
// The heavy case on the desk, and the room.
constexpr Mode kCqRoom[] = {{300, 2, -30}, {1150, 6, -3}, {1600, 6, -2}, {2200, 6, 0}, {2900, 5, 0},
                            {3700, 5, -3}, {4700, 4, -9}, {6100, 3, -12}, {8000, 2, -14}, {10500, 1, -16}};

constexpr Mode kTwLinkage[] = {{620, 10, 0}, {1150, 5, -3}, {2300, 3, -8}, {3500, 0.5, -8}};
// Metal typebar on the rubber platen: the bar rings, briefly.
constexpr Mode kTwStrike[] = {{280, 60, -24}, {900, 8, -8}, {2100, 25, -6}, {3300, 22, -8},
                              {4700, 20, -10}, {3000, 1, 0}, {6000, 0.8, -1}, {10000, 0.3, -4}};
constexpr Mode kTwEscape[] = {{2600, 4, -6}, {5200, 3, 0}, {7600, 2, -3}, {9000, 0.3, -3}};
constexpr Mode kTwThud[] = {{210, 40, 0}, {470, 30, -3}, {900, 8, -8}, {2500, 0.5, -14},
                             {9000, 0.3, -12}};
constexpr Mode kTwClunk[] = {{140, 90, 0}, {310, 70, -2}, {620, 45, -5},
                             {1400, 8, -9}, {2300, 10, -12}, {3500, 0.5, -14}, {12000, 0.3, 4}};
constexpr Mode kTwRatchet[] = {{1800, 4, -6}, {3000, 3, 0}, {4800, 2, -2}, {8000, 0.3, 5}};
constexpr Mode kTwStop[] = {{200, 80, 0}, {850, 40, -4}, {2500, 8, -8}, {5000, 0.5, -12},
                             {10000, 0.3, -4}};
// The frame's sheet metal and the platen answering a typebar.
constexpr Mode kTwCase[] = {{300, 2, -30}, {1200, 1.4, -3}, {1900, 1.2, 0}, {2800, 1.0, -2},
                            {4000, 0.8, -5}, {6000, 0.5, -10}};
// A big metal frame on a desk.
constexpr Mode kTwRoom[] = {{150, 12, 0}, {380, 8, -2}, {850, 4, -4}, {1900, 2, -7},
                            {4000, 0.8, -12}, {8000, 0.4, -16}};

constexpr Mode kThSmack[] = {{2800, 2, 0}, {4200, 1.5, -3}, {6500, 0.8, -6}, {9000, 0.3, -8},
                             {13000, 0.25, -6}};
constexpr Mode kThBottom[] = {{420, 15, -36}, {680, 12, -34}, {1200, 8, -2}, {1500, 7, 0},
                              {1900, 6, 0}, {2500, 5, -2}, {2900, 1.2, -8}};
constexpr Mode kThLines[] = {{2020, 30, 0}, {3200, 26, -4}, {5080, 22, -20}, {8060, 18, -26},
                             {2800, 60, -16}, {4400, 45, -26}};
constexpr Mode kThTopOut[] = {{900, 6, 0}, {1500, 5, -2}, {2400, 4, -4}, {3400, 3, -8},
                              {5000, 0.5, -8}};
// A deep, damped case.
constexpr Mode kThRoom[] = {{300, 2, -30}, {1150, 3, -2}, {1800, 2.5, 0}, {2600, 2, -6},
                            {3600, 1.5, -18}, {5500, 1, -26}};

// The stabilizer wire knocking in its plastic housings.
constexpr Mode kRattle[] = {{1900, 4, 0}, {3100, 3, -2}, {4700, 2, -4}, {6000, 0.5, -6}};
// A microswitch: a small, hard snap, and the desk under the mouse.
constexpr Mode kMouseDown[] = {{1400, 4, -8}, {3200, 2, -2}, {5500, 1.5, 0}, {8200, 1, -4},
                               {11000, 0.3, -4}};
constexpr Mode kMouseUp[] = {{1700, 3, -10}, {3800, 1.5, -2}, {6400, 1, 0}, {10000, 0.3, -5}};
constexpr Mode kDesk[] = {{250, 6, 0}, {700, 3, -3}, {1800, 1, -8}, {4000, 0.4, -12}};

// A quiet room through a good microphone, against the loudest 5 ms.
constexpr double kFloorDb = -46.0;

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

template <int N>
void tail(Voice *v, const Mode (&modes)[N], double at_ms, double level_db, double t60_ms)
{
    v->tail = Tail{at_ms, level_db, t60_ms, modes, N, 1.0};
}

// A number in [0, 1) of the key's own, the same in every variant.
double key_share(int code, std::uint64_t salt)
{
    return static_cast<double>(mix_seed(salt, static_cast<std::uint64_t>(code)) >> 11) *
           0x1.0p-53;
}

// Big keys: a longer, lower body, and the stabilizer wire knocking in its
// housings a few milliseconds after the key lands.
// How often a stabilizer knocks is the key's own (its wire and housings),
// when is the strike's.
void rattle(Voice *v, int code, std::mt19937_64 &rng, double from_ms, double level_db)
{
    int n = 3 + static_cast<int>(key_share(code, 0x7261747465ull) * 2.0);
    for (int i = 0; i < n; ++i)
        add_jittered(v, rng, kRattle, from_ms + 13.5, 11.5, 0.0, 0.3, 0.0, level_db - 1.5, 1.0);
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
        v->high_pass_hz *= big_hz;
        v->tail.hz_scale *= big_hz;
        rattle(v, code, rng, v->hits[body_hit].at_ms, rattle_db);
    }
    if (is_edge_key(code))
        lower(v, 0, 1.0, 0.8);
}

// A microswitch: the snap of the blade, and its bounce a moment later.
void mouse(int state, std::mt19937_64 &rng, Voice *v)
{
    if (state) {
        add_jittered(v, rng, kMouseDown, 0.0, 0.0, 0.03, 0.25, 0.0, -2.0, 0.5);
        add_jittered(v, rng, kMouseDown, 1.6, 1.0, 0.03, 0.2, 0.0, -7.0, 1.0);
    } else {
        add_jittered(v, rng, kMouseUp, 0.0, 0.0, 0.03, 0.25, 0.0, -6.0, 0.5);
        add_jittered(v, rng, kMouseUp, 1.8, 1.2, 0.03, 0.2, 0.0, -8.0, 1.0);
    }
    tail(v, kDesk, 0.0, state ? -24.0 : -28.0, 30.0);
}

// The faint ping of the key's spring: a pitch of each key's own, so that
// no line runs through a typed sentence.
void spring(Voice *v, int code, int state, double at_ms, double level_db)
{
    add(v, kCqPing, at_ms, 0.0, 0.4, 0.0, level_db);
    last(v).hz_scale = 0.7 + 0.75 * key_share(code, 0x737072696e67ull + state);
}

// The impacts after a strike's first ring for this share of their parts'
// T60: short blows, so that the sound between them sinks deep.
constexpr double kLaterRing = 0.6;

// A board's thump: the case and the desk pushed by the blow, low and soft.
constexpr Mode kThump[] = {{130, 60, 0}, {210, 40, -6}};

// The impacts that follow the ones every strike has: none to three more,
// each a broadband blow of its own a few milliseconds long, 7 to 19 ms
// apart (give or take 4 ms), each 3 to 8 dB under the one before; how many
// and when is the strike's own, around a rhythm of the key's. Between them
// the sound sinks by 17 to 18 dB (median). Added after the key's own parts
// (see render()).
template <int N>
void later_impacts(Voice *v, int code, std::uint64_t salt, std::mt19937_64 &rng,
                   const Mode (&modes)[N], double from_ms, double pulse_ms, double level_db)
{
    int n = static_cast<int>(uniform01(rng) * 2.0 + key_share(code, salt) * 2.0);
    double t = from_ms, level = level_db;
    for (int i = 0; i < n; ++i) {
        t += 7.0 + 12.0 * key_share(code, salt + 1 + i) + jit(rng, 4.0);
        level -= 3.0 + uniform(rng, 0.0, 5.0);
        add(v, modes, t, pulse_ms, 0.8, 0.0, level);
        last(v).t60_scale = kLaterRing;
        last(v).hz_scale = 1.0 + jit(rng, 0.02);
    }
}

void thump(Voice *v, double at_ms, double level_db, double hz_scale)
{
    if (v->n_low < 2)
        v->low[v->n_low++] = Hit{at_ms, 6.0, 0.0, 0.0, level_db, hz_scale, 1.0, kThump, 2};
}

void clatterquill(int code, int state, std::mt19937_64 &rng, Voice *v)
{
    if (code == kMouseCode)
        return mouse(state, rng, v);
    double big = is_big_key(code) ? 2.0 : 0.0;
    double low = 0.8 + 0.4 * key_share(code, 0x7468756d70ull);
    if (state) {
        // The leaf snaps, then the stem lands on the bottom a time of the
        // key's own later, and sometimes rattles once or twice more.
        add(v, kCqClick, 0.0, 0.25, 0.5, 3.0, 0.0 - big + jit(rng, 0.5));
        spring(v, code, state, 0.3, -30.0 + jit(rng, 1.0));
        double t = 7.0 + 9.0 * key_share(code, 0x68616d6d6572ull) + jit(rng, 2.0);
        add(v, kCqHammer, t, 0.3, 0.8, 0.0, -16.0 + jit(rng, 1.0));
        last(v).t60_scale = kLaterRing;
        add_jittered(v, rng, kCqBottom, t + 0.5, 0.3, 0.8, 0.5, -4.0, -19.0 + big, 1.0);
        last(v).t60_scale = kLaterRing;
        add(v, kCqLines, 0.0, 0.03, 0.0, 0.0, -20.0);
        later_impacts(v, code, 0x726562ull, rng, kCqHammer, t, 0.3, -18.0);
        thump(v, t, -38.0 + big, low);
        tail(v, kCqRoom, 0.0, -33.0, 270.0);
        v->high_pass_hz = 700.0;
        key_size(code, rng, v, 2, -20.0, 0.78);
    } else {
        add(v, kCqUpClick, 0.0, 0.03, 0.3, 0.0, -6.0 + jit(rng, 0.5));
        spring(v, code, state, 0.2, -30.0 + jit(rng, 1.0));
        double top = 7.0 + 6.0 * key_share(code, 0x746f706f7574ull) + jit(rng, 2.0);
        add(v, kCqTopOut, top, 0.3, 0.3, -4.0, -10.0 + jit(rng, 2.0));
        add(v, kCqLines, 0.0, 0.03, 0.0, 0.0, -20.0);
        later_impacts(v, code, 0x7570ull, rng, kCqTopOut, top, 0.3, -14.0);
        thump(v, top, -36.0, low * 1.2);
        tail(v, kCqRoom, 0.0, -28.0, 140.0);
        v->high_pass_hz = 700.0;
        key_size(code, rng, v, 2, -18.0, 0.78);
    }
}

void typewriter_return(std::mt19937_64 &rng, Voice *v)
{
    double t = 30.0 + jit(rng, 3.0);
    for (int i = 0; i < 3; ++i, t += 35.0 + jit(rng, 4.0))  // line-feed ratchet
        add(v, kTwRatchet, t, 0.1, 0.3, 0.0, -6.0 + jit(rng, 1.0));
    for (int i = 0; i < 14; ++i, t += 16.0 - 0.4 * i + jit(rng, 1.5))  // carriage run
        add(v, kTwRatchet, t, 0.0, 0.2, 0.0, -14.0 + jit(rng, 1.5));
    add(v, kTwStop, t + 10.0, 2.0, 0.5, -8.0, 0.0 + jit(rng, 0.6));
    last(v).hz_scale = 0.9;
    tail(v, kTwRoom, last(v).at_ms, -20.0, 150.0);
}

void typewriter(int code, int state, std::mt19937_64 &rng, Voice *v)
{
    if (code == kMouseCode)
        return mouse(state, rng, v);
    if (is_shift(code)) {  // the whole type basket moves, both ways
        add(v, kTwClunk, 0.0, 3.0, 1.0, -4.0, (state ? 2.0 : -1.0) + jit(rng, 0.6));
        add_jittered(v, rng, kTwClunk, 8.5, 3.5, 2.0, 0.5, -4.0, -5.0, 1.0);
        add_jittered(v, rng, kTwLinkage, 8.0, 2.0, 1.0, 0.3, -6.0, -12.0, 1.0);
        tail(v, kTwRoom, 0.0, -26.0, 150.0);
        return key_size(code, rng, v, 0, -22.0, 0.75);
    }
    if (!state) {
        add(v, kTwThud, 0.0, 2.5, 0.5, -4.0, -8.0 + jit(rng, 0.6));
        add_jittered(v, rng, kTwThud, 11.0, 3.0, 2.0, 0.5, -4.0, -16.0, 1.0);  // it bounces once
        add_jittered(v, rng, kTwLinkage, 6.0, 2.0, 1.0, 0.3, -6.0, -20.0, 1.0);
        tail(v, kTwRoom, 0.0, -32.0, 100.0);
        return key_size(code, rng, v, 0, -24.0, 0.75);
    }
    add(v, kTwLinkage, 0.0, 1.5, 0.4, -6.0, -14.0 + jit(rng, 0.6));
    if (is_enter(code)) {
        typewriter_return(rng, v);
        return key_size(code, rng, v, 0, -22.0, 0.75);
    }
    double t = 20.0 + jit(rng, 3.0);
    if (code == 57)  // the space bar only moves the carriage, with a wooden knock
        add_jittered(v, rng, kTwThud, 6.0, 1.5, 2.0, 0.5, -4.0, -4.0, 0.6);
    if (code == 57)
        add_jittered(v, rng, kTwThud, 15.0, 3.0, 2.0, 0.5, -4.0, -12.0, 1.0);
    if (is_printable(code)) {
        add(v, kTwStrike, t, 0.1, 0.5, -10.0, 0.0 + jit(rng, 0.2));
        v->high_pass_hz = 700.0;  // the metal and the platen, not the desk
    }
    // The escapement trips a time of the key's own after the strike: a
    // small tick far under the typebar's blow (at -10 dB it was a second
    // blow of metal, which recordings of a key do not have so loud 20 to
    // 60 ms after its onset).
    double escape_db = is_printable(code) ? -22.0 : code == 57 ? -9.0 : -2.0;
    double escape = 11.0 + 6.0 * key_share(code, 0x657363617065ull);
    add(v, kTwEscape, t + escape, 0.03, 0.4, -10.0, escape_db + jit(rng, 0.3));
    if (is_printable(code))
        tail(v, kTwCase, 0.0, -18.0, 170.0);
    else
        tail(v, kTwRoom, t, -20.0, 150.0);
    key_size(code, rng, v, 0, -20.0, 0.75);
}

void thock(int code, int state, std::mt19937_64 &rng, Voice *v)
{
    if (code == kMouseCode)
        return mouse(state, rng, v);
    double low = 0.8 + 0.4 * key_share(code, 0x7468756d70ull);
    if (state) {
        add(v, kThSmack, 0.0, 0.03, 0.3, -10.0, -11.0 + jit(rng, 1.0));
        add(v, kThBottom, 0.0, 0.3, 0.6, -2.0, 0.0 + jit(rng, 0.5));
        add(v, kThLines, 0.0, 0.03, 0.0, 0.0, -16.0);
        // the stem bounces off the bottom, after a time of the key's own
        double t = 7.0 + 6.0 * key_share(code, 0x626f756e6365ull) + jit(rng, 2.0);
        add(v, kThBottom, t, 0.3, 0.3, -10.0, -15.0 + jit(rng, 2.0));
        last(v).t60_scale = kLaterRing;
        later_impacts(v, code, 0x626f6eull, rng, kThBottom, t, 0.3, -17.0);
        thump(v, 0.0, -32.0, low * 0.8);
        tail(v, kThRoom, 0.0, -28.0, 240.0);
        v->high_pass_hz = 600.0;
        // Space well under the letters, whose lines are faint
        key_size(code, rng, v, 0, -30.0, 0.64);
    } else {
        add(v, kThLines, 0.0, 0.03, 0.0, 0.0, -18.0);
        add(v, kThTopOut, 0.0, 0.8, 0.4, -10.0, -8.0 + jit(rng, 0.5));
        // the stem rebounds off the housing
        double t = 7.0 + 5.0 * key_share(code, 0x7265626f756e64ull) + jit(rng, 2.0);
        add(v, kThTopOut, t, 0.5, 0.3, -10.0, -18.0 + jit(rng, 2.0));
        later_impacts(v, code, 0x746f70ull, rng, kThTopOut, t, 0.5, -20.0);
        thump(v, 0.0, -36.0, low);
        tail(v, kThRoom, 0.0, -26.0, 140.0);
        v->high_pass_hz = 600.0;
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
    v.n_low = 0;
    v.tail = Tail{0.0, 0.0, 0.0, nullptr, 0, 1.0};
    v.floor_db = kFloorDb;
    v.high_pass_hz = 0.0;
    p.build(code, state, rng, &v);
    return render(v, key_seed, variant_seed, out);
}
