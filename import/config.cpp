/*
 * Turns the text of a pack's config.json into a PackPlan, or into one line of error. config_read
 * makes two passes: DuplicateFinder checks the raw text, then the parsed tree is read by format,
 * with numbered defines for 1 and 2 and named definitions for 3. Both readers fill the same array
 * of slots, one per code and state, held in a Reader that is passed along with the plan and the
 * error. collect_keys turns the filled slots into the plan's keys, so it must run last. An unknown
 * key is only a warning, while a define or definition of the wrong type ends the reading.
 */
#include "import/config.h"

#include "engine/clip_names.h"
#include "engine/layout.h"
#include "import/codes.h"
#include "import/pack.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

using json = nlohmann::json;

constexpr int JSON_DEPTH_LIMIT = 64;

// A first pass over the text that the parser's own result cannot give:
// keys given twice in one object (the parser keeps the last silently), and
// the path of every value, for messages.
struct DuplicateFinder {
    // One open object or array. The innermost is at the back of levels, and the vector is empty
    // while the parser is at the top value.
    struct Level {
        bool object;
        std::string path;
        std::set<std::string> keys;
        std::string key; // the key of the value that comes next
        size_t index;    // the index of the value that comes next
    };
    std::vector<Level> levels;
    std::string error;

    // The path of the value that comes next, built from the innermost level. In the top object,
    // whose own path is empty, the key "defines" gives "defines"; the third element of a list
    // "timing" in it gives "timing[2]".
    std::string child_path() const
    {
        if (levels.empty())
            return "";
        const Level &level = levels.back();
        if (!level.object)
            return level.path + "[" + std::to_string(level.index) + "]";
        std::string key = pack_excerpt(level.key);
        return level.path.empty() ? key : level.path + "." + key;
    }
    // Called once a value is complete. In an array it moves on to the next index; in an object the
    // next key() call sets the position instead. Returning true tells the parser to go on.
    bool value()
    {
        if (!levels.empty() && !levels.back().object)
            levels.back().index++;
        return true;
    }
    bool open(bool object)
    {
        // 64 levels may be open at once and the 65th is refused. config_read runs this pass first,
        // so the tree is built only from text within the limit.
        if (levels.size() >= JSON_DEPTH_LIMIT) {
            error = child_path() + ": nested more than " + std::to_string(JSON_DEPTH_LIMIT) +
                    " levels deep";
            return false;
        }
        // child_path() is evaluated before the push, while the parent is still at the back, so the
        // new level gets its own path.
        levels.push_back({object, child_path(), {}, "", 0});
        return true;
    }
    bool close()
    {
        // The closed container is itself a value of its parent. It must be popped before value()
        // runs, so that the parent's index moves and not its own.
        levels.pop_back();
        return value();
    }

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(json::number_integer_t) { return value(); }
    bool number_unsigned(json::number_unsigned_t) { return value(); }
    bool number_float(json::number_float_t, const json::string_t &) { return value(); }
    bool string(json::string_t &) { return value(); }
    bool binary(json::binary_t &) { return value(); }
    bool start_object(size_t) { return open(true); }
    bool end_object() { return close(); }
    bool start_array(size_t) { return open(false); }
    bool end_array() { return close(); }
    bool key(json::string_t &name)
    {
        Level &level = levels.back();
        // Set before the duplicate check, because child_path() in the error message reads it.
        level.key = name;
        if (level.keys.insert(name).second)
            return true;
        error = child_path() + ": defined twice";
        return false;
    }
    bool parse_error(size_t, const std::string &, const nlohmann::detail::exception &failure)
    {
        // "[json.exception.parse_error.101] parse error at line 3, column 7: ..."
        std::string what = failure.what();
        // Drops the library's bracketed tag and keeps the text after it; a message without such a
        // tag is used whole.
        size_t start = what.find("] ");
        error = start == std::string::npos ? what : what.substr(start + 2);
        return false;
    }
};

