// clipmeasure: how clip sets sound, in figures that can be set beside
// recordings of real switches.
//   clipmeasure DIR...
// Each DIR is a clip set (a directory of clip files) or a directory of sets,
// such as the build's clips/ or the installed clip root. For every set it
// prints, per key group and state, the median over the clips of each
// measure of analysis.h, the worst tail tonality, and the median over the
// keys of the variants' brightness spread; then the medians of the measures
// of a recorded press (PressMeasures).
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "analysis.h"
#include "keys.h"

namespace {

namespace fs = std::filesystem;

// Every Sound in a ClipSet comes through load(), so it holds at least one sample and a positive
// rate.
struct Sound {
    std::vector<double> x;  // mono, full scale 1.0
    int rate = 0;
};

// Variants of one code and state, in file name order.
using ClipSet = std::map<std::pair<int, int>, std::vector<Sound>>;

// A row label and the test that picks its key codes; print_group() and print_press_group() both
// filter with it.
struct Group {
    const char *name;
    bool (*has)(int code);
};

bool is_mouse(int code) { return code == kMouseCode; }
bool is_any(int) { return true; }

// The groups may overlap: a mouse clip counts under "mouse" and again under "all". The order here
// is the order of the rows in both tables.
constexpr Group kGroups[] = {
    {"letters", is_letter_key}, {"big keys", is_big_key}, {"mouse", is_mouse}, {"all", is_any}};

// Reads a whole file and mixes it down to mono. It writes *out only once the read has succeeded,
// so a false return leaves *out as it was.
bool load(const fs::path &path, Sound *out)
{
    // libsndfile wants the format field zero when it opens a file for reading, hence the braces.
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        return false;
    std::vector<double> frames(static_cast<size_t>(info.frames * info.channels));
    // Counts frames, not single samples, and may come back lower than info.frames for a file cut
    // short; only the frames really read go into the clip.
    sf_count_t got = sf_readf_double(f, frames.data(), info.frames);
    sf_close(f);
    if (got <= 0 || info.channels <= 0 || info.samplerate <= 0)
        return false;
    out->rate = info.samplerate;
    out->x.assign(static_cast<size_t>(got), 0.0);
    // The samples are interleaved, and dividing by the channel count makes the mix an average that
    // stays within full scale: a stereo frame of 0.5 and 0.1 gives 0.25 + 0.05 = 0.3.
    for (sf_count_t i = 0; i < got; ++i)
        for (int c = 0; c < info.channels; ++c)
            out->x[i] += frames[i * info.channels + c] / info.channels;
    return true;
}

// "1e-1.flac" or "1e-1-3.wav": the code and state, or false for other files.
bool clip_name(const std::string &name, int *code, int *state)
{
    unsigned c;
    int s, used = 0;
    // The code is hexadecimal and the state decimal; %n stores how far the scan got and is not
    // counted in the result, so a full match is 2. "1e-1-3.wav" gives code 30, state 1 and used =
    // 4.
    if (std::sscanf(name.c_str(), "%x-%d%n", &c, &s, &used) != 2 || (s != 0 && s != 1))
        return false;
    std::string rest = name.substr(static_cast<size_t>(used));
    int v, more = 0;
    // The variant number is optional and its value is dropped: "-3.wav" becomes ".wav", while
    // ".flac" does not match and stays whole.
    if (std::sscanf(rest.c_str(), "-%d%n", &v, &more) == 1)
        rest = rest.substr(static_cast<size_t>(more));
    // The rest must equal an extension exactly, so a name such as "1e-1.wav.bak" is turned down.
    for (const char *ext : {".flac", ".wav", ".ogg", ".opus"})
        if (rest == ext) {
            *code = static_cast<int>(c);
            *state = s;
            return true;
        }
    return false;
}

// Files with other names, and clips that load() cannot read, are passed over without a message; a
// path that cannot be opened as a directory gives an empty set, which measure() takes as no set.
ClipSet read_set(const fs::path &dir)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec))
        files.push_back(e.path());
    // Directory order is unspecified; sorting makes the variants' order repeatable. It is text
    // order, so "-10" comes before "-2".
    std::sort(files.begin(), files.end());
    ClipSet set;
    for (const fs::path &p : files) {
        int code = 0, state = 0;
        Sound s;
        if (clip_name(p.filename().string(), &code, &state) && load(p, &s))
            set[{code, state}].push_back(std::move(s));
    }
    return set;
}

// Takes a copy, so the sort leaves the caller's order alone. The two indices meet for an odd count
// and straddle the middle for an even one: 2 and 2 of five values, 1 and 2 of four. The empty case
// must return first, as size() - 1 would wrap round.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return 0.5 * (v[(v.size() - 1) / 2] + v[v.size() / 2]);
}

