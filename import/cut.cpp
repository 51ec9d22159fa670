/*
 * Decodes the files a plan names, works out each clip's stretch of samples, measures levels and
 * writes the clips as FLAC. cut_clips comes first and fills the Cut that the other functions read;
 * its clips hold no samples, only a frame range and a pointer to decoded audio that several may
 * share. A gain can come from cut_gain, based on the extremes of all clips, or from
 * cut_matching_gain, based on cut_reference_peak. cut_write applies it and limits the peaks of
 * clips it would push past full scale.
 */
#include "import/cut.h"

#include "engine/clip_names.h"
#include "engine/layout.h"

#include <algorithm>
#include <cmath>

// volatile sig_atomic_t is the type that a signal handler may set while the program runs; the
// loops below poll it once per clip.
volatile sig_atomic_t import_interrupted = 0;

bool import_stopped(std::string *error)
{
    if (import_interrupted)
        *error = "interrupted; nothing was written";
    return import_interrupted != 0;
}

bool cut_clips(Pack *pack, const PackPlan &plan, const CutBounds &bounds,
               void (*progress)(size_t done, size_t total), Cut *cut, std::string *error)
{
    // Files that serve only as whole clips are held to a clip's length.
    std::map<std::string, bool> whole;
    // emplace returns the existing entry when there is one, so the flag ends up true only if every
    // source of the file uses it whole. One timed stretch makes it false.
    for (const KeyPlan &key : plan.keys)
        for (const ClipSource &source : key.variants)
            whole.emplace(source.file, true).first->second &= source.whole;
    // Declared outside the loops and passed by pointer, so that all the files draw on one
    // allowance.
    size_t budget = bounds.decoded_bytes;
    for (const KeyPlan &key : plan.keys) {
        size_t first_variant = cut->clips.size();
        for (const ClipSource &source : key.variants) {
            if (import_stopped(error))
                return false;
            // A file used by many clips is read and decoded only on its first use; fresh is false
            // afterwards.
            auto [at, fresh] = cut->files.emplace(source.file, Decoded{0, {}});
            std::string file = pack_file_label(*pack, source.file);
            std::string label = file + ": " + source.field + ": ";
            if (fresh) {
                std::string bytes;
                std::string file_label = file + ": " + source.file_field + ": ";
                if (!pack_read(pack, source.file, source.file_field, bounds.file_bytes, &bytes,
                               error) ||
                    !audio_decode(bytes, file_label, whole[source.file], &budget, &at->second,
                                  error))
                    return false;
                if (progress)
                    progress(cut->files.size(), whole.size());
            }
            const Decoded &audio = at->second;
            long first, last;
            std::string why;
            // A stretch that cannot be cut costs just this clip and a warning, whereas one that is
            // too long ends the whole cut below.
            if (!slice_frames(source, (long)audio.mono.size(), audio.rate, &first, &last, &why)) {
                char key_name[CLIP_NAME_SIZE];
                clip_name_format(key_name, sizeof key_name, key.code, key.state, -1);
                cut->warnings.push_back(label + why + "; " + key_name + " left out");
                continue;
            }
            if (last - first > CLIP_SECONDS_LIMIT * audio.rate) {
                *error = long_clip(label);
                return false;
            }
            // Counted from the clips kept, so the numbers have no gaps: if the second of three
            // variants is left out, the others become 0 and 1.
            int variant = (int)(cut->clips.size() - first_variant);
            // The clip points into cut->files, so those entries must stay in place for as long as
            // the clips are used.
            cut->clips.push_back({key.code, key.state, variant, 0, &audio, first, last});
        }
        // Known only now that the variants have been tried, so it is filled in afterwards.
        int count = (int)(cut->clips.size() - first_variant);
        for (size_t i = first_variant; i < cut->clips.size(); i++)
            cut->clips[i].count = count;
    }
    return true;
}

// The clip's largest and smallest samples.
static std::pair<float, float> clip_extremes(const Clip &clip)
{
    // The clip must hold at least one frame, since for an empty range minmax_element returns the
    // end, which cannot be dereferenced.
    auto [low, high] = std::minmax_element(clip.audio->mono.begin() + clip.first,
                                           clip.audio->mono.begin() + clip.last);
    return {*high, *low};
}

double cut_gain(const Cut &cut, double volume)
{
    float highest = 0, lowest = 0;
    for (const Clip &clip : cut.clips) {
        auto [high, low] = clip_extremes(clip);
        highest = std::max(highest, high);
        lowest = std::min(lowest, low);
    }
    return level_gain(highest, lowest, volume);
}

static double clip_overshoot(const Clip &clip, double gain)
{
    auto [high, low] = clip_extremes(clip);
    return overshoot(high, low, gain);
}