// What one key does on press or on release. A slot with priority 0 has been given nothing, and
// collect_keys passes over it as its sources are empty.
struct Slot {
    int priority; // 0 unset; 1 null; 2 a code of packs made on Windows; 3 the standard code
    bool silent;  // a null define: no sound for this key
    std::vector<ClipSource> sources;
    std::string field;
};

struct Reader {
    std::string file;
    PackPlan *plan;
    std::string *error;
    std::vector<Slot> slots; // index code + CODE_LIMIT for a press, code for a release
};

// Returns false so that callers can write "return fail(...)", which sets the error and stops the
// reading in one step. An empty field leaves only the file's name before the message.
static bool fail(Reader &reader, const std::string &field, const std::string &message)
{
    *reader.error = reader.file + ": " + (field.empty() ? "" : field + ": ") + message;
    return false;
}

static void warn(Reader &reader, const std::string &field, const std::string &message)
{
    reader.plan->warnings.push_back(reader.file + ": " + field + ": " + message);
}

// state is 1 for a press and 0 for a release. The code must lie in 0 to CODE_LIMIT - 1, so NO_CODE
// has to be filtered out before the call.
static Slot &slot_of(Reader &reader, int code, int state)
{
    return reader.slots[state ? code + CODE_LIMIT : code];
}

// A field's path for messages; a key is the pack's own text, of any length.
static std::string field_of(const std::string &parent, const std::string &key)
{
    return parent + "." + pack_excerpt(key);
}

// A string field that may be absent, null or empty: false only for a wrong
// type.
static bool optional_string(Reader &reader, const json &object, const char *key,
                            std::string *value)
{
    value->clear();
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    if (!it->is_string())
        return fail(reader, key, "expected a file name (a string)");
    *value = it->get<std::string>(); // empty: none, as in multi-file packs
    return true;
}

// True for a finite number. It also serves read_options, where the number is a gain and not a
// time.
static bool milliseconds(const json &value, double *ms)
{
    if (!value.is_number())
        return false;
    *ms = value.get<double>();
    return std::isfinite(*ms);
}

// "press/GENERIC_R{0-4}.mp3" stands for GENERIC_R0.mp3 to GENERIC_R4.mp3.
static bool expand_range(Reader &reader, const std::string &name, const std::string &field,
                         std::vector<ClipSource> *sources)
{
    // A search that starts at npos finds nothing, so without a "{" all three positions are npos
    // and the name is taken as it stands.
    size_t open = name.find('{');
    size_t dash = name.find('-', open);
    size_t close = name.find('}', open);
    // True when [from, to) holds one to six digits. The limit keeps std::stoi below from
    // overflowing, as 999999 is the largest value it can meet. to > from comes first because the
    // subtraction is unsigned. When no other character follows, the search gives npos, which also
    // passes as >= to.
    auto digits = [&](size_t from, size_t to) {
        return to > from && to - from <= 6 &&
               name.find_first_not_of("0123456789", from) >= to;
    };
    // Braces that hold no proper range are no error: "a{b}.mp3" is simply a file name. A missing
    // dash is npos, which is greater than close, so it ends here as well.
    if (open == std::string::npos || close == std::string::npos || dash > close ||
        !digits(open + 1, dash) || !digits(dash + 1, close)) {
        sources->push_back({name, field, field, true, 0, 0});
        return true;
    }
    int first = std::stoi(name.substr(open + 1, dash - open - 1));
    int last = std::stoi(name.substr(dash + 1, close - dash - 1));
    if (last < first)
        return fail(reader, field, "the range in \"" + pack_excerpt(name) + "\" runs backwards");
    // Both ends belong to the range: {0-4} gives 4 - 0 + 1 = 5 files.
    int count = last - first + 1;
    if (count > MAX_VARIANTS) {
        warn(reader, field,
             "\"" + pack_excerpt(name) + "\" names " + std::to_string(count) +
                 " files; the first " +
                 std::to_string(MAX_VARIANTS) + " are used (a key plays at most " +
                 std::to_string(MAX_VARIANTS) + " variants)");
        last = first + MAX_VARIANTS - 1;
    }
    for (int n = first; n <= last; n++)
        sources->push_back({name.substr(0, open) + std::to_string(n) + name.substr(close + 1),
                            field, field, true, 0, 0});
    return true;
}