// Pools the clips of all matching keys for the per-clip measures, so a key with more variants
// weighs more there, but adds one spread per key.
void print_group(const ClipSet &set, const Group &g, int state)
{
    std::vector<double> tonality, top, centroid, tail, spread;
    for (const auto &[key, variants] : set) {
        if (key.second != state || !g.has(key.first))
            continue;
        std::vector<double> centroids;
        for (const Sound &s : variants) {
            tonality.push_back(tail_tonality_db(s.x, s.rate));
            // The upper edge lies far above any audio frequency, so the band is open at the top.
            top.push_back(band_share(s.x, s.rate, kTopBandHz, 1e9));
            centroids.push_back(centroid_hz(s.x, s.rate));
            centroid.push_back(centroids.back());
            tail.push_back(tail_level_db(s.x, s.rate));
        }
        // A single variant has nothing to differ from; such keys are left out rather than pulling
        // the median towards zero.
        if (variants.size() > 1)
            spread.push_back(variant_spread(centroids));
    }
    // A group with no clips in this state gets no row; this also keeps max_element below from an
    // empty range.
    if (tonality.empty())
        return;
    std::printf("  %-9s %-7s %5zu %8.1f %6.1f %7.1f %% %6.2f kHz %6.1f dB", g.name,
                state ? "press" : "release", tonality.size(), median(tonality),
                *std::max_element(tonality.begin(), tonality.end()), 100.0 * median(top),
                median(centroid) / 1000.0, median(tail));
    // Clips exist but no key has two variants, so dashes stand in for the spread.
    if (spread.empty())
        std::printf("        -      -\n");
    else
        std::printf(" %6.1f %6.1f %%\n", 100.0 * median(spread),
                    100.0 * *std::max_element(spread.begin(), spread.end()));
}

// One column of the second table: a measure of PressMeasures.
struct Column {
    const char *title;
    double PressMeasures::*field;
    const char *format;
};

// Titles and values are both printed by walking this table, so a new entry adds its heading and
// its figures together.
constexpr Column kColumns[] = {
    {"body", &PressMeasures::body_db, " %6.1f"},
    {"late", &PressMeasures::late_db, " %6.1f"},
    {"active", &PressMeasures::active_ms, " %6.0f"},
    {"lines", &PressMeasures::lines_db, " %6.1f"},
    {"rough", &PressMeasures::roughness_db, " %6.2f"},
    {"flux", &PressMeasures::flux_db, " %6.2f"},
    {"hi-dec", &PressMeasures::high_decay_db_per_ms, " %6.2f"},
    {"1st ms", &PressMeasures::first_ms_db, " %6.1f"},
    {"floor", &PressMeasures::floor_db, " %6.1f"},
};

// Measures each clip once and then draws every column from the stored results. Releases go through
// the same measures as presses.
void print_press_group(const ClipSet &set, const Group &g, int state)
{
    std::vector<PressMeasures> all;
    for (const auto &[key, variants] : set)
        if (key.second == state && g.has(key.first))
            for (const Sound &s : variants)
                all.push_back(press_measures(s.x, s.rate));
    if (all.empty())
        return;
    std::printf("  %-9s %-7s %5zu", g.name, state ? "press" : "release", all.size());
    for (const Column &c : kColumns) {
        std::vector<double> v;
        // Reads as m.*(c.field): the member this column points at.
        for (const PressMeasures &m : all)
            v.push_back(m.*c.field);
        std::printf(c.format, median(v));
    }
    std::printf("\n");
}

void print_set(const fs::path &dir, const ClipSet &set)
{
    size_t clips = 0;
    for (const auto &entry : set)
        clips += entry.second.size();
    std::printf("%s: %zu clips (%s)\n", dir.filename().c_str(), clips, dir.c_str());
    // The widths include the units of the rows in print_group(): "%7.1f %%" fills the nine
    // characters of ">8 kHz".
    std::printf("  %-9s %-7s %5s %8s %6s %9s %10s %9s %8s %6s\n", "group", "state", "clips",
                "tonality", "worst", ">8 kHz", "centroid", "tail", "variants", "worst");
    for (const Group &g : kGroups)
        for (int state = 1; state >= 0; --state)
            print_group(set, g, state);
    std::printf("  %-9s %-7s %5s", "group", "state", "clips");
    for (const Column &c : kColumns)
        std::printf(" %6s", c.title);
    std::printf("\n");
    for (const Group &g : kGroups)
        for (int state = 1; state >= 0; --state)
            print_press_group(set, g, state);
}

// A set itself, or a directory whose subdirectories are sets.
int measure(const fs::path &dir)
{
    ClipSet set = read_set(dir);
    if (!set.empty()) {
        print_set(dir, set);
        return 1;
    }
    std::vector<fs::path> subdirs;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec))
        if (e.is_directory())
            subdirs.push_back(e.path());
    std::sort(subdirs.begin(), subdirs.end());
    int found = 0;
    for (const fs::path &d : subdirs) {
        ClipSet sub = read_set(d);
        if (!sub.empty()) {
            print_set(d, sub);
            ++found;
        }
    }
    return found;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: clipmeasure DIR...\n");
        return 2;
    }
    std::printf("medians over the clips; tonality and worst: tail tonality, dB; "
                ">8 kHz: share of energy;\ntail: tail level; variants: median over the "
                "keys of the worst variant's centroid from the key's mean;\n"
                "then, dB unless named: body: 160-710 Hz of the first 150 ms; late: 60-150 ms "
                "of the first 150 ms;\nactive: ms to the last 2 ms within 40 dB of the "
                "loudest; lines: 1/3-octave profile's second difference;\nrough: spectral "
                "roughness 20-80 ms; flux: 0-60 ms; hi-dec: 3.2-12.7 kHz decay, dB/ms;\n"
                "1st ms: first 1 ms of the first 5 ms; floor: quietest 5 ms of the loudest\n");
    // A directory without clips does not stop the run: the others are still measured, and the exit
    // status is 1 at the end. Wrong usage gives 2.
    int status = 0;
    for (int i = 1; i < argc; ++i)
        if (measure(argv[i]) == 0) {
            std::fprintf(stderr, "clipmeasure: %s: no clip files\n", argv[i]);
            status = 1;
        }
    return status;
}