CutLimits cut_limits(const Cut &cut, double gain)
{
    // most is a ratio and starts at 1.0, which is 0 dB, so it is valid even when no clip goes
    // over.
    CutLimits limits = {0, 1.0};
    for (const Clip &clip : cut.clips) {
        double over = clip_overshoot(clip, gain);
        if (over > 1) {
            limits.clips++;
            limits.most = std::max(limits.most, over);
        }
    }
    return limits;
}

std::string cut_matched_levels_line(const Cut &cut, double gain)
{
    char line[512];
    int length = snprintf(line, sizeof line, "Levels: brought to the built-in sets' (the median "
                                             "letter press), %+.1f dB for every key alike",
                          20 * std::log10(gain));
    CutLimits limits = cut_limits(cut, gain);
    double most = 20 * std::log10(limits.most);
    // Appends only if the first part fitted, as snprintf returns the length it wanted, not the
    // length it wrote. An excess under 0.05 dB would print as 0.0 and is shown as 0.1.
    if (limits.clips > 0 && length > 0 && (size_t)length < sizeof line)
        snprintf(line + length, sizeof line - (size_t)length,
                 "; %d of the %zu clips, which would clip, peak-limited by up to %.1f dB",
                 limits.clips, cut.clips.size(), most < 0.05 ? 0.1 : most);
    return line;
}

static float clip_peak(const Clip &clip)
{
    float peak = 0;
    for (long i = clip.first; i < clip.last; i++)
        peak = std::max(peak, std::fabs(clip.audio->mono[(size_t)i]));
    return peak;
}

double cut_peak(const Cut &cut)
{
    float peak = 0;
    for (const Clip &clip : cut.clips)
        peak = std::max(peak, clip_peak(clip));
    return peak;
}

// The median peak of the letter presses. If there are none, the search widens to all presses and
// then to all clips; it gives 0 when the cut is empty.
double cut_reference_peak(const Cut &cut)
{
    std::vector<float> peaks;
    for (int widen = 0; widen < 3 && peaks.empty(); widen++)
        for (const Clip &clip : cut.clips)
            if (widen == 2 || (clip.state == 1 && (widen == 1 || is_letter_key(clip.code))))
                peaks.push_back(clip_peak(clip));
    if (peaks.empty())
        return 0;
    std::sort(peaks.begin(), peaks.end());
    size_t n = peaks.size();
    // Works for odd and even counts. Five peaks use index 2 twice; the four peaks 0.2, 0.4, 0.5
    // and 0.9 use indices 1 and 2 and give 0.45.
    return 0.5 * ((double)peaks[(n - 1) / 2] + (double)peaks[n / 2]);
}

double cut_matching_gain(double reference)
{
    // A silent or empty cut has reference 0 and keeps its level, which avoids a division by zero.
    return reference > 0 ? LETTER_PRESS_PEAK / reference : 1.0;
}

// Writes the clip's samples times gain, peak-limited where they would go
// past full scale.
static bool clip_write(const Clip &clip, const char *path, const char *label, double gain,
                       std::string *error)
{
    const float *samples = clip.audio->mono.data() + clip.first;
    size_t count = (size_t)(clip.last - clip.first);
    if (clip_overshoot(clip, gain) <= 1)
        return flac_write(path, label, samples, count, clip.audio->rate, gain, error);
    // Works on a copy, because other clips may share the decoded samples. The gain is applied
    // here, before the limiter, so flac_write gets 1.0 and does not apply it again.
    std::vector<float> limited(samples, samples + count);
    for (float &sample : limited)
        sample = (float)(sample * gain);
    peak_limit(&limited, clip.audio->rate);
    return flac_write(path, label, limited.data(), count, clip.audio->rate, 1.0, error);
}

bool cut_write(const Cut &cut, const std::string &dir, const std::string &target, double gain,
               void (*progress)(size_t done, size_t total), std::string *error)
{
    for (const Clip &clip : cut.clips) {
        if (import_stopped(error))
            return false;
        // A lone clip gets -1 in place of a variant number.
        int variant = clip.count == 1 ? -1 : clip.variant;
        char path[CLIP_PATH_SIZE], label[CLIP_PATH_SIZE];
        int length = clip_path_format(path, sizeof path, dir.c_str(), clip.code, clip.state,
                                      variant, "flac");
        if (length < 0 || length >= (int)sizeof path) {
            *error = dir + ": path too long";
            return false;
        }
        // The file is written under dir, but messages name it under target.
        clip_path_format(label, sizeof label, target.c_str(), clip.code, clip.state, variant,
                         "flac");
        if (!clip_write(clip, path, label, gain, error))
            return false;
        if (progress)
            progress((size_t)(&clip - cut.clips.data()) + 1, cut.clips.size());
    }
    return true;
}