// Ranges belong to format 2. In format 1 the braces are part of the file's name.
static bool file_sources(Reader &reader, const std::string &name, const std::string &field,
                         std::vector<ClipSource> *sources)
{
    if (reader.plan->format == 2)
        return expand_range(reader, name, field, sources);
    sources->push_back({name, field, field, true, 0, 0});
    return true;
}

// "30" or "30-up"; false for any other key.
static bool define_key(const std::string &key, long *number, int *state)
{
    std::string digits = key;
    *state = 1;
    // "30-up" becomes number 30 with state 0. A bare "-up" is too short to be cut and fails the
    // digit test below.
    if (digits.size() > 3 && digits.compare(digits.size() - 3, 3, "-up") == 0) {
        digits.resize(digits.size() - 3);
        *state = 0;
    }
    // Nine digits at most, so std::stol fits even a 32-bit long.
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *number = std::stol(digits);
    return true;
}

// Reads one define into its slot. With single set, the value is a stretch of the recording sprite;
// otherwise it names a file. A key that cannot be placed is skipped before its value is looked at,
// so a wrong value there does not reject the pack.
static bool read_define(Reader &reader, const std::string &key, const json &value, bool single,
                        const std::string &sprite)
{
    std::string field = field_of("defines", key);
    long number;
    int state;
    if (!define_key(key, &number, &state)) {
        warn(reader, field, "not a key code; left out");
        return true;
    }
    bool windows_made;
    int code = pack_code(number, &windows_made);
    if (code == NO_CODE) {
        warn(reader, field, "no key has this code; left out");
        return true;
    }
    // A key given under its standard code and the Windows-made one: the
    // standard code, the pack author's own, wins; but a null there only
    // says the recording was not made that way, and a sound beats it.
    Slot candidate = {value.is_null() ? 1 : windows_made ? 2 : 3, value.is_null(), {}, field};
    if (!value.is_null() && single) {
        double start, duration;
        if (!value.is_array() || value.size() != 2 || !milliseconds(value[0], &start) ||
            !milliseconds(value[1], &duration))
            return fail(reader, field, "expected [start, duration] in milliseconds, or null");
        // The pack gives a length, while ClipSource wants an end: [1200, 150] becomes 1200 to
        // 1350.
        candidate.sources.push_back({sprite, "sound", field, false, start, start + duration});
    } else if (!value.is_null()) {
        if (!value.is_string() || value.get<std::string>().empty())
            return fail(reader, field, "expected a file name (a string), or null");
        if (!file_sources(reader, value.get<std::string>(), field, &candidate.sources))
            return false;
    }
    Slot &slot = slot_of(reader, code, state);
    // Strictly greater, so the result does not depend on the order of the defines. Home as 60999
    // with a sound (2) loses to 3655 with a sound (3), but beats a null at 3655 (1).
    if (candidate.priority > slot.priority)
        slot = candidate;
    return true;
}

