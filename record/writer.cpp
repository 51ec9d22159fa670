/*
 * Turns the strikes of a cut session into a clip set on disk through the importer's machinery.
 * recorded_set_target first settles the name and directory; recorded_set_write then gathers the
 * strikes into a Cut, picks one gain for the set, and writes it through a staging directory that
 * is committed last. The clips are sorted and numbered in between, and both the numbering and the
 * summary line rely on that order.
 */
#include "record/writer.h"

#include "import/cut.h"
#include "import/install.h"
#include "import/staging.h"

#include "frame/catalogue.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>

bool recorded_set_target(const char *name, bool next_free, bool force, RecordedSet *set,
                         std::string *error)
{
    char *root = user_clips_root();
    if (!root) {
        *error = "no home for your clip sets (neither XDG_DATA_HOME nor HOME is an absolute path)";
        return false;
    }
    std::string base = std::string(root) + "/" + safe_set_name(name);
    free(root);
    // The name is kept as the user gave it; only the directory uses the form from safe_set_name.
    set->name = name;
    set->target = base;
    struct stat taken;
    // With model-m and model-m-2 taken, the loop stops at model-m-3. It gives up after -999, and
    // the check below then reports the last name tried. lstat does not follow links, so a dangling
    // symbolic link also counts as taken.
    for (int n = 2; next_free && n < 1000 && lstat(set->target.c_str(), &taken) == 0; n++)
        set->target = base + "-" + std::to_string(n);
    if (lstat(set->target.c_str(), &taken) == 0 && !force) {
        *error = set->target + " is there already";
        return false;
    }
    return true;
}

std::string recorded_description(const std::string &microphone)
{
    char when[64];
    time_t now = time(nullptr);
    strftime(when, sizeof when, "%Y-%m-%d at %H:%M", localtime(&now));
    return std::string("Recorded on ") + when + " from \"" + microphone + "\"";
}

// The clips in the importer's form: every strike's faded samples one after
// another in one buffer, each clip a stretch of it; a borrowing key's clips
// are its lender's stretches again.
static void clips_gather(const float *samples, int rate, const std::vector<Strike> &strikes,
                         const std::vector<Borrowed> &borrowed, Cut *cut)
{
    // The clips point at this entry of cut->files, so they are valid only as long as it stays in
    // place.
    Decoded &audio = cut->files["recording"];
    audio.rate = rate;
    std::vector<Clip> clips;
    for (const Strike &strike : strikes) {
        std::vector<float> faded = strike_samples(samples, strike, rate);
        // Clips hold offsets, not pointers to samples, because mono may move as it grows. The end
        // is exclusive: strikes of 4000 and 3000 samples become 0 to 4000 and 4000 to 7000.
        long first = (long)audio.mono.size();
        audio.mono.insert(audio.mono.end(), faded.begin(), faded.end());
        clips.push_back({strike.code, strike.state, 0, 0, &audio, first, (long)audio.mono.size()});
    }
    // Fixed before any copies are added, so the search covers recorded clips alone and never lends
    // out a borrowed copy.
    size_t own = clips.size();
    for (const Borrowed &key : borrowed)
        for (size_t i = 0; i < own; i++)
            if (clips[i].code == key.from) {
                Clip copy = clips[i];
                copy.code = key.code;
                clips.push_back(copy);
            }
    // Ordered by code, presses before releases; clips equal in both keep the order of the strikes.
    // The numbering below needs each key and state in one unbroken run.
    std::stable_sort(clips.begin(), clips.end(), [](const Clip &a, const Clip &b) {
        return a.code != b.code ? a.code < b.code : a.state > b.state;
    });
    // Variants numbered within each key and state.
    for (size_t first = 0; first < clips.size();) {
        size_t last = first;
        while (last < clips.size() && clips[last].code == clips[first].code &&
               clips[last].state == clips[first].state)
            last++;
        for (size_t i = first; i < last; i++) {
            // Three presses of one key become variants 0, 1 and 2, each with a count of 3.
            clips[i].variant = (int)(i - first);
            clips[i].count = (int)(last - first);
        }
        first = last;
    }
    cut->clips = std::move(clips);
}

static std::string levels_line(const Cut &cut, double reference, double gain)
{
    // A reference of 0 is how recorded_set_write marks levels that were kept.
    if (reference > 0)
        return cut_matched_levels_line(cut, gain);
    char line[160];
    // A gain of 0.5 reads "lowered by 6.0 dB". At exactly 1.0 the chosen format has no conversion,
    // and the extra argument is ignored.
    snprintf(line, sizeof line, gain == 1.0 ? "Levels: as recorded"
                                            : "Levels: as recorded, lowered by %.1f dB so "
                                              "that nothing clips",
             -20 * std::log10(gain));
    return line;
}

static std::string written_line(const Cut &cut, const RecordedSet &set)
{
    int presses = 0, releases = 0, keys = 0;
    for (size_t i = 0; i < cut.clips.size(); i++) {
        (cut.clips[i].state ? presses : releases)++;
        // A key is counted where the code differs from the clip before, which works only on the
        // sorted list. Borrowing keys and their copies are counted too.
        keys += i == 0 || cut.clips[i].code != cut.clips[i - 1].code;
    }
    return "Recorded \"" + set.name + "\": " + std::to_string(keys) + " keys, " +
           std::to_string(presses) + " press and " + std::to_string(releases) +
           " release clips into " + set.target;
}

bool recorded_set_write(const float *samples, int rate, const std::vector<Strike> &strikes,
                        const std::vector<Borrowed> &borrowed, const RecordedSet &set,
                        std::vector<std::string> *lines, std::string *error)
{
    Cut cut;
    clips_gather(samples, rate, strikes, borrowed, &cut);
    double reference = set.keep_levels ? 0 : cut_reference_peak(cut);
    double gain = set.keep_levels ? cut_gain(cut, 1.0) : cut_matching_gain(reference);
    std::vector<std::string> made, leftovers;
    if (!parents_make(set.target, &made, error))
        return false;
    // From here on each failure must hand made to parents_remove, so that folders created for this
    // set do not stay behind.
    if (!staging_check(set.target, set.force, error)) {
        parents_remove(made);
        return false;
    }
    staging_sweep(set.target, &leftovers);
    Staging staging;
    bool written = staging_create(set.target, &staging, error);
    // The chain stops at the first failure, so the commit is reached only once the clips and the
    // about file are written. The staging directory is removed before the parents, since it lies
    // inside them.
    if (written && !(cut_write(cut, staging.path, set.target, gain, nullptr, error) &&
                     about_write(staging.path, set.name, set.description, 0, error) &&
                     staging_commit(staging.path, set.target, set.force, error))) {
        staging_remove(staging.path);
        written = false;
    }
    if (!written) {
        parents_remove(made);
        return false;
    }
    *lines = {written_line(cut, set), levels_line(cut, reference, gain)};
    return true;
}
