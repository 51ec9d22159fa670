#include "import/run.h"

#include "engine/clip_names.h"
#include "frame/catalogue.h"
#include "frame/printable.h"
#include "import/config.h"
#include "import/cut.h"
#include "import/install.h"
#include "import/pack.h"
#include "import/staging.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

// Cuts its result at 511 bytes, so it is given numbers only; pack names are joined as strings.
static std::string formatted(const char *format, auto... values)
{
    char line[512];
    snprintf(line, sizeof line, format, values...);
    return line;
}

static void tell(void (*hook)(const std::string &), const std::vector<std::string> &lines)
{
    if (hook)
        for (const std::string &line : lines)
            hook(line);
}

// How the levels were set.
// reference: the pack's median letter press, 0 with keep_levels.
static std::string levels_line(const PackPlan &plan, const Cut &cut, double reference,
                               double gain)
{
    if (reference > 0)
        return cut_matched_levels_line(cut, gain);
    if (gain == plan.volume)
        return gain == 1.0 ? "Levels: as recorded"
                           : formatted("Levels: as recorded, times the pack's recommended "
                                       "volume %g (%+.1f dB)",
                                       plan.volume, 20 * std::log10(gain));
    // Held back from the volume asked for, which would clip: that may
    // still raise the clips, or leave them as they are.
    if (gain > 1.0)
        return formatted("Levels: as recorded, raised by %.1f dB together, short of the "
                         "pack's recommended volume %g so that nothing clips",
                         20 * std::log10(gain), plan.volume);
    if (gain == 1.0)
        return formatted("Levels: as recorded, short of the pack's recommended volume %g so "
                         "that nothing clips",
                         plan.volume);
    return formatted("Levels: as recorded, lowered by %.1f dB together so that nothing clips",
                     -20 * std::log10(gain));
}

// Why the clips would all be written silent, or "": a recommended volume
// so small that the loudest sample rounds to nothing in 16 bits.
static std::string silence_problem(const Pack &pack, const PackPlan &plan, const Cut &cut,
                                   double gain)
{
    double peak = cut_peak(cut);
    if (peak == 0 || peak * gain * 32768.0 >= 0.5)
        return "";
    return pack_file_label(pack, "config.json") + ": options.recommended_volume: " +
           formatted("%g", plan.volume) +
           " leaves every clip silent with --keep-levels; without it the pack is brought to "
           "the built-in sets' level";
}

static std::string imported_line(const PackPlan &plan, const Cut &cut, const std::string &target)
{
    const std::vector<Clip> &clips = cut.clips;
    int presses = 0, releases = 0, keys = 0;
    for (size_t i = 0; i < clips.size(); i++) {
        (clips[i].state ? presses : releases)++;
        keys += i == 0 || clips[i].code != clips[i - 1].code;
    }
    // Appended, not added: GCC 12 warns about "\"" + string (-Wrestrict).
    std::string name = "the pack";
    if (!plan.name.empty())
        name = std::string("\"").append(pack_excerpt(plan.name)).append("\"");
    return "Imported " + pack_printable(name) + ": " + std::to_string(keys) +
           (keys == 1 ? " key, " : " keys, ") + std::to_string(presses) + " press and " +
           std::to_string(releases) + " release clips into " + pack_printable(target);
}

// Whether the pack gives the set anything to say of itself.
static bool about_wanted(const PackPlan &plan)
{
    return !plan.name.empty() || plan.pitch_variation != 0;
}

// Whether the target can be written, its missing parents made first.
static bool target_ready(const std::string &target, bool force, std::vector<std::string> *made,
                         ImportResult *result, std::string *error)
{
    // The parents come first because staging_check fails without one.
    if (parents_make(target, made, error) && staging_check(target, force, error))
        return true;
    // errno must be read before another call can change it.
    result->target_denied = errno == EACCES;
    return false;
}

// Everything after the target is known to be free, up to the set in place.
// root/NAME, else root/NAME-2, -3, ...: the first that is not there.
static std::string free_target(const std::string &base)
{
    std::string target = base;
    struct stat taken;
    for (int n = 2; n < 1000 && lstat(target.c_str(), &taken) == 0; n++)
        target = base + "-" + std::to_string(n);
    return target;
}