static bool read_numbered_pack(Reader &reader, const json &root)
{
    std::string type = "single";
    auto it = root.find("key_define_type");
    if (it != root.end() && !it->is_null()) {
        if (!it->is_string() || (*it != "single" && *it != "multi"))
            return fail(reader, "key_define_type", "expected \"single\" or \"multi\"");
        type = it->get<std::string>();
    }
    bool single = type == "single";
    std::string sound, soundup;
    if (!optional_string(reader, root, "sound", &sound) ||
        !optional_string(reader, root, "soundup", &soundup))
        return false;
    if (single && sound.empty())
        return fail(reader, "sound", "missing: a single-file pack names its recording here");
    // Dereferenced without a check because detect_format lets formats 1 and 2 through only when
    // "defines" exists.
    const json &defines = *root.find("defines");
    if (!defines.is_object())
        return fail(reader, "defines", "expected an object of key codes");
    for (auto define = defines.begin(); define != defines.end(); ++define)
        if (!read_define(reader, define.key(), define.value(), single, sound))
            return false;
    // In format 1 "sound" and "soundup" give no defaults, so the plan holds just what the defines
    // name.
    if (reader.plan->format != 2)
        return true;

    // The defaults of every key without a define of its own.
    std::vector<ClipSource> press, release;
    // In a single-file pack "sound" is the recording that the defines cut from, so it cannot also
    // be the default press. "soundup" is a file of its own and applies in both cases.
    if (!single && !sound.empty() && !file_sources(reader, sound, "sound", &press))
        return false;
    if (!soundup.empty() && !file_sources(reader, soundup, "soundup", &release))
        return false;
    // Runs after the defines, as it fills only slots still at priority 0. An explicit null has
    // priority 1 and therefore stays silent.
    for (const int *code = known_codes(); *code != NO_CODE; code++) {
        Slot &down = slot_of(reader, *code, 1), &up = slot_of(reader, *code, 0);
        if (!down.priority && !press.empty())
            down = {1, false, press, "sound"};
        // A null press also keeps the default release away, but a release that the pack defines
        // itself was stored earlier and remains.
        if (!up.priority && !release.empty() && !down.silent) // null: no sound at all
            up = {1, false, release, "soundup"};
    }
    return true;
}

static bool read_timing(Reader &reader, const json &pair, const std::string &field,
                        const std::string &file, const std::string &file_field,
                        std::vector<ClipSource> *sources)
{
    double start, end;
    if (!pair.is_array() || pair.size() != 2 || !milliseconds(pair[0], &start) ||
        !milliseconds(pair[1], &end))
        return fail(reader, field, "expected [start, end] in milliseconds");
    sources->push_back({file, file_field, field, false, start, end});
    return true;
}

// Reads one named key into its slots. The caller must have checked that the name gives a code,
// since the code is used as an index without a further test. With single set, each timing refers
// to audio_file; otherwise the definition has to name its own file.
static bool read_definition(Reader &reader, const std::string &name, const json &value,
                            bool single, const std::string &audio_file)
{
    std::string field = field_of("definitions", name);
    if (!value.is_object())
        return fail(reader, field, "expected an object with a \"timing\"");
    std::string file = audio_file, file_field = "audio_file";
    if (!single) {
        file_field = field_of(field, "audio_file");
        auto it = value.find("audio_file");
        if (it == value.end() || !it->is_string() || it->get<std::string>().empty())
            return fail(reader, field_of(field, "audio_file"), "expected a file name (a string)");
        file = it->get<std::string>();
    }
    auto timing = value.find("timing");
    if (timing == value.end() || !timing->is_array())
        return fail(reader, field_of(field, "timing"), "expected a list of [start, end] pairs");
    int mouse_rank;
    int code = named_code(name, &mouse_rank);
    std::vector<ClipSource> pairs;
    for (size_t i = 0; i < timing->size(); i++)
        if (!read_timing(reader, (*timing)[i],
                         field_of(field, "timing") + "[" + std::to_string(i) + "]", file,
                         file_field, &pairs))
            return false;
    // The extra pairs were still checked by read_timing above, so a malformed third pair rejects
    // the pack although it would not be used.
    if (pairs.size() > 2)
        warn(reader, field_of(field, "timing"),
             std::to_string(pairs.size()) + " pairs; the first is the press, the second the "
                                           "release, the others are left out");
    // The press takes pair 0 and the release pair 1. With one pair the release slot stays unset,
    // and with an empty list both do. No priority is compared, because in this format each code is
    // read once.
    for (int state = 1; state >= 0; state--) {
        size_t index = state ? 0 : 1;
        if (index < pairs.size())
            slot_of(reader, code, state) = {2, false, {pairs[index]}, pairs[index].field};
    }
    return true;
}

// The author's recommended volume and random pitch, both optional.
static bool read_options(Reader &reader, const json &root)
{
    auto options = root.find("options");
    if (options == root.end() || options->is_null())
        return true;
    if (!options->is_object())
        return fail(reader, "options", "expected an object");
    auto volume = options->find("recommended_volume");
    double gain;
    if (volume != options->end() && !volume->is_null()) {
        if (!milliseconds(*volume, &gain))
            return fail(reader, "options.recommended_volume", "expected a number");
        // Zero or a negative gain leaves the volume at the 1.0 set by config_read.
        if (gain > 0)
            reader.plan->volume = gain;
        else
            warn(reader, "options.recommended_volume", "not above 0; left out");
    }
    // Only a sound's pitch hangs on it, not whether the pack can be read.
    auto pitch = options->find("random_pitch");
    if (pitch != options->end() && !pitch->is_null() && !pitch->is_boolean())
        warn(reader, "options.random_pitch", "expected true or false; left out");
    else if (pitch != options->end() && pitch->is_boolean() && pitch->get<bool>())
        reader.plan->pitch_variation = RANDOM_PITCH_PERCENT;
    return true;
}

static bool read_named_pack(Reader &reader, const json &root)
{
    auto method = root.find("definition_method");
    if (method == root.end() || !method->is_string() ||
        (*method != "single" && *method != "multi"))
        return fail(reader, "definition_method", "expected \"single\" or \"multi\"");
    bool single = *method == "single";
    std::string audio_file;
    if (!optional_string(reader, root, "audio_file", &audio_file))
        return false;
    if (single && audio_file.empty())
        return fail(reader, "audio_file", "missing: a single-file pack names its recording here");
    if (!read_options(reader, root))
        return false;
    auto definitions = root.find("definitions");
    if (definitions == root.end() || !definitions->is_object())
        return fail(reader, "definitions", "expected an object of key names");
    // Every mouse button plays the one mouse code: the most preferred button
    // that the pack gives sounds for all of them.
    std::string mouse;
    // -1 means that no mouse button has been met; real ranks start at 0.
    int best_rank = -1;
    for (auto it = definitions->begin(); it != definitions->end(); ++it) {
        int rank;
        int code = named_code(it.key(), &rank);
        if (code == NO_CODE)
            warn(reader, field_of("definitions", it.key()), "no key has this name; left out");
        else if (code != MOUSE_CODE) {
            if (!read_definition(reader, it.key(), it.value(), single, audio_file))
                return false;
        } else if (best_rank < 0 || rank < best_rank) {
            // Only remembered here and read after the loop, when the best button is known. With
            // MouseRight (rank 1) and MouseLeft (rank 0) in one pack, MouseLeft is kept whichever
            // comes first.
            best_rank = rank;
            mouse = it.key();
        }
    }
    if (mouse.empty())
        return true;
    // The losing buttons get a warning, and their values are never checked.
    for (auto it = definitions->begin(); it != definitions->end(); ++it) {
        int rank;
        if (named_code(it.key(), &rank) == MOUSE_CODE && it.key() != mouse)
            warn(reader, field_of("definitions", it.key()),
                 "every mouse button plays one sound, " + mouse + "'s; left out");
    }
    // The const operator[] needs a key that exists, which holds because mouse was copied from this
    // same object.
    return read_definition(reader, mouse, (*definitions)[mouse], single, audio_file);
}