// A set named after its pack (free_base, else empty) takes the next free
// name when its own was taken while it was being decoded and written, by
// another import, say.
static bool commit_under_free_name(const std::string &staging, const ImportRequest &request,
                                   const std::string &free_base, ImportResult *result,
                                   std::string *error)
{
    for (int tries = 0;; tries++) {
        if (staging_commit(staging, result->target, request.force, error))
            return true;
        struct stat taken;
        if (free_base.empty() || tries >= 1000 || lstat(result->target.c_str(), &taken) != 0)
            return false;
        result->target = free_target(free_base);
    }
}

static bool cut_and_write(Pack *pack, const PackPlan &plan, const ImportRequest &request,
                          const std::string &free_base, const ImportHooks &hooks,
                          ImportResult *result, std::string *error)
{
    const std::string &target = result->target;
    std::vector<std::string> leftovers;
    staging_sweep(target, &leftovers);
    if (hooks.leftover)
        for (const std::string &path : leftovers)
            hooks.leftover(path);
    Cut cut;
    bool ok = cut_clips(pack, plan, PACK_BOUNDS, hooks.decoding, &cut, error);
    tell(hooks.warning, cut.warnings);
    pack_close(pack);
    if (ok && cut.clips.empty()) {
        *error = pack_file_label(*pack, "config.json") + ": gives no sound for any key";
        return false;
    }
    if (!ok)
        return false;
    double reference = request.keep_levels ? 0 : cut_reference_peak(cut);
    double gain =
        request.keep_levels ? cut_gain(cut, plan.volume) : cut_matching_gain(reference);
    *error = silence_problem(*pack, plan, cut, gain);
    if (!error->empty())
        return false;
    Staging staging;
    if (!staging_create(target, &staging, error))
        return false;
    if (!cut_write(cut, staging.path, target, gain, hooks.writing, error) ||
        (about_wanted(plan) && !about_write(staging.path, plan.name, "", plan.pitch_variation, error)) ||
        !commit_under_free_name(staging.path, request, free_base, result, error)) {
        staging_remove(staging.path);
        return false;
    }
    result->lines = {imported_line(plan, cut, target),
                     levels_line(plan, cut, reference, gain)};
    if (plan_mouse_only(plan))
        result->lines.push_back("Mouse only: the pack gives the mouse buttons' sound (the ff "
                                "clips) and no key's; copied into a keyboard set, they sound "
                                "with its keys");
    if (plan.pitch_variation != 0)
        result->lines.push_back(formatted("Pitch: varies by up to %d%% either way on each "
                                          "play, as the pack's random_pitch asks",
                                          plan.pitch_variation));
    return true;
}

// Whether the import makes a set that the listing offers: one named in a
// clip root, by --install or the window, or a directory written straight
// into one.
static bool makes_listed_set(const ImportRequest &request)
{
    const char *name = clip_set_name_in(request.target.c_str());
    return !request.root.empty() || (name && !strchr(name, '/'));
}

static bool import_into(const ImportRequest &request, const ImportHooks &hooks,
                        ImportResult *result, std::vector<std::string> *made, std::string *error)
{
    result->target = request.target;
    result->target_denied = false;
    result->mouse_only = false;
    if (!result->target.empty() && !target_ready(result->target, request.force, made, result, error))
        return false;
    Pack pack;
    if (!pack_open(&pack, request.pack, error))
        return false;
    std::string text;
    PackPlan plan;
    bool ok = pack_read(&pack, "config.json", "", CONFIG_SIZE_LIMIT, &text, error) &&
              config_read(text, pack_file_label(pack, "config.json"), &plan, error);
    tell(hooks.warning, plan.warnings);
    result->pack_name = plan.name;
    if (ok && plan_mouse_only(plan) && makes_listed_set(request)) {
        *error = pack_file_label(pack, "config.json") + ": " + MOUSE_ONLY_REASON;
        result->mouse_only = true;
        ok = false;
    }
    std::string free_base;
    if (ok && result->target.empty()) {
        std::string own = plan.name.empty() ? pack_base_name(request.pack) : plan.name;
        result->target = request.root + "/" + safe_set_name(own);
        if (request.next_free_name) {
            free_base = result->target;
            result->target = free_target(free_base);
        }
        ok = target_ready(result->target, request.force, made, result, error);
    }
    if (!ok) {
        pack_close(&pack);
        return false;
    }
    return cut_and_write(&pack, plan, request, free_base, hooks, result, error);
}

bool import_run(const ImportRequest &request, const ImportHooks &hooks, ImportResult *result,
                std::string *error)
{
    std::vector<std::string> made;
    if (import_into(request, hooks, result, &made, error))
        return true;
    // By now any staging directory inside these folders has been removed.
    parents_remove(made);
    return false;
}