// The format by the fields that only it has.
static bool detect_format(Reader &reader, const json &root)
{
    // Tested before "defines", so a config with both "defines" and "definitions" is read as format
    // 3.
    if (root.contains("definitions") || root.contains("definition_method") ||
        root.contains("config_version")) {
        auto version = root.find("config_version");
        // The version may be a number or a string. It may also be absent, when another of the
        // fields above has already settled the format.
        if (version != root.end() && *version != "2" && *version != 2)
            return fail(reader, "config_version",
                        "unknown format version " + pack_excerpt(version->dump()));
        reader.plan->format = 3;
        return true;
    }
    if (!root.contains("defines"))
        return fail(reader, "", "unknown pack format: neither \"defines\" nor \"definitions\"");
    auto version = root.find("version");
    if (version == root.end() || version->is_null() || *version == 1 || *version == "1")
        reader.plan->format = 1;
    else if (*version == 2 || *version == "2")
        reader.plan->format = 2;
    else
        return fail(reader, "version", "unknown format version " + pack_excerpt(version->dump()));
    return true;
}

// Moves the slots into the plan in the order PackPlan promises: ascending codes, the press before
// the release. Silent and unset slots add nothing, so a key without sound has no entry.
static void collect_keys(Reader &reader)
{
    std::string outside;
    for (int code = 0; code < CODE_LIMIT; code++) {
        const Slot *first = nullptr; // of the key's first clip: its press, or its release
        int first_state = 0;
        for (int state = 1; state >= 0; state--) {
            Slot &slot = slot_of(reader, code, state);
            if (slot.silent || slot.sources.empty())
                continue;
            reader.plan->keys.push_back({code, state, slot.sources});
            if (!first) {
                first = &slot;
                first_state = state;
            }
        }
        // The defaults go to every code a pack can name: only keys that the
        // pack names itself are listed.
        if (first && code != MOUSE_CODE && !key_in_layout(code) && first->field != "sound" &&
            first->field != "soundup") {
            char name[CLIP_NAME_SIZE];
            clip_name_format(name, sizeof name, code, first_state, -1);
            outside += std::string(outside.empty() ? "" : ", ") + name + " (" + first->field +
                       ")";
        }
    }
    if (!outside.empty())
        reader.plan->warnings.push_back(reader.file +
                                        ": keys outside the keyboard layout, written all the "
                                        "same (they sound from the centre): " + outside);
}

bool config_read(const std::string &text, const std::string &file, PackPlan *plan,
                 std::string *error)
{
    *plan = PackPlan{0, "", 1.0, 0, {}, {}};
    // The vector value-initializes its slots, so each one starts at priority 0, not silent and
    // without sources.
    Reader reader = {file, plan, error, std::vector<Slot>(2 * CODE_LIMIT)};
    DuplicateFinder finder;
    // This must come before json::parse, which would keep the last of two equal keys without a
    // word.
    if (!json::sax_parse(text, &finder) || !finder.error.empty())
        return fail(reader, "", finder.error.empty() ? "cannot be parsed" : finder.error);
    // The false turns exceptions off, so a failure shows up as a discarded value.
    json root = json::parse(text, nullptr, false);
    if (root.is_discarded())
        return fail(reader, "", "cannot be parsed");
    if (!root.is_object())
        return fail(reader, "", "expected an object at the top");
    if (!detect_format(reader, root))
        return false;
    auto name = root.find("name");
    if (name != root.end() && name->is_string())
        plan->name = name->get<std::string>();
    // On failure the plan may already hold a name, a volume or warnings; its keys are still empty,
    // as collect_keys has not run.
    bool ok = plan->format == 3 ? read_named_pack(reader, root) : read_numbered_pack(reader, root);
    if (ok)
        collect_keys(reader);
    return ok;
}

bool plan_mouse_only(const PackPlan &plan)
{
    for (const KeyPlan &key : plan.keys)
        if (key.code != MOUSE_CODE)
            return false;
    // A plan without any keys is not mouse-only.
    return !plan.keys.empty();
}
