// clatterquill-import on packs that the tests make themselves: every format,
// folders and .zip files, checked sample by sample after the import; the
// code tables; every refusal; and the imported set played under Xvfb.
#include "engine/clip_names.h"
#include "engine/layout.h"
#include "frame/catalogue.h"
#include "frame/options.h"
#include "import/audio.h"
#include "import/config.h"
#include "import/codes.h"
#include "import/cut.h"
#include "import/install.h"
#include "import/run.h"
#include "import/pack.h"
#include "support/fixtures.h"
#include "support/private_root.h"
#include "support/session.h"
#include "support/wav_bytes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <set>
#include <sndfile.h>
#include <csignal>
#include <cstring>
#include <sched.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <thread>

// ---------------------------------------------------------------------------
// Fixture packs

// A sound file of a pack: its samples, interleaved.
struct PackFile {
    // Relative to the pack folder and free to hold a slash, as keys/space.wav does; write_pack
    // makes the folders in between. The configs name the file by this same string, apart from
    // WindowsNames, which differs in case and slash.
    std::string name;
    int rate, channels;
    // Sample c of frame f sits at index f * channels + c. mono_frames reads it back by that rule,
    // so the length must be a whole number of frames.
    std::vector<short> samples;
    int format = 0; // SF_FORMAT_*, 0 for 16-bit WAV
};

// An imported clip as it must come out: frames [first, last) of a pack
// file, averaged to mono.
struct ExpectedClip {
    // The two hex digits are the key's code, so 30 gives 1e. Then comes 1 for a press or 0 for a
    // release, and a variant number where one side of a key has several sounds. No extension here:
    // expect_clips appends .flac.
    std::string name; // "1e-1", "1e-1-0"
    int file;         // index into the pack's files
    // Counted in frames of the pack file at its own rate, not in milliseconds, since the importer
    // keeps the rate. For stereo a frame is one pair of samples.
    long first, last;
};

// A pack together with the answer it must give. write_pack turns config and files into a folder,
// the importer turns that into clips, and expect_clips holds the result against the last field.
// Tests that check their output in another way leave clips empty and must then not call
// expect_clips, which would demand a directory without clips.
struct FixturePack {
    const char *title;
    std::string config;
    std::vector<PackFile> files;
    std::vector<ExpectedClip> clips; // every file the import writes
};

// A tone whose pitch tells which key it belongs to, constant in level so
// that any stretch of it is recognisable.
static std::vector<short> key_tone(double hz, double seconds, int rate, int channels = 1)
{
    std::vector<short> samples;
    // The length is cut to whole frames: 0.05 s at 48000 Hz is 2400. In the sine, hz is a double,
    // so the product with i is divided without integer truncation.
    for (long i = 0; i < (long)(seconds * rate); i++)
        for (int c = 0; c < channels; c++)
            samples.push_back((short)(12000 * sin(2 * M_PI * hz * i / rate) + 300 * c));
    return samples;
}

// Several tones one after another: a sprite.
static std::vector<short> sprite(std::initializer_list<double> tones, double seconds_each,
                                 int rate, int channels = 1)
{
    // The tones follow each other without a gap, each starting again at phase zero. Tone n thus
    // begins at frame n times the length of one part, which is what the expected frame ranges are
    // worked out from: four tones of 0.2 s at 44100 Hz start at 0, 8820, 17640 and 26460.
    std::vector<short> all;
    for (double hz : tones) {
        std::vector<short> part = key_tone(hz, seconds_each, rate, channels);
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

static std::string import_binary()
{
    return CLATTERQUILL_IMPORT_BINARY;
}

// Adds to whatever the folder holds and clears nothing, so a test may write further files before
// or after it. A file's format of 0 goes through to write_sound unchanged.
static void write_pack(const std::string &dir, const FixturePack &pack)
{
    std::filesystem::create_directories(dir);
    write_text_file(dir + "/config.json", pack.config);
    for (const PackFile &file : pack.files) {
        std::filesystem::path path = dir + "/" + file.name;
        // A name such as keys/space.wav needs its folder first. For a name without a slash this
        // asks for the pack folder itself, which exists by now, and that is no error.
        std::filesystem::create_directories(path.parent_path());
        write_sound(dir + "/" + file.name, file.samples, file.channels, file.rate, file.format);
    }
}

// Zips the folder's files under prefix ("" or "name/").
static void zip_folder(const std::string &folder, const std::string &zip_path,
                       const std::string &prefix)
{
    int error = 0;
    // ZIP_TRUNCATE starts from an empty archive even if the path already holds one. The ASSERT
    // macros return from this function alone, so it has to return void, and a caller goes on after
    // a failure here.
    zip_t *archive = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr) << zip_path;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder)) {
        // Folders get no entries of their own; they exist in the archive just as parts of the file
        // names, such as My Pack/keys/space.wav.
        if (!entry.is_regular_file())
            continue;
        std::string name = prefix + std::filesystem::relative(entry.path(), folder).string();
        // libzip reads the file when the archive is closed, not here, so the folder has to stay in
        // place until zip_close has returned. After that a caller may delete it, as the refusal
        // tests do.
        zip_source_t *source = zip_source_file(archive, entry.path().c_str(), 0, -1);
        ASSERT_NE(source, nullptr);
        ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0) << name;
    }
    ASSERT_EQ(zip_close(archive), 0) << zip_path;
}

// One odd entry added to an archive: bytes under a name, optionally as a
// symbolic link.
static void zip_add(const std::string &zip_path, const std::string &name, const std::string &bytes,
                    bool link = false)
{
    int error = 0;
    // Without ZIP_TRUNCATE an existing archive is opened and added to, while a missing one is
    // made. The refusal tests rely on the first, the decoding bomb test on the second.
    zip_t *archive = zip_open(zip_path.c_str(), ZIP_CREATE, &error);
    ASSERT_NE(archive, nullptr) << zip_path;
    // The source does not copy the bytes, and its last argument of 1 makes libzip release them
    // with free. They must therefore come from malloc and outlive this block until zip_close. The
    // extra byte keeps the request above zero for empty content.
    char *copy = (char *)malloc(bytes.size() + 1);
    memcpy(copy, bytes.data(), bytes.size());
    zip_source_t *source = zip_source_buffer(archive, copy, bytes.size(), 1);
    // ZIP_FL_OVERWRITE replaces an entry of the same name instead of failing. The ZipBomb case
    // depends on it to swap pack/config.json for a much larger one.
    zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
    ASSERT_GE(index, 0) << name;
    // For entries marked as made on Unix, the upper 16 bits of the attributes hold the file mode.
    // S_IFLNK with 0777 is 0xa1ff, so the field becomes 0xa1ff0000, and the entry's bytes are then
    // the path that the link points to.
    if (link)
        zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX,
                                         (zip_uint32_t)(S_IFLNK | 0777) << 16);
    ASSERT_EQ(zip_close(archive), 0);
}

static std::set<std::string> files_in(const std::string &dir)
{
    // Names of the direct entries, folders and dot files among them, so a staging directory left
    // behind shows up. Passing an error_code makes a missing directory give an empty set instead
    // of an exception, which lets tests poll for directories that may come and go.
    std::set<std::string> names;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(dir, error))
        names.insert(entry.path().filename().string());
    return names;
}

// The frames of a file averaged to mono the way the importer rounds them.
static std::vector<short> mono_frames(const PackFile &file, long first, long last)
{
    std::vector<short> mono;
    for (long frame = first; frame < last; frame++) {
        double sum = 0;
        for (int c = 0; c < file.channels; c++)
            sum += file.samples[(size_t)(frame * file.channels + c)];
        // nearbyint rounds halves to the even number in the default rounding mode. Stereo samples
        // of -10 and 289 sum to 279, their mean is 139.5, and the result is 140. A mono file
        // passes through unchanged.
        mono.push_back((short)std::nearbyint(sum / file.channels));
    }
    return mono;
}

// The pack's own name as its config gives it, "" for none.
static std::string config_name(const std::string &config)
{
    // The false turns exceptions off: text that does not parse gives a discarded value, which is
    // no object, so it ends in the empty name like a config without one.
    nlohmann::json parsed = nlohmann::json::parse(config, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("name") || !parsed["name"].is_string())
        return "";
    return parsed["name"].get<std::string>();
}

// Checks the directory as a whole first and then each clip's content. It uses EXPECT throughout,
// so one wrong clip does not hide the others.
static void expect_clips(const std::string &dir, const FixturePack &pack)
{
    std::set<std::string> expected;
    for (const ExpectedClip &clip : pack.clips)
        expected.insert(clip.name + ".flac");
    std::string name = config_name(pack.config);
    // A named pack brings one more file, the about file, and an unnamed one must not have it. Both
    // follow from the set built here, because the listing is compared for equality.
    if (!name.empty()) {
        expected.insert(CLIP_SET_ABOUT_FILE); // the set keeps the pack's name
        EXPECT_EQ(read_file(dir + "/" + CLIP_SET_ABOUT_FILE), about_text(name, "")) << pack.title;
    }
    // Equality catches surplus files as well as missing ones. That is how fixtures show that null
    // keys, empty timings and left-out slices produce no clip at all.
    EXPECT_EQ(files_in(dir), expected) << pack.title;
    for (const ExpectedClip &clip : pack.clips) {
        const PackFile &file = pack.files[(size_t)clip.file];
        SoundFile got = read_sound(dir + "/" + clip.name + ".flac");
        EXPECT_EQ(got.rate, file.rate) << clip.name;
        EXPECT_EQ(got.channels, 1) << clip.name;
        EXPECT_EQ(got.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16) << clip.name;
        // Comparing inside EXPECT_TRUE keeps a failure readable: it prints the expected frame
        // range and the length found instead of two vectors with thousands of samples.
        EXPECT_TRUE(got.samples == mono_frames(file, clip.first, clip.last))
            << pack.title << ": " << clip.name << " is not frames " << clip.first << " to "
            << clip.last << " (" << got.samples.size() << " frames)";
    }
}

// At the pack's own levels, so that every sample can be compared with the
// pack's; ImportLevels tests the levels that match the built-in sets'.
static ProgramResult run_import(const std::vector<std::string> &args)
{
    // The C locale keeps the system's error texts, such as No such file or directory, in the
    // wording the tests compare with. Options given in args land after --keep-levels and before
    // the operands, in the order passed.
    std::vector<std::string> argv = {import_binary(), "--keep-levels"};
    argv.insert(argv.end(), args.begin(), args.end());
    return program_run(argv, {"LC_ALL=C"});
}

// Warnings apart, the lines of standard error.
static std::vector<std::string> error_lines(const std::string &err)
{
    // Also serves as a plain line splitter for strace logs. Each piece between newlines counts, an
    // empty one too, so a blank line in the output would upset the tests that ask for exactly one
    // line.
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        std::string line = err.substr(at, end - at);
        if (line.find(": warning: ") == std::string::npos)
            lines.push_back(line);
        // A last line without a newline ends with find giving npos: substr then takes the rest,
        // and moving to the end of the text stops the loop.
        at = end == std::string::npos ? err.size() : end + 1;
    }
    return lines;
}

// Writes the pack into dir/pack, imports it into dir/clips and checks every
// clip written; gives the run, for its messages.
static ProgramResult import_and_check(const std::string &dir, const FixturePack &pack)
{
    write_pack(dir + "/pack", pack);
    ProgramResult result = run_import({dir + "/pack", dir + "/clips"});
    EXPECT_EQ(result.status, 0) << result.err;
    expect_clips(dir + "/clips", pack);
    return result;
}

static void expect_warnings(const std::string &err, std::initializer_list<const char *> warnings)
{
    // Looks for each text on its own. The order of the warnings does not matter, and further
    // warnings that are not listed pass unnoticed.
    for (const char *warning : warnings)
        EXPECT_NE(err.find(warning), std::string::npos) << warning << "\n" << err;
}

// A pack of one key, a slice of s.wav.
static const std::string single_a = R"({"key_define_type": "single", "sound": "s.wav",
                                        "defines": {"30": [0, 10]}})";

// ---------------------------------------------------------------------------
// The packs of every format

constexpr int R44 = 44100;
constexpr int R48 = 48000;

// 0.2 s a key at 44.1 kHz: key n starts at frame 8820 n.
static std::vector<PackFile> sprite_44k_mono()
{
    return {{"sound.ogg.wav", R44, 1, sprite({500, 700, 900, 1100}, 0.2, R44)}};
}

// Built afresh on each call, so a test may change its copy. The expected ranges are start and end
// times multiplied by the rate, each rounded by itself. In Format2Single, [200, 60.3] runs from
// 200 to 260.3 ms, which at 48 kHz is 9600 to 12494.4, so the clip is frames 9600 to 12494.
static std::vector<FixturePack> fixture_packs()
{
    // Some entries are there for what must not happen. Format1Multi names a sound file that does
    // not exist, yet has to import because each of its keys names its own file. The empty timing
    // of ArrowUp in NamedSingle must give neither a clip nor a failure.
    std::vector<FixturePack> packs;
    // Format 1, a sprite: [start, duration]; 5 ms is 220.5 frames at 44.1
    // kHz and rounds up; null and absent keys give nothing. Some packs
    // without a version have releases too.
    packs.push_back({"Format1Single",
                     R"({"id": "f1", "name": "One", "key_define_type": "single",
                         "includes_numpad": false, "sound": "sound.ogg.wav",
                         "defines": {"30": [5, 100], "31": [200, 150.5], "32": null,
                                     "30-up": [400, 200], "1": [600.01, 10]}})",
                     sprite_44k_mono(),
                     {{"1e-1", 0, 221, 4631},      // 5 ms, 105 ms = 4630.5
                      {"1f-1", 0, 8820, 15457},    // 350.5 ms = 15457.05
                      {"1e-0", 0, 17640, 26460},
                      {"01-1", 0, 26460, 26901}}}); // 600.01 ms = 26460.44, 610.01 = 26901.44
    // Format 1, one file a key, whole.
    packs.push_back({"Format1Multi",
                     R"({"key_define_type": "multi", "sound": "not-there.wav",
                         "defines": {"16": "q.wav", "57": "keys/space.wav", "58": null}})",
                     {{"q.wav", R48, 1, key_tone(800, 0.05, R48)},
                      {"keys/space.wav", 22050, 2, key_tone(300, 0.08, 22050, 2)}},
                     {{"10-1", 0, 0, 2400}, {"39-1", 1, 0, 1764}}});
    // Made on Windows: backslashes, and names in another case than the files.
    packs.push_back({"WindowsNames",
                     R"({"key_define_type": "multi", "defines": {"16": "Keys\\Q.WAV"}})",
                     {{"keys/q.wav", R48, 1, key_tone(800, 0.05, R48)}},
                     {{"10-1", 0, 0, 2400}}});
    // Format 2, a stereo sprite at 48 kHz with release slices.
    packs.push_back({"Format2Single",
                     R"({"version": 2, "key_define_type": "single", "sound": "s.wav",
                         "defines": {"28": [0, 100], "28-up": [100, 50],
                                     "3612": [200, 60.3], "3612-up": [300, 20]}})",
                     {{"s.wav", R48, 2, sprite({600, 1200}, 0.2, R48, 2)}},
                     {{"1c-1", 0, 0, 4800}, {"1c-0", 0, 4800, 7200},
                      {"60-1", 0, 9600, 12494}, {"60-0", 0, 14400, 15360}}});
    // MechvibesDX, a sprite cut by [start, end] pairs: press, then release.
    packs.push_back({"NamedSingle",
                     R"({"id": "dx", "name": "DX", "author": "t", "audio_file": "sound.ogg.wav",
                         "config_version": "2", "definition_method": "single",
                         "options": {"recommended_volume": 1.0, "random_pitch": false},
                         "definitions": {
                           "KeyA": {"timing": [[0.0, 100.0], [100.0, 150.25]]},
                           "ShiftRight": {"timing": [[200.5, 300.0]]},
                           "NumpadEnter": {"timing": [[400, 450], [450, 500]]},
                           "ArrowUp": {"timing": []}}})",
                     sprite_44k_mono(),
                     {{"1e-1", 0, 0, 4410}, {"1e-0", 0, 4410, 6626},
                      {"36-1", 0, 8842, 13230}, {"60-1", 0, 17640, 19845},
                      {"60-0", 0, 19845, 22050}}});
    // MechvibesDX, one file a definition.
    packs.push_back({"NamedMulti",
                     R"({"audio_file": "", "config_version": "2", "definition_method": "multi",
                         "definitions": {
                           "Space": {"audio_file": "space.wav", "timing": [[10, 60], [60, 90]]},
                           "F13": {"audio_file": "f.wav", "timing": [[0, 20]]}}})",
                     {{"space.wav", R48, 1, key_tone(250, 0.1, R48)},
                      {"f.wav", R48, 1, key_tone(900, 0.05, R48)}},
                     {{"39-1", 0, 480, 2880}, {"39-0", 0, 2880, 4320}, {"b7-1", 1, 0, 960}}});
    // A mouse pack: every button plays the one mouse code, MouseLeft's.
    packs.push_back({"Mouse",
                     R"({"audio_file": "m.wav", "config_version": "2",
                         "definition_method": "single",
                         "definitions": {
                           "MouseRight": {"timing": [[0, 40], [40, 80]]},
                           "MouseLeft": {"timing": [[100, 140], [140, 180]]},
                           "MouseWheelUp": {"timing": [[200, 220]]}}})",
                     {{"m.wav", R48, 1, sprite({1000, 2000}, 0.15, R48)}},
                     {{"ff-1", 0, 4800, 6720}, {"ff-0", 0, 6720, 8640}}});
    return packs;
}

// Gives a copy. An unknown title marks the test as failed and gives an empty pack, but the caller
// keeps running, so the failures that follow are a result of the wrong title.
static FixturePack fixture_pack(const std::string &title)
{
    for (const FixturePack &pack : fixture_packs())
        if (pack.title == title)
            return pack;
    ADD_FAILURE() << "no fixture " << title;
    return {};
}

// The parameter is the packaging: 0 for the folder, 1 for a .zip with the files under a folder of
// its own, 2 for a .zip with config.json at the top. packaging_name uses the same number as an
// index.
class ImportFormats : public testing::TestWithParam<int> {};

// Each pack as a folder, as a .zip of its folder and as a .zip with
// config.json at the top.
TEST_P(ImportFormats, SlicesComeOutSampleExact)
{
    for (const FixturePack &pack : fixture_packs()) {
        SCOPED_TRACE(pack.title);
        std::string dir = make_temp_dir("cq-import");
        write_pack(dir + "/pack", pack);
        std::string source = dir + "/pack";
        // The assignment inside the call sets source and passes it on in one go, so the importer
        // below is given the archive. With parameter 0 neither branch runs and source stays the
        // folder.
        if (GetParam() == 1)
            zip_folder(dir + "/pack", source = dir + "/pack.zip", "My Pack/");
        if (GetParam() == 2)
            zip_folder(dir + "/pack", source = dir + "/pack.zip", "");
        ProgramResult result = run_import({source, dir + "/clips"});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find("Imported"), std::string::npos) << result.out;
        expect_clips(dir + "/clips", pack);
        // With a folder the directory holds pack and clips, with an archive pack.zip as well. A
        // staging directory left beside the target would raise the count.
        EXPECT_EQ(files_in(dir).size(), GetParam() ? 3u : 2u) << "no staging left behind";
    }
}

static std::string packaging_name(const testing::TestParamInfo<int> &info)
{
    const char *names[] = {"Folder", "ZipOfFolder", "ZipFlat"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Import, ImportFormats, testing::Values(0, 1, 2), packaging_name);

// Where a pack keeps config.json, as a folder and as a .zip of that folder:
// at its top, or in the one top-level folder that has one (a pack unzipped
// into a folder of its own name). The top wins; __MACOSX holds no pack.
struct Layout {
    const char *name;
    // Folders holding a config.json and its s.wav, "" for the top. The
    // first is the pack meant; the others name a file that is not there.
    std::vector<std::string> configs;
    // Written with a line of plain text, whatever their extension; the s.wav of NoConfig is no
    // sound at all. They must not be taken for a pack.
    std::vector<std::string> others; // more files, of no pack
    std::string message;             // in the one error line; "" when imported
    // When set, the first config is missing_a too, so the importer reaches the right folder and
    // then fails on its file. The message shows which folder it looked in.
    bool meant_broken = false;       // the first also names a missing file
};

// GoogleTest finds this overload by argument lookup and shows the name in its messages. Without it
// a parameter would be printed as raw bytes.
static void PrintTo(const Layout &layout, std::ostream *out)
{
    *out << layout.name;
}

// Importing this config fails because its file is never written. A layout that imports cleanly
// beside it therefore proves that the importer picked the other one.
static const std::string missing_a =
    R"({"key_define_type": "multi", "defines": {"30": "missing.wav"}})";

static std::vector<Layout> layouts()
{
    // In MacFolderIsNoPack the folder __MACOSX has a config.json as well. The import has to
    // succeed, so that folder is neither read nor counted as a second pack, while One and Two with
    // the same structure are refused as several packs.
    return {
        {"AtTheTop", {""}, {"docs/readme.txt"}, ""},
        {"InItsFolder", {"Pack"}, {"readme.txt"}, ""},
        {"TopWins", {"", "Pack"}, {}, ""},
        {"MacFolderIsNoPack", {"Pack", "__MACOSX"}, {}, ""},
        {"FilesAreNamedInTheirFolder", {"Pack"}, {}, "Pack/missing.wav: defines.30: ", true},
        {"SeveralPacks", {"One", "Two"}, {}, ": holds several packs (config.json in several folders)"},
        {"NoConfig", {}, {"s.wav"}, ": no config.json at the top or in a top-level folder"},
        {"TooDeep", {"Pack/Pack"}, {}, ": no config.json at the top or in a top-level folder"},
    };
}

class ImportLayouts : public testing::TestWithParam<Layout> {};

TEST_P(ImportLayouts, ConfigAtTheTopOrInItsOneFolder)
{
    const Layout &c = GetParam();
    for (bool zipped : {false, true}) {
        SCOPED_TRACE(zipped ? "zip" : "folder");
        std::string dir = make_temp_dir("cq-import");
        for (size_t i = 0; i < c.configs.size(); i++) {
            // An empty entry gives dir/pack/ itself, which is the top of the pack.
            // create_directories accepts a folder that exists already, so the top and a subfolder
            // can be made in either order.
            std::string folder = dir + "/pack/" + c.configs[i];
            std::filesystem::create_directories(folder);
            write_text_file(folder + "/config.json",
                            i == 0 && !c.meant_broken ? single_a : missing_a);
            // The sound is there beside each config, even beside those that do not use it. Its 0.1
            // s is ten times the slice that single_a asks for, so the audio cannot be what makes a
            // layout fail.
            write_sound(folder + "/s.wav", key_tone(440, 0.1, R48), 1, R48);
        }
        for (const std::string &other : c.others) {
            std::filesystem::create_directories(std::filesystem::path(dir + "/pack/" + other)
                                                    .parent_path());
            write_text_file(dir + "/pack/" + other, "not a pack");
        }
        std::string pack = "pack";
        if (zipped) {
            zip_folder(dir + "/pack", dir + "/pack.zip", "");
            pack = "pack.zip";
        }
        // The pack is passed as a relative name so that the start of the message can be compared
        // literally. The working directory belongs to the whole test process, so it is set back
        // right after the run, before a check can leave the test.
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ProgramResult result = run_import({pack, "clips"});
        ASSERT_EQ(chdir("/"), 0);
        if (c.message.empty()) {
            EXPECT_EQ(result.status, 0) << result.err;
            // single_a gives no pack name, so no about file is expected, and the one key it
            // defines makes the one clip.
            EXPECT_EQ(files_in(dir + "/clips"), std::set<std::string>{"1e-1.flac"});
            continue;
        }
        EXPECT_EQ(result.status, 1);
        std::vector<std::string> lines = error_lines(result.err);
        ASSERT_EQ(lines.size(), 1u) << result.err;
        // rfind with position 0 can match at the start and nowhere else, which makes this a test
        // for a prefix. pack.zip is covered too, since pack holds the name that was passed.
        EXPECT_EQ(lines[0].rfind("clatterquill-import: " + pack, 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
        EXPECT_FALSE(std::filesystem::exists(dir + "/clips"));
    }
}

INSTANTIATE_TEST_SUITE_P(Import, ImportLayouts, testing::ValuesIn(layouts()),
                         case_name<Layout>);

// Packs hold Ogg Vorbis, MP3, WAV and FLAC: each decodes to a clip of its
// length and pitch (lossy codecs pad and smear, so not sample for sample).
TEST(ImportAudio, EveryAudioFormatOfPacks)
{
    struct Case {
        const char *file;
        int format, channels, rate;
        double hz;
    };
    // The order matters: entry n belongs to key 30 + n, both in the config below and in the loop
    // that counts code up from 30 to read the clips back.
    const Case cases[] = {
        {"a.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, R44, 500},
        {"b.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, R44, 700},
        {"c.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, R48, 900},
        {"d.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 22050, 1100},
    };
    std::string dir = make_temp_dir("cq-import");
    FixturePack pack = {"Codecs",
                        R"({"key_define_type": "multi",
                            "defines": {"30": "a.ogg", "31": "b.mp3", "32": "c.flac",
                                        "33": "d.wav"}})",
                        {}, {}};
    for (const Case &c : cases)
        pack.files.push_back({c.file, c.rate, c.channels, key_tone(c.hz, 0.3, c.rate, c.channels),
                              c.format});
    write_pack(dir + "/pack", pack);
    ProgramResult result = run_import({dir + "/pack", dir + "/clips"});
    ASSERT_EQ(result.status, 0) << result.err;
    int code = 30;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        char name[16];
        snprintf(name, sizeof name, "/%02x-1.flac", code++);
        SoundFile got = read_sound(dir + "/clips" + name);
        EXPECT_EQ(got.channels, 1);
        EXPECT_EQ(got.rate, c.rate);
        // MP3 works in blocks of 1152 samples, about 26 ms at 44.1 kHz, so the 0.06 s allowed here
        // leaves room for two of them as padding. The same margin serves the lossless files.
        EXPECT_NEAR((double)got.samples.size() / c.rate, 0.3, 0.06);
        // zero_crossing_hz works on float audio, so the 16-bit samples are scaled to full scale at
        // 1. A pitch within 5 percent, 25 Hz for the 500 Hz tone, tells the four files apart, as
        // their tones lie 200 Hz from each other.
        RenderedAudio audio = {1, got.rate, {}};
        for (short sample : got.samples)
            audio.samples.push_back(sample / 32768.0f);
        EXPECT_NEAR(zero_crossing_hz(audio, 0, 0, audio.frames()), c.hz, c.hz * 0.05);
    }
}

// Format 2's defaults: "sound" (a range of variants) for every key without
// a press of its own, "soundup" for every key without a release.
TEST(ImportDefaults, EveryKeyOfTheLayoutGetsTheDefaults)
{
    std::string dir = make_temp_dir("cq-import");
    FixturePack pack = {"Defaults",
                        R"({"key_define_type": "multi", "sound": "press/GENERIC_R{0-4}.wav",
                            "soundup": "release/GENERIC.wav", "version": 2,
                            "defines": {"14": "BACKSPACE.wav", "14-up": "release/BACKSPACE.wav",
                                        "57": "SPACE.wav", "58": null}})",
                        {}, {}};
    // The order of these files sets the numbers used below: 0 to 4 are the press variants, 5 is
    // the common release, 6 and 7 are the press and release of Backspace, and 8 is the press of
    // Space.
    for (int n = 0; n < 5; n++)
        pack.files.push_back({"press/GENERIC_R" + std::to_string(n) + ".wav", R48, 1,
                              key_tone(400 + 100 * n, 0.03, R48)});
    pack.files.push_back({"release/GENERIC.wav", R48, 1, key_tone(2000, 0.02, R48)});
    pack.files.push_back({"BACKSPACE.wav", R48, 1, key_tone(300, 0.04, R48)});
    pack.files.push_back({"release/BACKSPACE.wav", R48, 1, key_tone(3000, 0.02, R48)});
    pack.files.push_back({"SPACE.wav", R48, 1, key_tone(200, 0.05, R48)});
    write_pack(dir + "/pack", pack);
    ProgramResult result = run_import({dir + "/pack", dir + "/clips"});
    ASSERT_EQ(result.status, 0) << result.err;

    // The pack's files are mono, so the clip can be compared with the source samples directly,
    // without mono_frames.
    auto same = [&](const std::string &clip, int file) {
        SoundFile got = read_sound(dir + "/clips/" + clip + ".flac");
        return got.samples == pack.files[(size_t)file].samples;
    };
    int keys = 0;
    for (int code = 0; code < CODE_LIMIT; code++) {
        // Codes 14, 57 and 58 have entries of their own in the config and are checked one by one
        // after the loop. Codes outside the layout are passed over, as the defaults reach just the
        // keys that are in it.
        if (!key_in_layout(code) || code == 14 || code == 57 || code == 58)
            continue;
        keys++;
        char key[8];
        snprintf(key, sizeof key, "%02x", code);
        for (int n = 0; n < 5; n++)
            EXPECT_TRUE(same(key + std::string("-1-") + std::to_string(n), n)) << key;
        EXPECT_TRUE(same(key + std::string("-0"), 5)) << key;
    }
    // Keeps the loop honest: had key_in_layout refused too many codes, the checks inside would
    // have been skipped without a failure. The layout has 101 keys, of which three are treated
    // apart.
    EXPECT_EQ(keys, 101 - 3);
    EXPECT_TRUE(same("0e-1", 6));
    EXPECT_TRUE(same("0e-0", 7));
    EXPECT_TRUE(same("39-1", 8));
    EXPECT_TRUE(same("39-0", 5)) << "a key with a press of its own still takes soundup";
    std::set<std::string> files = files_in(dir + "/clips");
    // 3a is 58. The null has to hold back both defaults, the press in its plain and its numbered
    // form as well as the release.
    EXPECT_EQ(files.count("3a-1.flac") + files.count("3a-1-0.flac") + files.count("3a-0.flac"), 0u)
        << "null stands for no sound";
    // The press that Backspace names replaces the whole range of default variants. A numbered file
    // left beside 0e-1 would be a default that slipped in.
    EXPECT_EQ(files.count("0e-1-0.flac"), 0u);
}

TEST(ImportVariants, ARangeBeyondEightKeepsTheFirstEight)
{
    std::string dir = make_temp_dir("cq-import");
    FixturePack pack = {"Range",
                        R"({"key_define_type": "multi", "version": 2,
                            "defines": {"30": "a{0-11}.wav", "31": "b{1-2}.wav"}})",
                        {}, {}};
    // Files 0 to 11 of the pack are the a range, and 12 and 13 the b range. Each lasts 0.02 s,
    // which is the 960 frames that the expected clips give.
    for (int n = 0; n < 12; n++)
        pack.files.push_back({"a" + std::to_string(n) + ".wav", R48, 1,
                              key_tone(300 + 50 * n, 0.02, R48)});
    for (int n = 1; n <= 2; n++)
        pack.files.push_back({"b" + std::to_string(n) + ".wav", R48, 1,
                              key_tone(900 + 50 * n, 0.02, R48)});
    for (int n = 0; n < 8; n++)
        pack.clips.push_back({"1e-1-" + std::to_string(n), n, 0, 960});
    // Variants are numbered by their place in the range, not by the number in the file name:
    // b1.wav becomes 1f-1-0 and b2.wav becomes 1f-1-1.
    pack.clips.push_back({"1f-1-0", 12, 0, 960});
    pack.clips.push_back({"1f-1-1", 13, 0, 960});
    ProgramResult result = import_and_check(dir, pack);
    expect_warnings(result.err,
                    {"defines.30: \"a{0-11}.wav\" names 12 files; the first 8 are used"});
}

// Slices that hold nothing are left out with a warning that names the key;
// one that runs past the end is cut there.
TEST(ImportSlices, NothingToPlayIsLeftOutWithAWarning)
{
    std::string dir = make_temp_dir("cq-import");
    // The two slices that survive show the rounding and the cut. Key 6 runs from 990 to 1040 ms
    // and stops at the end of the audio, frame 48000. Key 8 runs from 0.48 to 0.96 of a frame,
    // which rounds to 0 and 1 and leaves one frame. Key 7 runs from 0.048 to 0.096, rounds to 0 at
    // both ends and holds nothing.
    FixturePack pack = {"Edges",
                        R"({"key_define_type": "single", "sound": "s.wav",
                            "defines": {"2": [-5, 10], "3": [100, 0], "4": [100, -20],
                                        "5": [2000, 10], "6": [990, 50], "7": [0.001, 0.001],
                                        "8": [0.01, 0.01]}})",
                        {{"s.wav", R48, 1, key_tone(440, 1.0, R48)}},
                        {{"06-1", 0, 47520, 48000}, {"08-1", 0, 0, 1}}};
    ProgramResult result = import_and_check(dir, pack);
    // The config gives start and duration, the messages start and end. So [-5, 10] is reported as
    // -5 to 5 ms, and [100, -20] as 100 to 80 ms.
    expect_warnings(result.err,
                    {"defines.2: -5 to 5 ms lies outside the audio; 02-1 left out",
                     "defines.3: 100 to 100 ms is empty or negative; 03-1 left out",
                     "defines.4: 100 to 80 ms is empty or negative; 04-1 left out",
                     "defines.5: 2000 to 2010 ms starts beyond the audio's end (1000.0 ms); "
                     "05-1 left out",
                     "defines.7: 0.001 to 0.002 ms holds no whole sample; 07-1 left out"});
}

// The pack's levels are kept; a recommended volume applies; what would clip
// lowers the whole pack together.
TEST(ImportLevels, KeptScaledOrLoweredTogether)
{
    struct Case {
        const char *title;
        std::vector<float> samples; // of the sprite, full scale at 1
        const char *volume;         // as config.json gives it
        double gain;                // expected of every sample; 0: refused
        const char *levels;         // what the output says, or the error
    };
    const Case cases[] = {
        {"FullScaleStays", {-1.0f, 32767 / 32768.0f, 0.25f, -0.5f}, "1", 1.0, "as recorded\n"},
        {"Volume", {0.5f, -0.25f, 0.125f, 0.75f}, "0.5", 0.5, "recommended volume 0.5"},
        {"TooLoud", {2.0f, -1.0f, 0.5f, 1.0f}, "1", 32767 / 65536.0, "lowered by 6.0 dB"},
        {"LoudVolume", {0.5f, -0.25f, 0.0f, 0.1f}, "4", 32767 / 16384.0,
         "raised by 6.0 dB together, short of the pack's recommended volume 4 so"},
        {"HugeVolume", {0.5f, -0.25f, 0.0f, 0.1f}, "1e308", 32767 / 16384.0,
         "raised by 6.0 dB together, short of the pack's recommended volume 1e+308 so"},
        {"FullScaleAndMore", {-1.0f, 32767 / 32768.0f, 0.25f, -0.5f}, "2", 1.0,
         "as recorded, short of the pack's recommended volume 2 so that nothing clips"},
        {"SilencingVolume", {0.5f, -0.25f, 0.0f, 0.1f}, "1e-300", 0,
         "config.json: options.recommended_volume: 1e-300 leaves every clip silent with "
         "--keep-levels"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        std::string dir = make_temp_dir("cq-import");
        std::filesystem::create_directories(dir + "/pack");
        SF_INFO info = {};
        info.channels = 1;
        info.samplerate = 1000;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE *file = sf_open((dir + "/pack/s.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        sf_command(file, SFC_SET_CLIPPING, nullptr, SF_FALSE);
        sf_writef_float(file, c.samples.data(), (sf_count_t)c.samples.size());
        sf_close(file);
        write_text_file(dir + "/pack/config.json",
                        R"({"audio_file": "s.wav", "config_version": "2",
                            "definition_method": "single", "options": {"recommended_volume": )" +
                            std::string(c.volume) +
                            R"(}, "definitions": {"KeyA": {"timing": [[0, 2], [2, 4]]}}})");
        ProgramResult result = run_import({dir + "/pack", dir + "/clips"});
        if (c.gain == 0) {
            EXPECT_EQ(result.status, 1);
            EXPECT_NE(result.err.find(c.levels), std::string::npos) << result.err;
            EXPECT_FALSE(std::filesystem::exists(dir + "/clips"));
            continue;
        }
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find(c.levels), std::string::npos) << result.out;
        EXPECT_NE(result.out.find(": 1 key, 1 press and 1 release clips into"), std::string::npos)
            << result.out;
        std::vector<short> got = read_sound(dir + "/clips/1e-1.flac").samples;
        std::vector<short> release = read_sound(dir + "/clips/1e-0.flac").samples;
        got.insert(got.end(), release.begin(), release.end());
        ASSERT_EQ(got.size(), 4u);
        for (size_t i = 0; i < 4; i++)
            EXPECT_EQ(got[i], (short)std::nearbyint(c.samples[i] * c.gain * 32768)) << i;
    }
}

// A MechvibesDX pack's random_pitch becomes the set's pitch variation, in
// its about file, with the levels either way; false, absent or not a
// boolean gives none (the last with a warning). The engine reads it back.
TEST(ImportPitch, RandomPitchIsKeptAsTheSetsVariation)
{
    struct Case {
        const char *title;
        const char *options; // of config.json
        // Whether --keep-levels is passed. The pitch has to survive on both paths, with the pack's
        // own levels and with the matched ones.
        bool keep_levels;
        const char *about;   // "" for no about file
        const char *warning; // or null
    };
    const Case cases[] = {
        {"True", R"("random_pitch": true)", true, "[Clip set]\nName=P\nPitchVariation=4\n", nullptr},
        {"TrueMatched", R"("random_pitch": true)", false, "[Clip set]\nName=P\nPitchVariation=4\n",
         nullptr},
        {"TrueWithVolume", R"("recommended_volume": 0.5, "random_pitch": true)", true,
         "[Clip set]\nName=P\nPitchVariation=4\n", nullptr},
        {"False", R"("random_pitch": false)", true, "[Clip set]\nName=P\n", nullptr},
        {"Absent", R"("recommended_volume": 1.0)", false, "[Clip set]\nName=P\n", nullptr},
        {"Null", R"("random_pitch": null)", true, "[Clip set]\nName=P\n", nullptr},
        {"NotABoolean", R"("random_pitch": "yes")", true, "[Clip set]\nName=P\n",
         "options.random_pitch: expected true or false; left out"},
        {"Number", R"("random_pitch": 1)", true, "[Clip set]\nName=P\n",
         "options.random_pitch: expected true or false; left out"},
    };
    const char *pitch_line = "Pitch: varies by up to 4% either way on each play";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        std::string dir = make_temp_dir("cq-import");
        // The pack is named P, so an about file is expected in each of these cases, and the pitch
        // shows as one line more or less in it. The clips are not compared here, which is why the
        // expected list is empty.
        write_pack(dir + "/pack", {c.title,
                                   std::string(R"({"name": "P", "audio_file": "s.wav",
                                       "config_version": "2", "definition_method": "single",
                                       "options": {)") + c.options + R"(},
                                       "definitions": {"KeyA": {"timing": [[0, 50]]}}})",
                                   {{"s.wav", R48, 1, key_tone(800, 0.1, R48)}},
                                   {}});
        std::vector<std::string> args = {import_binary(), dir + "/pack", dir + "/clips"};
        // The option goes in behind the program's path, which has to remain the first argument.
        // run_import cannot be used because it passes --keep-levels each time.
        if (c.keep_levels)
            args.insert(args.begin() + 1, "--keep-levels");
        ProgramResult result = program_run(args, {"LC_ALL=C"});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(read_file(dir + "/clips/" + CLIP_SET_ABOUT_FILE), c.about);
        bool pitched = std::string(c.about).find("PitchVariation") != std::string::npos;
        EXPECT_EQ(result.out.find(pitch_line) != std::string::npos, pitched) << result.out;
        EXPECT_NE(result.out.find("Levels: "), std::string::npos) << result.out;
        // Where no warning is due, standard error must be empty altogether. A false or null value
        // thus has to be accepted without a word.
        if (c.warning)
            expect_warnings(result.err, {c.warning});
        else
            EXPECT_EQ(result.err, "");
        // Reads the set back through the engine's own reader, so the writer and the reader have to
        // agree on the format. The strings belong to the caller and go back through
        // clip_set_about_free.
        ClipSetAbout about = clip_dir_about((dir + "/clips").c_str());
        // The texts above spell out 4 while this uses the constant, so changing
        // RANDOM_PITCH_PERCENT means changing the expected texts as well.
        EXPECT_EQ(about.pitch_variation, pitched ? RANDOM_PITCH_PERCENT : 0);
        clip_set_about_free(&about);
        std::filesystem::remove_all(dir);
    }
}

// A pack without a name that asks for a random pitch still gets the about
// file that says so, and no Name.
TEST(ImportPitch, APackWithoutANameKeepsItsPitchToo)
{
    std::string dir = make_temp_dir("cq-import");
    write_pack(dir + "/pack", {"Unnamed",
                               R"({"audio_file": "s.wav", "config_version": "2",
                                   "definition_method": "single",
                                   "options": {"random_pitch": true},
                                   "definitions": {"KeyA": {"timing": [[0, 50]]}}})",
                               {{"s.wav", R48, 1, key_tone(800, 0.1, R48)}},
                               {}});
    ProgramResult result = run_import({dir + "/pack", dir + "/clips"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir + "/clips/" + CLIP_SET_ABOUT_FILE), "[Clip set]\nPitchVariation=4\n");
    ClipSetAbout about = clip_dir_about((dir + "/clips").c_str());
    // A missing name is a null pointer, not an empty string, so code that prints a set's name has
    // to test for it.
    EXPECT_EQ(about.name, nullptr);
    EXPECT_EQ(about.pitch_variation, RANDOM_PITCH_PERCENT);
    clip_set_about_free(&about);
    std::filesystem::remove_all(dir);
}

// The peak of a clip as written, full scale at 1.
static double written_peak(const std::string &path)
{
    // The lowest sample, -32768, counts as exactly 1, the highest, 32767, as slightly less. A clip
    // without samples or of pure silence gives 0.
    double peak = 0;
    for (short sample : read_sound(path).samples)
        peak = std::max(peak, std::fabs(sample / 32768.0));
    return peak;
}

static double decibels(double ratio)
{
    // For amplitudes: doubling is about 6 dB. A ratio of 0 gives minus infinity, so a silent clip
    // cannot pass for one at the right level.
    return 20 * std::log10(ratio);
}

// Packs recorded far apart come out at the built-in sets' level: their
// median letter press at its peak, every key by the same gain, so the
// balance between keys is the pack's; a clip that would clip is
// peak-limited alone, and nothing else is held back for it. --keep-levels
// is tested above.
TEST(ImportLevels, MatchTheBuiltInSetsAndKeepTheBalanceBetweenKeys)
{
    // Each key's tone, relative to the pack's level: A, S and D are
    // letters (median 1), Shift is not.
    const std::pair<const char *, double> keys[] = {
        {"KeyA", 1.0}, {"KeyS", 0.8}, {"KeyD", 1.25}, {"ShiftLeft", 1.6}};
    const char *const clip_of[] = {"1e-1", "1f-1", "20-1", "2a-1"};
    struct Case {
        const char *title;
        double level, shift; // the pack's median letter peak; Shift's share
        bool limited;        // Shift's press would clip
    };
    const Case cases[] = {
        {"a quiet DX pack", 0.02, 1.6, false},
        {"a middling one", 0.14, 1.6, false},
        {"a loud one", 0.9, 1.6, false},
        {"one whose Shift would clip", 0.3, 4.0, true},
        {"one whose Shift would just clip", 0.3, 2.0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        std::string dir = make_temp_dir("cq-import");
        std::filesystem::create_directories(dir + "/pack");
        constexpr int RATE = 8000, SPAN = 800; // 100 ms a key
        std::vector<float> sprite;
        for (const auto &[key, share] : keys) {
            double amplitude = c.level * (std::string(key) == "ShiftLeft" ? c.shift : share);
            for (int i = 0; i < SPAN; i++)
                sprite.push_back((float)(amplitude * std::sin(2 * M_PI * 440 * i / RATE)));
        }
        SF_INFO info = {};
        info.channels = 1;
        info.samplerate = RATE;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE *file = sf_open((dir + "/pack/s.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        sf_writef_float(file, sprite.data(), (sf_count_t)sprite.size());
        sf_close(file);
        std::string definitions;
        for (size_t i = 0; i < std::size(keys); i++)
            definitions += std::string(i ? ", " : "") + "\"" + keys[i].first + "\": {\"timing\": [[" +
                           std::to_string(i * 100) + ", " + std::to_string(i * 100 + 100) + "]]}";
        write_text_file(dir + "/pack/config.json",
                        R"({"audio_file": "s.wav", "config_version": "2", "definition_method": "single",
                            "options": {"recommended_volume": 0.5}, "definitions": {)" +
                            definitions + "}}");
        ProgramResult result =
            program_run({import_binary(), dir + "/pack", dir + "/clips"}, {"LC_ALL=C"});
        ASSERT_EQ(result.status, 0) << result.err;
        std::vector<double> peaks;
        for (const char *clip : clip_of)
            peaks.push_back(written_peak(dir + "/clips/" + clip + ".flac"));
        double median_letter = peaks[0]; // A's share is the letters' median
        double gain = median_letter / c.level;
        EXPECT_NEAR(decibels(median_letter), decibels(LETTER_PRESS_PEAK), 0.1);
        char said[200];
        snprintf(said, sizeof said,
                 "Levels: brought to the built-in sets' (the median letter press), %+.1f dB for "
                 "every key alike",
                 decibels(gain));
        EXPECT_NE(result.out.find(said), std::string::npos) << said << "\n" << result.out;
        if (c.limited) {
            EXPECT_NEAR(peaks[3], 32767 / 32768.0, 0.001) << "limited to full scale";
            double most = decibels(c.level * c.shift * gain / (32767 / 32768.0));
            snprintf(said, sizeof said,
                     "; 1 of the 4 clips, which would clip, peak-limited by up to %.1f dB\n",
                     std::max(most, 0.1)); // less is said as 0.1
            EXPECT_NE(result.out.find(said), std::string::npos) << said << "\n" << result.out;
        } else {
            EXPECT_EQ(result.out.find("peak-limited"), std::string::npos) << result.out;
        }
        for (size_t i = 0; i < std::size(keys) - c.limited; i++) {
            double share = i == 3 ? c.shift : keys[i].second;
            EXPECT_NEAR(decibels(peaks[i] / median_letter), decibels(share), 0.05) << clip_of[i];
        }
    }
}

// The limiter of a clip that would clip: a steady tone with a burst too
// loud for full scale comes out within it, untouched until a ramp of the
// attack's length before the burst, at the burst's level during it, with no
// step in its gain, and back within 0.01 dB of the tone after six release
// time constants.
TEST(ImportLevels, ThePeakLimiterTouchesOnlyWhatWouldClip)
{
    constexpr int RATE = 48000;
    constexpr size_t BEFORE = RATE / 10, BURST = RATE / 200, AFTER = RATE * 4 / 10;
    constexpr float QUIET = 0.4f, LOUD = 1.6f;
    std::vector<float> in;
    for (size_t i = 0; i < BEFORE + BURST + AFTER; i++) {
        float level = i >= BEFORE && i < BEFORE + BURST ? LOUD : QUIET;
        in.push_back(i % 2 ? level : -level); // a tone at half the rate, steady in level
    }
    std::vector<float> out = in;
    peak_limit(&out, RATE);
    size_t attack = (size_t)std::lround(LIMIT_ATTACK_SECONDS * RATE);
    double full = 32767 / 32768.0, needed = full / LOUD;
    double step = 0;
    for (size_t i = 0; i < in.size(); i++) {
        double gain = out[i] / in[i];
        ASSERT_LE(std::fabs(out[i]), i % 2 ? full : 1.0) << i;
        if (i + attack < BEFORE) {
            ASSERT_EQ(out[i], in[i]) << i;
        }
        if (i >= BEFORE && i < BEFORE + BURST) {
            ASSERT_NEAR(gain, needed, 1e-6) << i;
        }
        if (i > 0)
            step = std::max(step, std::fabs(gain - out[i - 1] / in[i - 1]));
    }
    EXPECT_LE(step, (1 - needed) / (double)attack + 1e-6);
    size_t settled = BEFORE + BURST + (size_t)(6 * LIMIT_RELEASE_SECONDS * RATE);
    EXPECT_NEAR(decibels(out[settled] / in[settled]), 0, 0.01);
}

// The level the importer matches is the one the built sets have.
TEST(ImportLevels, TheBuiltInLevelIsTheBuiltSetsMedianLetterPress)
{
    // The sets are looked for in a folder clips beside the built program. If one of the three is
    // absent the whole test is skipped, as there is nothing to measure.
    std::string clips = std::filesystem::path(CLATTERQUILL_BINARY).parent_path() / "clips";
    for (const char *set : {"clatterquill", "thock", "typewriter"}) {
        if (!std::filesystem::is_directory(clips + "/" + set))
            GTEST_SKIP() << "the build has not rendered its clip sets into " << clips;
        std::vector<double> peaks;
        for (int code : {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30, 31, 32, 33, 34, 35, 36, 37, 38,
                         44, 45, 46, 47, 48, 49, 50})
            for (int variant = 0; variant < 8; variant++) {
                char name[32];
                snprintf(name, sizeof name, "/%02x-1-%d.flac", code, variant);
                // Not each key has eight variants, so numbers without a file are passed over. Each
                // variant found counts as a press of its own in the median.
                if (std::filesystem::exists(clips + "/" + set + name))
                    peaks.push_back(written_peak(clips + "/" + set + name));
            }
        // Has to come before the median: with no peaks, size() - 1 would wrap around and index far
        // outside the vector.
        ASSERT_FALSE(peaks.empty()) << set;
        std::sort(peaks.begin(), peaks.end());
        // With an odd count both indices meet in the middle, with an even count they are its two
        // neighbours: 2 and 2 for five peaks, 1 and 2 for four.
        double median = 0.5 * (peaks[(peaks.size() - 1) / 2] + peaks[peaks.size() / 2]);
        EXPECT_NEAR(decibels(median), decibels(LETTER_PRESS_PEAK), 0.5) << set;
    }
}

// ---------------------------------------------------------------------------
// Key codes

// Every key that the pack formats name, and the code it must become.
TEST(ImportCodes, EveryNumberedKeyOfThePackFormats)
{
    // What a pack's number stands for: the code it becomes, and whether it comes from the
    // numbering of packs made on Windows. Several numbers may lead to one key: 57416 and 61000
    // both give 103, and the flag is what tells them apart.
    struct Case {
        long number;
        int code;
        bool windows_made;
    };
    std::vector<Case> cases = {
        {1, 1, false}, {14, 14, false}, {15, 15, false}, {16, 16, false}, {28, 28, false},
        {29, 29, false}, {30, 30, false}, {42, 42, false}, {44, 44, false}, {54, 54, false},
        {55, 55, false}, {56, 56, false}, {57, 57, false}, {58, 58, false}, {69, 69, false},
        {70, 70, false}, {87, 87, false}, {88, 88, false}, {91, 183, false}, {92, 184, false},
        {93, 185, false}, {3612, 96, false}, {3613, 97, false}, {3637, 98, false},
        {3639, 99, false}, {3640, 100, false}, {3597, 117, false}, {3653, 119, false},
        {3655, 102, false}, {57416, 103, false}, {3657, 104, false}, {57419, 105, false},
        {57421, 106, false}, {3663, 107, false}, {57424, 108, false}, {3665, 109, false},
        {3666, 110, false}, {3667, 111, false}, {3675, 125, false}, {3676, 126, false},
        {3677, 127, false}, {60999, 102, true}, {61000, 103, true}, {61001, 104, true},
        {61003, 105, true}, {61005, 106, true}, {61007, 107, true}, {61008, 108, true},
        {61009, 109, true}, {61010, 110, true}, {61011, 111, true},
        {0, NO_CODE, false}, {89, NO_CODE, false}, {3584, NO_CODE, false},
        {61002, NO_CODE, false}, {57344 + 28, NO_CODE, false},
    };
    for (int n = 2; n <= 11; n++) // 1 ... 0
        cases.push_back({n, n, false});
    for (int n = 59; n <= 68; n++) // F1 ... F10
        cases.push_back({n, n, false});
    for (int n = 71; n <= 83; n++) // KP 7 ... KP .
        cases.push_back({n, n, false});
    for (const Case &c : cases) {
        // Starts as the opposite of the expected answer, so a call that forgets to set the flag
        // fails the check instead of passing by luck.
        bool windows_made = !c.windows_made;
        EXPECT_EQ(pack_code(c.number, &windows_made), c.code) << c.number;
        // For a number without a key nothing is asked of the flag, as there is no code it could
        // describe.
        if (c.code != NO_CODE) {
            EXPECT_EQ(windows_made, c.windows_made) << c.number;
        }
    }
}

TEST(ImportCodes, EveryNamedKeyOfThePackFormats)
{
    struct Case {
        const char *name;
        int code;
    };
    // The last entries show that a name has to match exactly: a trailing blank, lower case and an
    // empty name give no code.
    std::vector<Case> cases = {
        {"Escape", 1}, {"Backquote", 41}, {"Minus", 12}, {"Equal", 13}, {"Backspace", 14},
        {"Tab", 15}, {"BracketLeft", 26}, {"BracketRight", 27}, {"Backslash", 43},
        {"CapsLock", 58}, {"Semicolon", 39}, {"Quote", 40}, {"Enter", 28}, {"ShiftLeft", 42},
        {"ShiftRight", 54}, {"Comma", 51}, {"Period", 52}, {"Slash", 53}, {"ControlLeft", 29},
        {"ControlRight", 97}, {"AltLeft", 56}, {"AltRight", 100}, {"MetaLeft", 125},
        {"MetaRight", 126}, {"ContextMenu", 127}, {"Space", 57}, {"PrintScreen", 99},
        {"ScrollLock", 70}, {"Pause", 119}, {"Insert", 110}, {"Delete", 111}, {"Home", 102},
        {"End", 107}, {"PageUp", 104}, {"PageDown", 109}, {"ArrowUp", 103}, {"ArrowDown", 108},
        {"ArrowLeft", 105}, {"ArrowRight", 106}, {"NumLock", 69}, {"NumpadDivide", 98},
        {"NumpadMultiply", 55}, {"NumpadSubtract", 74}, {"NumpadAdd", 78}, {"NumpadEnter", 96},
        {"NumpadDecimal", 83}, {"Numpad0", 82}, {"Numpad1", 79}, {"Numpad2", 80},
        {"Numpad3", 81}, {"Numpad4", 75}, {"Numpad5", 76}, {"Numpad6", 77}, {"Numpad7", 71},
        {"Numpad8", 72}, {"Numpad9", 73}, {"NumpadEqual", 117}, {"IntlBackslash", 86},
        {"AudioVolumeUp", 115}, {"F1", 59}, {"F10", 68}, {"F11", 87}, {"F12", 88},
        {"F13", 183}, {"F24", 194}, {"MouseLeft", MOUSE_CODE}, {"MouseRight", MOUSE_CODE},
        {"MouseMiddle", MOUSE_CODE}, {"Mouse4", MOUSE_CODE}, {"Mouse8", MOUSE_CODE},
        {"MouseWheelUp", MOUSE_CODE}, {"MouseWheelDown", MOUSE_CODE}, {"KeyA ", NO_CODE},
        {"keya", NO_CODE}, {"", NO_CODE},
    };
    const char *qwerty = "QWERTYUIOPASDFGHJKLZXCVBNM";
    const int qwerty_codes[] = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30, 31, 32,
                                33, 34, 35, 36, 37, 38, 44, 45, 46, 47, 48, 49, 50};
    // The strings are all stored before the first pointer into them is taken. Adding a name later
    // could move the vector's storage, and short strings move with it, which would leave the
    // pointers in cases dangling.
    std::vector<std::string> names;
    for (int i = 0; i < 26; i++)
        names.push_back(std::string("Key") + qwerty[i]);
    for (int d = 0; d <= 9; d++)
        names.push_back("Digit" + std::to_string(d));
    for (int i = 0; i < 26; i++)
        cases.push_back({names[(size_t)i].c_str(), qwerty_codes[i]});
    // The digits follow the 26 letters in names. Their codes run from 2 for 1 up to 10 for 9, and
    // 0 comes last with 11, hence the special case.
    for (int d = 0; d <= 9; d++)
        cases.push_back({names[(size_t)(26 + d)].c_str(), d == 0 ? 11 : d + 1});
    for (const Case &c : cases) {
        int rank;
        EXPECT_EQ(named_code(c.name, &rank), c.code) << c.name;
    }
}

// Standard codes beat the numbering of packs made on Windows whatever the
// order; a Windows-made code alone, or beside a null, serves; codes outside the layout are
// written and listed; unknown codes are reported.
TEST(ImportCodes, StandardCodesWinAndOddOnesAreReported)
{
    std::string dir = make_temp_dir("cq-import");
    // At 1000 Hz a millisecond is a frame, so the ranges show which entry won. 61010 and 3666 are
    // both key 6e, and frames 10 to 20 come from 3666 although it stands second. For 6f the
    // standard 3667 stands first and wins too. For 6b the standard entry is null, so 61007
    // supplies frames 40 to 50.
    FixturePack pack = {"Codes",
                        R"({"key_define_type": "single", "sound": "s.wav",
                            "defines": {"61010": [0, 10], "3666": [10, 10], "3667": [20, 10],
                                        "61011": [30, 10], "3663": null, "61007": [40, 10], "70": [50, 10],
                                        "3700": [60, 10], "KeyA": [70, 10]}})",
                        {{"s.wav", 1000, 1, sprite({50, 60, 70, 80, 90, 100}, 0.01, 1000)}},
                        {{"6e-1", 0, 10, 20}, {"6f-1", 0, 20, 30}, {"6b-1", 0, 40, 50},
                         {"46-1", 0, 50, 60}}};
    ProgramResult result = import_and_check(dir, pack);
    // 3700 is a number without a key, and KeyA belongs to the other format, where keys are named.
    // Both are left out with a warning, and the import still succeeds with the rest.
    expect_warnings(result.err, {"defines.3700: no key has this code; left out",
                                 "defines.KeyA: not a key code; left out",
                                 "keys outside the keyboard layout, written all the same "
                                 "(they sound from the centre): 46-1 (defines.70)"});
}

// ---------------------------------------------------------------------------
// Refusals

static std::string repeated(const std::string &part, size_t times)
{
    std::string text;
    for (size_t i = 0; i < times; i++)
        text += part;
    return text;
}

// A FLAC file whose header claims 2^34 frames: far more than may decode.
static std::string flac_claiming_too_much()
{
    std::string dir = make_temp_dir("cq-flac");
    // A real file of 80 frames is encoded first and its header altered afterwards, so that apart
    // from the count it is what an encoder writes.
    write_sound(dir + "/t.flac", key_tone(440, 0.01, 8000), 1, 8000,
                SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    std::string bytes = read_file(dir + "/t.flac");
    // STREAMINFO follows "fLaC" and its 4-byte header; the total sample
    // count is its 36 bits from bit 108.
    size_t at = 8 + 13;
    // The high half of this byte belongs to the field before the count and is kept. The low half
    // holds the top four bits of the 36-bit count, so a 4 there means 4 times 2^32, which is 2^34.
    // The four bytes after it are cleared.
    bytes[at] = (char)((bytes[at] & 0xf0) | 0x04);
    for (size_t i = at + 1; i < at + 5; i++)
        bytes[i] = 0;
    return bytes;
}

struct Refusal {
    const char *name;
    // Written as it stands, without being parsed, so a case may give text that is not JSON or an
    // object that names a key twice.
    std::string config;
    std::function<void(const std::string &pack)> prepare; // more files, in the pack folder
    // The parts are searched for one after another, which lets a case skip over text in between,
    // such as the middle of a very long name or a position in the file.
    std::vector<std::string> message; // parts of the one error line, in order
    bool zipped = false;              // the pack as a .zip; prepare gets the .zip's path
};

static void PrintTo(const Refusal &refusal, std::ostream *out)
{
    *out << refusal.name;
}

// ControlCharacters uses a duplicate key to get a key name into a message. The newline, the escape
// character and U+009B, two bytes in UTF-8, have to come out as visible escapes; printed raw they
// would break the one-line rule and could drive the terminal.
static std::vector<Refusal> refusals()
{
    auto nothing = [](const std::string &) {};
    // For cases whose sound must be in order, so that the config is the one thing left to refuse.
    // The others take nothing, as their config fails before or without a sound.
    auto sprite_file = [](const std::string &pack) {
        write_sound(pack + "/s.wav", key_tone(440, 0.1, R48), 1, R48);
    };
    // Several sizes are picked to hit one limit and stay under another. LongName has 1,040,000
    // bytes and LongKey a little over a million, both below the 1,048,576 at which the config
    // itself is refused. DeepName has 40 folders in fewer than 100 bytes. In MalformedJson column
    // 28 is the brace after the surplus comma.
    return {
        {"MalformedJson", "{\"key_define_type\": \"single\",\n \"sound\": \"s.wav\",\n"
                          " \"defines\": {\"30\": [0, 10],}\n}",
         sprite_file, {"pack/config.json: ", "line 3, column 28"}},
        {"NotAnObject", "[1, 2]", nothing, {"pack/config.json: ", "expected an object"}},
        {"MissingFile", R"({"key_define_type": "multi", "defines": {"30": "a.wav"}})", nothing,
         {"pack/a.wav: defines.30: ", "No such file"}},
        {"Undecodable", R"({"key_define_type": "multi", "defines": {"30": "a.wav"}})",
         [](const std::string &pack) { write_text_file(pack + "/a.wav", "RIFF, not really"); },
         {"pack/a.wav: defines.30: cannot be decoded"}},
        {"WrongSlice", R"({"key_define_type": "single", "sound": "s.wav",
                           "defines": {"30": [0, 10], "31": "q.wav"}})",
         sprite_file, {"pack/config.json: defines.31: expected [start, duration]"}},
        {"WrongSound", R"({"key_define_type": "single", "sound": 5, "defines": {}})", nothing,
         {"pack/config.json: sound: expected a file name"}},
        {"WrongTiming", R"({"config_version": "2", "definition_method": "single",
                            "audio_file": "s.wav",
                            "definitions": {"KeyA": {"timing": [[0, "10"]]}}})",
         sprite_file, {"pack/config.json: definitions.KeyA.timing[0]: expected [start, end]"}},
        {"WrongVolume", R"({"config_version": "2", "definition_method": "single",
                            "audio_file": "s.wav", "options": {"recommended_volume": "loud"},
                            "definitions": {}})",
         sprite_file, {"pack/config.json: options.recommended_volume: expected a number"}},
        {"UnknownFormat", R"({"name": "x", "sounds": {}})", nothing,
         {"pack/config.json: unknown pack format"}},
        {"UnknownVersion", R"({"version": 7, "defines": {}})", nothing,
         {"pack/config.json: version: unknown format version 7"}},
        {"UnknownConfigVersion", R"({"config_version": "9", "definitions": {}})", nothing,
         {"pack/config.json: config_version: unknown format version \"9\""}},
        {"ClimbsOut", R"({"key_define_type": "multi", "defines": {"30": "../outside.wav"}})",
         [](const std::string &pack) {
             // The file is really there, next to the pack. The refusal is therefore about the path
             // leading out, not about a missing file.
             write_sound(pack + "/../outside.wav", key_tone(440, 0.1, R48), 1, R48);
         },
         {"pack/config.json: defines.30: \"../outside.wav\" leaves the pack"}},
        {"Absolute", R"({"key_define_type": "single", "sound": "/etc/passwd",
                         "defines": {"30": [0, 10]}})",
         nothing, {"pack/config.json: sound: \"/etc/passwd\" leaves the pack"}},
        {"LinkOut", R"({"key_define_type": "multi", "defines": {"30": "in.wav"}})",
         [](const std::string &pack) {
             write_sound(pack + "/../outside.wav", key_tone(440, 0.1, R48), 1, R48);
             // A relative link is resolved from the folder it lies in, so this one leads to the
             // sound just written beside the pack. The name in the config looks harmless;
             // following the link is what shows that it leaves.
             ASSERT_EQ(symlink("../outside.wav", (pack + "/in.wav").c_str()), 0);
         },
         {"pack/in.wav: defines.30: a link that leads out of the pack"}},
        {"DuplicateKey", R"({"key_define_type": "single", "sound": "s.wav",
                             "defines": {"30": [0, 10], "31": [0, 5], "30": [5, 5]}})",
         sprite_file, {"pack/config.json: defines.30: defined twice"}},
        {"ControlCharacters", R"({"key_define_type": "single", "sound": "s.wav",
                                  "defines": {"a\nb\u001b[2J\u009b": [0, 10],
                                              "a\nb\u001b[2J\u009b": [0, 5]}})",
         sprite_file, {"pack/config.json: defines.a\\nb\\x1b[2J\\xc2\\x9b: defined twice"}},
        {"HugeConfig", single_a + std::string(1 << 20, ' '), sprite_file,
         {"pack/config.json: larger than 1024 KiB"}},
        {"LongClip", R"({"key_define_type": "multi", "defines": {"30": "long.wav"}})",
         [](const std::string &pack) {
             // 88,000 samples at 8000 Hz are 11 s, one more than a clip may last. Silence does,
             // because the length alone decides.
             write_sound(pack + "/long.wav", std::vector<short>(8000 * 11), 1, 8000);
         },
         {"pack/long.wav: defines.30: a clip of more than 10 s"}},
        {"LongSlice", R"({"key_define_type": "single", "sound": "s.wav",
                          "defines": {"30": [0, 10500]}})",
         [](const std::string &pack) {
             // The file lasts 12 s, so the slice of 10.5 s lies wholly inside it. In a shorter
             // file it would be cut at the end and might fall under the limit.
             write_sound(pack + "/s.wav", std::vector<short>(8000 * 12), 1, 8000);
         },
         {"pack/s.wav: defines.30: a clip of more than 10 s"}},
        {"DecodesTooMuch", R"({"key_define_type": "single", "sound": "s.flac",
                               "defines": {"30": [0, 10]}})",
         [](const std::string &pack) {
             // The header claims 2^34 frames, which at two bytes a sample is 32 GiB, while the
             // data holds 80 frames. The refusal has to come from the total, although little would
             // really decode.
             std::string bytes = flac_claiming_too_much();
             write_bytes(pack + "/s.flac", std::vector<unsigned char>(bytes.begin(), bytes.end()));
         },
         {"pack/s.flac: sound: the pack decodes to more than 1 GiB of audio"}},
        {"RateTooHighForAClip", R"({"key_define_type": "multi", "defines": {"30": "a.wav"}})",
         [](const std::string &pack) {
             // 7000 samples at 700,000 Hz last 10 ms, so the length is no reason to refuse the
             // clip and the rate is the one that remains.
             write_sound(pack + "/a.wav", std::vector<short>(7000), 1, 700000);
         },
         {"pack/a.wav: defines.30: a rate of 700000 Hz, above the 655350 Hz"}},
        {"LongName", R"({"key_define_type": "single", "sound": ")" + repeated("a/", 520000) +
                         R"(", "defines": {"30": [0, 10]}})",
         nothing, {"pack/config.json: sound: \"a/a/a/", "...\" is longer than 1024 bytes"}},
        {"DeepName", R"({"key_define_type": "single", "sound": ")" + repeated("a/", 40) +
                         R"(s.wav", "defines": {"30": [0, 10]}})",
         nothing, {"pack/config.json: sound: \"a/a/a/", "\" is more than 32 folders deep"}},
        {"LongKey", R"({"key_define_type": "single", "sound": "s.wav", "defines": {")" +
                        repeated("k", 500000) + R"(": [0, 10], ")" + repeated("k", 500000) +
                        R"(": [0, 5]}})",
         sprite_file, {"pack/config.json: defines.kkkk", "...: defined twice"}},
        {"NoSound", R"({"key_define_type": "single", "sound": "s.wav",
                        "defines": {"30": null, "9999": [0, 1]}})",
         sprite_file, {"pack/config.json: gives no sound for any key"}},
        {"ZipClimbsOut", single_a,
         [](const std::string &zip) { zip_add(zip, "../evil.wav", "x"); },
         {"pack.zip: archive entry \"../evil.wav\" leaves the pack"}, true},
        {"ZipLink", single_a,
         [](const std::string &zip) { zip_add(zip, "pack/link.wav", "/etc/passwd", true); },
         {"pack.zip: archive entry \"pack/link.wav\" is a symbolic link"}, true},
        {"ZipBomb", single_a,
         [](const std::string &zip) {
             // Blanks after the object leave the JSON valid, and 8 MiB of them pack down to very
             // little. The entry takes the place of the config that zip_folder stored under the
             // same name.
             zip_add(zip, "pack/config.json", single_a + std::string(8 << 20, ' '));
         },
         {"pack.zip:pack/config.json: expands to more than 1024 KiB"}, true},
        {"ZipTwoPacks", single_a,
         [](const std::string &zip) { zip_add(zip, "other/config.json", single_a); },
         {"pack.zip: holds several packs"}, true},
        {"ZipNoSound", R"({"key_define_type": "single", "sound": "s.wav",
                           "defines": {"30": null}})",
         nothing, {"pack.zip:pack/config.json: gives no sound for any key"}, true},
        {"ZipMissingFile", R"({"key_define_type": "multi", "defines": {"30": "a.wav"}})",
         nothing, {"pack.zip:pack/a.wav: defines.30: no such file in the archive"}, true},
        {"NotZip", single_a,
         [](const std::string &zip) { write_text_file(zip, "PK but no archive"); },
         {"pack.zip: not a readable ZIP archive"}, true},
    };
}

class ImportRefusals : public testing::TestWithParam<Refusal> {};

// One line naming the file and the field, status 1, and the target as it
// was: absent, or an old set even with --force. No staging is left.
TEST_P(ImportRefusals, OneLineAndTheTargetUntouched)
{
    const Refusal &c = GetParam();
    // Runs each case twice, with no target and with an old set. The second run passes --force,
    // because otherwise the existing directory could be the reason for the refusal instead of the
    // pack.
    for (bool existing : {false, true}) {
        std::string dir = make_temp_dir("cq-import");
        std::filesystem::create_directories(dir + "/pack");
        write_text_file(dir + "/pack/config.json", c.config);
        std::string pack = "pack";
        if (c.zipped) {
            write_sound(dir + "/pack/s.wav", key_tone(440, 0.1, R48), 1, R48);
            zip_folder(dir + "/pack", dir + "/pack.zip", "pack/");
            // With the folder gone the archive is the one source left, so the message has to name
            // files inside it.
            std::filesystem::remove_all(dir + "/pack");
            pack = "pack.zip";
        }
        // Comes after the archive is made, since the .zip cases add entries to it or overwrite it.
        // The path is absolute because the working directory has not changed yet.
        c.prepare(dir + "/" + pack);
        if (existing) {
            std::filesystem::create_directories(dir + "/clips");
            write_text_file(dir + "/clips/1e-1.wav", "old");
        }
        // Taken last before the run, so that files which prepare put beside the pack count as
        // having been there.
        std::set<std::string> before = files_in(dir);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        std::vector<std::string> args = {pack, "clips"};
        if (existing)
            args.insert(args.begin(), "--force");
        ProgramResult result = run_import(args);
        EXPECT_EQ(result.status, 1);
        std::vector<std::string> lines = error_lines(result.err);
        ASSERT_EQ(lines.size(), 1u) << result.err;
        size_t at = 0;
        for (const std::string &part : c.message) {
            size_t found = lines[0].find(part, at);
            EXPECT_NE(found, std::string::npos) << "\"" << part << "\" in " << lines[0];
            // The search for the next part goes on behind this one, which enforces the order. A
            // part that is not found leaves the position alone, so the parts after it are still
            // checked.
            at = found == std::string::npos ? at : found + part.size();
        }
        EXPECT_EQ(lines[0].rfind("clatterquill-import: ", 0), 0u) << lines[0];
        // LongKey and LongName put half a megabyte or more into a name. The bound shows that such
        // text is shortened before it gets into the message.
        EXPECT_LT(lines[0].size(), 4 * QUOTE_LIMIT) << "what a message quotes is cut";
        // The listing includes names that begin with a dot, so a staging directory that was not
        // removed would show here.
        EXPECT_EQ(files_in(dir), before) << "nothing made, nothing left";
        if (existing) {
            EXPECT_EQ(files_in(dir + "/clips"), std::set<std::string>{"1e-1.wav"});
            EXPECT_EQ(read_file(dir + "/clips/1e-1.wav"), "old");
        }
        ASSERT_EQ(chdir("/"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Import, ImportRefusals, testing::ValuesIn(refusals()),
                         case_name<Refusal>);

// ---------------------------------------------------------------------------
// Hostile sizes: what the importer guarantees, without a clock

// A decoding bomb: a .zip of a few hundred KiB holding a 256 MiB ADPCM file
// of silence, over 2 GiB as the samples the importer holds. It is refused,
// and the importer never holds more than it promises: the decoded audio's
// limit and one file as stored, above the program itself.
TEST(ImportBounds, ADecodingBombIsRefusedWithinTheMemoryPromised)
{
    std::string dir = make_temp_dir("cq-import");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    std::string bomb = adpcm_silence(PACK_FILE_SIZE_LIMIT);
    zip_add("pack.zip", "config.json", R"({"key_define_type": "single", "sound": "bomb.wav",
                                           "defines": {"30": [0, 10]}})");
    zip_add("pack.zip", "bomb.wav", bomb);
    // clear alone would keep the memory reserved. shrink_to_fit asks for it back, so that the test
    // does not sit on the whole file while the importer runs.
    bomb.clear();
    bomb.shrink_to_fit();
    ProgramResult result = run_import({"pack.zip", "clips"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "clatterquill-import: pack.zip:bomb.wav: sound: the pack decodes to "
                          "more than 1 GiB of audio\n");
    constexpr long PROGRAM_KIB = 64 << 10; // the importer and its libraries, with room
    // In KiB: 1 GiB of decoded audio is 1,048,576, the stored file's 256 MiB are 262,144 and the
    // program's share is 65,536, so the peak has to stay below 1,376,256.
    long promised_kib = (long)((DECODED_AUDIO_LIMIT + PACK_FILE_SIZE_LIMIT) >> 10) + PROGRAM_KIB;
    EXPECT_LT(result.peak_kib, promised_kib);
    EXPECT_FALSE(std::filesystem::exists("clips"));
    ASSERT_EQ(chdir("/"), 0);
}

// A pack made on Windows names its files in another case than they are
// stored in, in a folder of 70,000 files: the folder is listed once, not
// once for each name not found as written (strace counts the openings).
TEST(ImportBounds, AFolderIsListedOnceForNamesInAnotherCase)
{
    if (program_run({"strace", "-V"}).status != 0)
        GTEST_SKIP() << "needs strace (tools/setup-debian.sh test installs it)";
    // The trace is searched for the path as text, so symbolic links in it are resolved first;
    // otherwise the path opened might be spelled in another way.
    std::string dir = std::filesystem::canonical(make_temp_dir("cq-import")).string();
    std::string pack = dir + "/pack";
    std::filesystem::create_directories(pack);
    for (int i = 0; i < 70000; i++)
        write_text_file(pack + "/f" + std::to_string(i), "");
    write_sound(pack + "/key.wav", key_tone(440, 0.05, R48), 1, R48);
    std::string defines;
    constexpr int KEYS = 20;
    for (int code = 2; code < 2 + KEYS; code++) {
        std::string name = "key" + std::to_string(code) + ".wav";
        // Hard links give twenty names for one sound without twenty copies. Each name is still a
        // directory entry of its own, which is what the lookup has to find.
        ASSERT_EQ(link((pack + "/key.wav").c_str(), (pack + "/" + name).c_str()), 0);
        // The config names KEY2.WAV where the folder has key2.wav, so the name as written is not
        // found for any of the twenty keys and each one needs the folder's listing.
        std::string upper = name;
        for (char &c : upper)
            c = (char)toupper((unsigned char)c);
        defines += (defines.empty() ? "\"" : ", \"") + std::to_string(code) + "\": \"" + upper +
                   "\"";
    }
    write_text_file(pack + "/config.json",
                    "{\"key_define_type\": \"multi\", \"defines\": {" + defines + "}}");
    std::string log = dir + "/trace";
    // Just the calls that open something are traced, and -f follows child processes too. The time
    // limit is raised to 120 s, as tracing slows each of these calls.
    ProgramResult result = program_run({"strace", "-f", "-o", log, "-e", "trace=openat,open",
                                        import_binary(), pack, dir + "/clips"},
                                       {"LC_ALL=C", "ASAN_OPTIONS=detect_leaks=0"}, 120);
    if (result.status != 0 && result.err.find("ptrace") != std::string::npos)
        GTEST_SKIP() << "strace cannot trace here: " << result.err;
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(files_in(dir + "/clips").size(), (size_t)KEYS);
    int listings = 0;
    // error_lines just splits the log here. A line counts when it names the pack folder itself,
    // with the closing quote right after it, and opens it as a directory. Files inside the folder
    // have a slash at that point and do not match.
    for (const std::string &line : error_lines(read_file(log)))
        listings += line.find("\"" + pack + "\", ") != std::string::npos &&
                    line.find("O_DIRECTORY") != std::string::npos;
    EXPECT_EQ(listings, 1) << "the pack's folder is listed once";
}

TEST(ImportTarget, AnExistingDirectoryIsReplacedOnlyWithForce)
{
    std::string dir = make_temp_dir("cq-import");
    FixturePack pack = fixture_pack("Format1Single");
    write_pack(dir + "/pack", pack);
    std::filesystem::create_directories(dir + "/clips/sub");
    write_text_file(dir + "/clips/old.wav", "old");
    ProgramResult result = run_import({dir + "/pack", dir + "/clips"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "clatterquill-import: " + dir + "/clips: already exists (--force replaces it)\n");
    EXPECT_EQ(files_in(dir + "/clips"), (std::set<std::string>{"old.wav", "sub"}));

    // The target is given with a trailing slash, which must still mean the directory clips and put
    // the staging beside it, not inside it. expect_clips then shows that old.wav and sub are gone,
    // as it compares the whole listing.
    result = run_import({"--force", dir + "/pack", dir + "/clips/"});
    ASSERT_EQ(result.status, 0) << result.err;
    expect_clips(dir + "/clips", pack);
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"clips", "pack"}));
    struct stat info;
    ASSERT_EQ(stat((dir + "/clips").c_str(), &info), 0);
    // This comes to 0755: the owner may write, everybody else may read and enter. An installed set
    // would be of no use to other users otherwise.
    EXPECT_EQ(info.st_mode & 0777, 0777 & ~(mode_t)022) << "readable by everybody";

    // --force replaces a directory, not a plain file, which has to be refused with a message of
    // its own.
    write_text_file(dir + "/file", "");
    result = run_import({"--force", dir + "/pack", dir + "/file"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "clatterquill-import: " + dir + "/file: exists and is not a directory\n");
}

// A name the file system takes (up to 255 bytes) is imported, its staging
// name kept within the limit; a longer one is refused before the pack is
// read, by a message that names the target, not the staging directory.
TEST(ImportTarget, NamesUpToTheFileSystemsLimitAndNoLonger)
{
    std::string dir = make_temp_dir("cq-import");
    FixturePack pack = fixture_pack("Format1Single");
    write_pack(dir + "/pack", pack);
    std::string longest = dir + "/" + std::string(255, 'n');
    ProgramResult result = run_import({dir + "/pack", longest});
    ASSERT_EQ(result.status, 0) << result.err;
    expect_clips(longest, pack);

    write_text_file(dir + "/pack/s.wav", "RIFF, not really");
    std::string too_long = dir + "/" + std::string(256, 'n');
    result = run_import({dir + "/pack", too_long});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "clatterquill-import: " + too_long + ": File name too long\n");
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"pack", std::string(255, 'n')}));
}

// The successful calls of a strace -f -y log, without the pid that begins
// each line: "fsync(3</dir/file>) = 0".
static std::vector<std::string> traced_calls(const std::string &log)
{
    std::vector<std::string> calls;
    for (const std::string &line : error_lines(read_file(log))) {
        // With -f each line starts with a process number and blanks, and the call begins at the
        // first other character. Lines that do not end in = 0 are dropped, so a failed sync or
        // rename cannot count as done.
        size_t call = line.find_first_not_of("0123456789 ");
        if (call != std::string::npos && line.ends_with(" = 0"))
            calls.push_back(line.substr(call));
    }
    return calls;
}

// Where the call that puts path on disk comes in calls; -1 when none does.
static long sync_index(const std::vector<std::string> &calls, const std::string &path)
{
    // With -y strace prints the path behind a descriptor in angle brackets. Matching the closing
    // bracket and parenthesis too keeps a directory from being taken for a file beneath it. The
    // first matching call is the one reported.
    for (size_t i = 0; i < calls.size(); i++)
        if ((calls[i].starts_with("fsync(") || calls[i].starts_with("fdatasync(")) &&
            calls[i].find("<" + path + ">)") != std::string::npos)
            return (long)i;
    return -1;
}

// A power cut cannot be made here; the order of the calls that guard
// against one is read with strace instead. Every clip reaches the disk,
// then the staging directory's names, then the rename, then the parent's
// entry; with --force the old set is removed only after that, so that the
// target names the whole old set or the whole new one at every moment.
TEST(ImportTarget, OnDiskBeforeTheRenameAndTheOldSetRemovedAfter)
{
    if (program_run({"strace", "-V"}).status != 0)
        GTEST_SKIP() << "needs strace (tools/setup-debian.sh test installs it)";
    std::string dir = std::filesystem::canonical(make_temp_dir("cq-import")).string();
    FixturePack pack = fixture_pack("Format1Single");
    write_pack(dir + "/pack", pack);
    // The order of the two rounds matters: the second imports over the set that the first one
    // left, after old.wav has been added to it.
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over an old set, --force" : "a new set");
        std::string log = dir + (existing ? "/forced.trace" : "/new.trace");
        // The trace covers the syncs, renames and removals, which is what the order is read from.
        // -y adds the path to each descriptor, since fsync by itself shows just a number.
        std::vector<std::string> args = {
            "strace", "-f", "-y", "-o", log,
            "-e", "trace=fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,rmdir",
            import_binary(), "--keep-levels"};
        if (existing) {
            write_text_file(dir + "/clips/old.wav", "old");
            args.push_back("--force");
        }
        args.insert(args.end(), {dir + "/pack", dir + "/clips"});
        // LeakSanitizer traces the process itself at its end, which a
        // traced process may not.
        ProgramResult result = program_run(args, {"LC_ALL=C", "ASAN_OPTIONS=detect_leaks=0"});
        if (result.status != 0 && result.err.find("ptrace") != std::string::npos)
            GTEST_SKIP() << "strace cannot trace here: " << result.err;
        ASSERT_EQ(result.status, 0) << result.err;
        expect_clips(dir + "/clips", pack);

        std::vector<std::string> calls = traced_calls(log);
        long renamed = -1;
        std::string staging;
        for (size_t i = 0; i < calls.size() && renamed < 0; i++)
            if (calls[i].starts_with("rename")) {
                // The first rename in the log is the one that puts the set in place. Its first
                // quoted argument is the staging directory, whichever of the three rename calls
                // was used.
                renamed = (long)i;
                size_t quote = calls[i].find('"');
                staging = calls[i].substr(quote + 1, calls[i].find('"', quote + 1) - quote - 1);
            }
        ASSERT_GE(renamed, 0) << read_file(log);
        ASSERT_TRUE(staging.starts_with(dir + "/.clips.import-")) << calls[renamed];
        long names = sync_index(calls, staging);
        EXPECT_GE(names, 0) << "the staging directory is synced\n" << read_file(log);
        EXPECT_LT(names, renamed) << read_file(log);
        // Takes the names from the finished set, so the about file has to be synced as well as the
        // clips. They are looked up under the staging path, because that is where they were when
        // they were written.
        for (const std::string &clip : files_in(dir + "/clips")) {
            long synced = sync_index(calls, staging + "/" + clip);
            EXPECT_GE(synced, 0) << clip << " is synced\n" << read_file(log);
            EXPECT_LT(synced, names) << clip << "\n" << read_file(log);
        }
        // sync_index gives the first sync of the parent, so this also demands that there is none
        // before the rename. A missing one gives -1 and fails here too.
        long parent = sync_index(calls, dir);
        EXPECT_GT(parent, renamed) << "the parent is synced after the rename\n" << read_file(log);
        for (size_t i = 0; i < calls.size(); i++) {
            bool removal = calls[i].starts_with("unlink") || calls[i].starts_with("rmdir");
            // After the rename the old set is found under the staging name, so removals on that
            // path are the old set being taken away. A new set has none, and then the loop checks
            // nothing.
            if (removal && calls[i].find(staging) != std::string::npos) {
                EXPECT_GT((long)i, parent) << "the old set is removed last: " << calls[i];
            }
        }
        for (const std::string &name : files_in(dir))
            EXPECT_FALSE(name.starts_with(".clips.import-")) << "left behind: " << name;
    }
}

// Noise, which FLAC cannot make much smaller than it is.
static std::vector<short> noise(double seconds, int rate, unsigned seed)
{
    std::vector<short> samples((size_t)(seconds * rate));
    for (short &sample : samples) {
        // Unsigned arithmetic wraps, so the generator is well defined and one seed gives the same
        // noise on each run.
        seed = seed * 1664525u + 1013904223u;
        // The top 16 bits less 32768 cover the whole 16-bit range. The cast binds before the
        // division, so the results lie between -16384 and 16383.
        sample = (short)((int)(seed >> 16) - 32768) / 2;
    }
    return samples;
}

// Version 2's defaults, eight variants of press and release for every key:
// 1760 clips of 0.5 s, about a second to write.
static void write_large_pack(const std::string &dir)
{
    std::filesystem::create_directories(dir);
    write_text_file(dir + "/config.json",
                    R"({"version": 2, "key_define_type": "multi", "sound": "p{0-7}.wav",
                        "soundup": "r{0-7}.wav", "defines": {}})");
    // The sixteen files get seeds 0 to 15, so no two are alike. Each holds 24,000 frames, and the
    // noise makes the importer write enough data to be caught in the middle.
    for (unsigned n = 0; n < 8; n++) {
        write_sound(dir + "/p" + std::to_string(n) + ".wav", noise(0.5, R48, n), 1, R48);
        write_sound(dir + "/r" + std::to_string(n) + ".wav", noise(0.5, R48, 8 + n), 1, R48);
    }
}

// The staging directory beside target, once it holds a clip.
static bool staging_holds_clips(const std::string &dir, const std::string &target)
{
    for (const std::string &name : files_in(dir))
        if (name.rfind("." + target + ".import-", 0) == 0 && !files_in(dir + "/" + name).empty())
            return true;
    return false;
}

// SIGINT or SIGTERM while the clips are written: the staging directory is
// removed, the target is as it was (an old set stays, --force or not), and
// the importer ends by that signal, as it would had it not cleaned up.
TEST(ImportInterrupted, BySignalWhileWriting)
{
    for (int signal_number : {SIGINT, SIGTERM}) {
        // Ties the two questions together to save a run: SIGINT meets a target that does not
        // exist, SIGTERM an old set with --force.
        bool existing = signal_number == SIGTERM;
        SCOPED_TRACE(strsignal(signal_number));
        std::string dir = make_temp_dir("cq-import");
        write_large_pack(dir + "/pack");
        std::vector<std::string> args = {import_binary(), dir + "/pack", dir + "/clips"};
        if (existing) {
            std::filesystem::create_directories(dir + "/clips");
            write_text_file(dir + "/clips/1e-1.wav", "old");
            args.insert(args.begin() + 1, "--force");
        }
        std::set<std::string> before = files_in(dir);
        ProgramRun run = program_start(args, {"LC_ALL=C"});
        double deadline = monotonic_seconds() + 20;
        // Ends on the first clip, on the importer's own end or after 20 s. The check below then
        // asks again for the staging directory, since just the first outcome leaves something to
        // interrupt.
        while (!staging_holds_clips(dir, "clips") && program_running(run) &&
               monotonic_seconds() < deadline)
            usleep(1000);
        ASSERT_TRUE(staging_holds_clips(dir, "clips")) << "no clip was being written";
        kill(run.pid, signal_number);
        ProgramResult result = program_wait(run);
        // A death by signal is reported as 128 plus the number, 130 for SIGINT and 143 for
        // SIGTERM, so an ordinary exit with status 1 would fail here.
        EXPECT_EQ(result.status, 128 + signal_number) << result.err;
        EXPECT_NE(result.err.find("clatterquill-import: interrupted; nothing was written"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(files_in(dir), before) << "no staging left behind";
        if (existing) {
            EXPECT_EQ(files_in(dir + "/clips"), std::set<std::string>{"1e-1.wav"});
        }
    }
}

// Imports that replace one set together each see the others' staging
// directories and swapped-out sets locked, never as leftovers; the set in
// place at the end is whole and nothing is left beside it.
static std::atomic<int> leftovers_told = 0;
static void count_leftover(const std::string &) { leftovers_told++; }

TEST(ImportTarget, ImportsReplacingOneSetTogetherLeaveNoLeftovers)
{
    std::string dir = make_temp_dir("cq-import");
    FixturePack pack = fixture_pack("NamedSingle");
    write_pack(dir + "/pack", pack);
    ImportRequest request = {dir + "/pack", dir + "/clips/set", "", true, true, false};
    ImportHooks hooks = {nullptr, count_leftover, nullptr, nullptr};
    // Each import runs one after another in its thread, so that one's sweep
    // meets the others at every step of theirs.
    constexpr int EACH = 15, TOGETHER = 12;
    leftovers_told = 0;
    std::string errors[TOGETHER];
    std::vector<std::thread> imports;
    for (int i = 0; i < TOGETHER; i++)
        imports.emplace_back([&, i] {
            for (int n = 0; n < EACH && errors[i].empty(); n++) {
                ImportResult result;
                import_run(request, hooks, &result, &errors[i]);
            }
        });
    for (std::thread &import : imports)
        import.join();
    for (const std::string &error : errors)
        EXPECT_EQ(error, "");
    EXPECT_EQ(leftovers_told, 0);
    EXPECT_EQ(files_in(dir + "/clips"), std::set<std::string>{"set"});
    expect_clips(dir + "/clips/set", pack);
}

// The staging directory of an import that was killed (SIGKILL, or a power
// cut) has lost its lock: the next import of that target removes it and
// says so. It leaves alone one that a running import holds, and those of
// other targets.
TEST(ImportTarget, LeftoversOfAKilledImportAreRemovedByTheNext)
{
    std::string dir = make_temp_dir("cq-import");
    write_large_pack(dir + "/pack");
    ProgramRun run = program_start({import_binary(), dir + "/pack", dir + "/clips"}, {"LC_ALL=C"});
    ASSERT_TRUE(wait_until([&] { return staging_holds_clips(dir, "clips"); }, 20))
        << "no clip was being written";
    // SIGKILL cannot be caught, so no cleanup runs and the staging directory stays, as after a
    // crash.
    kill(run.pid, SIGKILL);
    // The lock is released when the process is gone, so the test waits for that before it starts
    // the next import. Otherwise the directory could still look as if it were in use.
    program_wait(run);
    std::set<std::string> left = files_in(dir);
    left.erase("pack");
    ASSERT_EQ(left.size(), 1u) << "the killed import's staging directory";
    std::string leftover = *left.begin();

    // Follows the pattern of a staging directory for this target, so nothing but the lock sets it
    // apart from a leftover.
    std::string held = dir + "/.clips.import-Held00";
    std::filesystem::create_directories(held);
    // A flock belongs to the open descriptor and is held by this process until close. It has to
    // last beyond the import and the checks, which is why the descriptor is closed at the very
    // end.
    int lock = open(held.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    std::filesystem::create_directories(dir + "/.other.import-Other0");

    ProgramResult result = run_import({dir + "/pack", dir + "/clips"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The whole list is compared, so the removed directory is named once and nothing is said about
    // the two that stay.
    EXPECT_EQ(error_lines(result.err),
              std::vector<std::string>{"clatterquill-import: removed " + dir + "/" + leftover +
                                       ", left by an import that did not finish"});
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"pack", "clips", ".clips.import-Held00",
                                                     ".other.import-Other0"}));
    close(lock);
}

// A target on a file system that fills up: one line naming the clip and the
// cause, status 1, and the file system as it was, an old set with --force
// too.
TEST(ImportTarget, AFullFileSystemIsNamedAndLeftAsItWas)
{
    std::string dir = make_temp_dir("cq-import");
    write_large_pack(dir + "/pack");
    std::string small = make_temp_dir("cq-import-full");
    // The order counts: first a mount namespace of its own, then the tree made private so that
    // mounts do not spread to the rest of the machine, then the tmpfs. The process stays in that
    // namespace afterwards, and the mount goes with the last process in it.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs in a private mount namespace: "
                     << strerror(errno);
    // The pack lies on the ordinary file system and just the target on the small one. A clip of
    // noise is about 48 KB as raw samples, so 256 KiB are used up after a handful of clips, in the
    // middle of the import.
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over an old set, --force" : "a new set");
        std::vector<std::string> args = {dir + "/pack", small + "/clips"};
        if (existing) {
            std::filesystem::create_directories(small + "/clips");
            write_text_file(small + "/clips/1e-1.wav", "old");
            args.insert(args.begin(), "--force");
        }
        std::set<std::string> before = files_in(small);
        ProgramResult result = run_import(args);
        EXPECT_EQ(result.status, 1);
        std::vector<std::string> lines = error_lines(result.err);
        ASSERT_EQ(lines.size(), 1u) << result.err;
        // The path in the message is the one the clip would have had in the target. The file was
        // being written in the staging directory, whose name would tell the user nothing.
        std::string start = "clatterquill-import: " + small + "/clips/";
        EXPECT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
        std::string cause = ".flac: No space left on device";
        EXPECT_TRUE(lines[0].ends_with(cause)) << lines[0];
        EXPECT_EQ(files_in(small), before) << "no staging left behind";
        if (existing) {
            EXPECT_EQ(read_file(small + "/clips/1e-1.wav"), "old");
        }
    }
}

TEST(ImportCommandLine, HelpVersionAndMisuse)
{
    ProgramResult help = run_import({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *part : {"--install[=NAME]", "--system", "--force", "at most 8 variants", "Levels:",
                             "halves round up", CLIPS_ROOT})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    ProgramResult version = run_import({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("clatterquill-import (clatterquill) ", 0), 0u) << version.out;
    // Too few or too many operands, an unknown option and options that do not go together. Each
    // has to end with status 1 and an explanation on standard error, with nothing on standard
    // output.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {}, {"pack"}, {"a", "b", "c"}, {"--install", "x"}, {"--bogus", "a", "b"},
             {"--install=x", "a", "b"}, {"--install", "a", "b", "c"}, {"--system", "a", "b"}}) {
        ProgramResult result = run_import(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.out.empty());
        EXPECT_FALSE(result.err.empty());
    }
    // An empty name, one with a slash, two that start with a dot and one with a tab. The pack
    // named here does not exist, so the message also shows that the name is judged before the pack
    // is opened.
    for (const char *name : {"", "a/b", ".hidden", "..", "tab\there"}) {
        ProgramResult result = run_import({"--install", name, "pack"});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("is not a set name"), std::string::npos) << name;
    }
    // Nor may a directory written straight into a clip root bear such a name.
    std::string data_home = make_temp_dir("cq-data-home");
    ProgramResult into_root = program_run(
        {import_binary(), "pack", data_home + "/clatterquill/clips/EG Oreo"},
        {"LC_ALL=C", "XDG_DATA_HOME=" + data_home});
    EXPECT_EQ(into_root.status, 1);
    EXPECT_NE(into_root.err.find("/clatterquill/clips/EG Oreo: \"EG Oreo\" is not a set name: it "
                                 "holds a blank"),
              std::string::npos)
        << into_root.err;
    // The refusal comes before a folder is made, so even the missing folders above the clip root
    // do not appear.
    EXPECT_FALSE(std::filesystem::exists(data_home + "/clatterquill"));
    // A blank would have to be quoted wherever the set is named.
    ProgramResult blank = run_import({"--install=EG Oreo", "pack"});
    EXPECT_EQ(blank.status, 1);
    // The suggested name is what safe_set_name makes of the same text, as the table in
    // SafeNamesFromThePacksOwn shows, so the two have to change together.
    EXPECT_EQ(blank.err, "clatterquill-import: --install: \"EG Oreo\" is not a set name: it holds "
                         "a blank, which every command that names the set would have to quote "
                         "(try \"eg-oreo\")\n");
}

// The importer plays nothing and reads no keys: it needs neither OpenAL
// nor X, which a machine that only converts packs may not have.
TEST(ImportCommandLine, LinksNeitherOpenALNorX)
{
    ProgramResult dynamic = program_run({"readelf", "-d", import_binary()});
    if (dynamic.status != 0)
        GTEST_SKIP() << "needs readelf (binutils): " << dynamic.err;
    // Guards the checks below: if readelf printed no dependencies at all, not finding the
    // libraries would prove nothing. What is listed are the direct dependencies of the importer.
    EXPECT_NE(dynamic.out.find("(NEEDED)"), std::string::npos) << dynamic.out;
    for (const char *library : {"libopenal", "libX11", "libXtst", "libXi"})
        EXPECT_EQ(dynamic.out.find(library), std::string::npos) << library << "\n" << dynamic.out;
}

TEST(ImportNames, SafeNamesFromThePacksOwn)
{
    const std::pair<const char *, const char *> cases[] = {
        {"CherryMX Black - ABS keycaps", "cherrymx-black-abs-keycaps"},
        {"EG Oreo", "eg-oreo"},
        {"  ..Topre__(Realforce)!  ", "topre-realforce"},
        {"Häagen Dazs", "h-agen-dazs"},
        {"../../etc", "etc"},
        {"", "pack"},
        {"日本語", "pack"},
    };
    for (const auto &[pack_name, set_name] : cases) {
        // Letters become small, a run of other characters becomes one hyphen, and hyphens at
        // either end go. The two bytes of the umlaut in the fourth case count as such a run. If
        // nothing is left the name is pack.
        EXPECT_EQ(safe_set_name(pack_name), set_name) << pack_name;
        // A name made this way has to pass the importer's own test for set names, or an import
        // without a given name could be refused for a name the user did not choose.
        EXPECT_EQ(set_name_problem(safe_set_name(pack_name)), "") << pack_name;
    }
    EXPECT_EQ(safe_set_name(std::string(100, 'a')).size(), SAFE_NAME_LIMIT);
    // The last part of the path without a trailing slash, and without .zip in small or capital
    // letters.
    for (const auto &[path, base] : std::vector<std::pair<std::string, std::string>>{
             {"/dl/CherryMX Blue.zip", "CherryMX Blue"}, {"packs/oreo/", "oreo"},
             {"board.ZIP", "board"}, {"x", "x"}})
        EXPECT_EQ(pack_base_name(path), base) << path;
}

// What the importer writes beside the clips keeps the pack's name whole,
// however it is made, and the catalogue reads it back.
TEST(ImportNames, TheAboutFileKeepsThePacksNameWhole)
{
    std::string data_home = make_temp_dir("cq-data-home");
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    std::string root = data_home + "/clatterquill/clips";
    for (const char *name : {"CherryMX Black - ABS keycaps", " lead\\ing\nline [x]=y", "Ünï"}) {
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root + "/set");
        std::string error;
        ASSERT_TRUE(about_write(root + "/set", name, "", 0, &error)) << error;
        ClipSetAbout about = clip_set_about("set");
        ASSERT_NE(about.name, nullptr) << name;
        EXPECT_STREQ(about.name, name);
        EXPECT_EQ(about.description, nullptr);
        clip_set_about_free(&about);
    }
    write_text_file(root + "/set/about.ini", "# made by hand\r\n[Other]\r\nName=Not this\r\n"
                                             "[Clip set]\r\nName[de]=Nicht\r\nName=Mine\r\n"
                                             "Description=A one-line description\r\n");
    ClipSetAbout about = clip_set_about("set");
    EXPECT_STREQ(about.name, "Mine");
    EXPECT_STREQ(about.description, "A one-line description");
    clip_set_about_free(&about);
    about = clip_set_about("no-such-set");
    EXPECT_EQ(about.name, nullptr);
    EXPECT_EQ(about.description, nullptr);
}

// Without root, --install writes into the user's own clip root, making its
// missing folders, under a name made from the pack's; --list-clips then
// lists it. Nobody (through setpriv, which takes root) runs it where the
// machine allows, else the test's own user.
TEST(ImportInstall, IntoTheUsersOwnRootWithoutRoot)
{
    std::string dir = make_temp_dir("cq-import");
    FixturePack pack = fixture_pack("NamedSingle"); // its name: "DX"
    write_pack(dir + "/pack", pack);
    std::string data_home = dir + "/data";
    ASSERT_EQ(mkdir(data_home.c_str(), 0755), 0);
    // Opens the test's directory to other users, since the importer may run as another one below
    // and has to be able to read the pack.
    chmod(dir.c_str(), 0755);
    std::vector<std::string> as_nobody;
    // The conditions are tried from left to right: root, a data folder handed over to user 65534,
    // and a setpriv that works. If one fails as_nobody stays empty, and the same commands run as
    // the user of the test.
    if (geteuid() == 0 && chown(data_home.c_str(), 65534, 65534) == 0 &&
        program_run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "true"}).status == 0)
        as_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::vector<std::string> env = {"LC_ALL=C", "XDG_DATA_HOME=" + data_home};
    auto install = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = as_nobody;
        argv.insert(argv.end(), {import_binary(), "--keep-levels"});
        argv.insert(argv.end(), args.begin(), args.end());
        return program_run(argv, env);
    };
    std::string root = data_home + "/clatterquill/clips";

    // A pack that is refused leaves no folder behind.
    mkdir((dir + "/broken").c_str(), 0755);
    write_text_file(dir + "/broken/config.json", "{");
    ProgramResult refused = install({"--install", dir + "/broken"});
    EXPECT_EQ(refused.status, 1);
    // The folder clatterquill is the first one that the import would have to make, so its absence
    // covers those beneath it.
    EXPECT_FALSE(std::filesystem::exists(data_home + "/clatterquill")) << refused.err;

    ProgramResult installed = install({"--install", dir + "/pack"});
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_NE(installed.out.find("into " + root + "/dx\n"), std::string::npos) << installed.out;
    expect_clips(root + "/dx", pack);
    // The same pack goes in a second time under a name that is given, without touching the set dx
    // made from its own name.
    ProgramResult named = install({"--install", "mine", dir + "/pack"});
    ASSERT_EQ(named.status, 0) << named.err;
    expect_clips(root + "/mine", pack);
    ProgramResult again = install({"--install", dir + "/pack"});
    // On the command line a name that is taken is refused, even if it was derived from the pack.
    // The window's import, tested further down, takes another name instead.
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find(root + "/dx: already exists (--force replaces it)"), std::string::npos)
        << again.err;

    PrivateRun run = in_private_clip_root([] { return true; }, [&] {
        std::vector<std::string> list_env = quiet_program_env();
        list_env.push_back("XDG_DATA_HOME=" + data_home);
        return program_run({"", "--list-clips"}, list_env).out;
    });
    REQUIRE_PRIVATE_ROOT(run);
    // The whole text is compared, so the two sets must be listed in this order and no others. The
    // refused pack has to leave no entry.
    EXPECT_EQ(run.text, "Installed clip sets: dx mine\n");
}

// A pack of mouse clicks alone makes no set of its own, which would leave
// every key silent: --install and the window refuse it and say why, while a
// directory of its own takes its clicks and says what they are.
TEST(ImportInstall, AMouseOnlyPackMakesNoSetOfItsOwn)
{
    std::string dir = make_temp_dir("cq-import");
    FixturePack pack = fixture_pack("Mouse");
    write_pack(dir + "/pack", pack);
    std::string data_home = dir + "/data", root = data_home + "/clatterquill/clips";
    ProgramResult installed = program_run({import_binary(), "--install", dir + "/pack"},
                                          {"LC_ALL=C", "XDG_DATA_HOME=" + data_home});
    EXPECT_EQ(installed.status, 1);
    EXPECT_EQ(error_lines(installed.err).back(),
              "clatterquill-import: " + dir + "/pack/config.json: " + MOUSE_ONLY_REASON +
                  "; written into a directory of its own (clatterquill-import PACK DIR), its "
                  "ff clips can be copied into a keyboard set");
    EXPECT_FALSE(std::filesystem::exists(data_home + "/clatterquill"));

    ImportRequest request = {dir + "/pack", "", root, false, true, true};
    ImportResult result;
    std::string error;
    EXPECT_FALSE(import_run(request, {}, &result, &error));
    EXPECT_TRUE(result.mouse_only);
    EXPECT_NE(error.find(MOUSE_ONLY_REASON), std::string::npos) << error;

    ProgramResult own = run_import({dir + "/pack", dir + "/clicks"});
    ASSERT_EQ(own.status, 0) << own.err;
    EXPECT_NE(own.out.find("Mouse only: "), std::string::npos) << own.out;
    expect_clips(dir + "/clicks", pack);

    // A pack with a key beside its clicks is a keyboard pack.
    PackPlan plan;
    ASSERT_TRUE(config_read(R"({"audio_file": "m.wav", "config_version": "2",
                                "definition_method": "single", "definitions": {
                                  "MouseLeft": {"timing": [[0, 40]]},
                                  "KeyA": {"timing": [[40, 80]]}}})",
                            "config.json", &plan, &error))
        << error;
    EXPECT_FALSE(plan_mouse_only(plan));
}

// Remove takes the user's own set away, and only that: an installed set of
// the name shows again, and nothing else can be named.
TEST(ImportInstall, RemoveTakesOnlyTheUsersOwnSet)
{
    std::string data_home = make_temp_dir("cq-data-home");
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    std::string root = data_home + "/clatterquill/clips";
    std::filesystem::create_directories(root + "/mine/sub");
    write_text_file(root + "/mine/1e-1.flac", "");
    write_text_file(root + "/mine/sub/x", "");
    write_text_file(root + "/notes", "");
    std::filesystem::create_directories(data_home + "/outside");
    std::string error;
    for (const char *name : {"absent", "notes", "", ".", "..", "../outside", "a/b"}) {
        EXPECT_FALSE(user_set_remove(name, &error)) << name;
        EXPECT_NE(error.find("is no clip set of your own"), std::string::npos) << error;
    }
    std::filesystem::create_directories(root + "/EG Oreo"); // made by hand
    ASSERT_TRUE(user_set_remove("EG Oreo", &error)) << error;
    // Names as long as the file system takes, one ending in a character of
    // several bytes where the hidden name is cut.
    for (std::string name : {std::string(255, 'n'), std::string(238, 'n') + "\u00e9\u00e9"}) {
        std::filesystem::create_directories(root + "/" + name + "/sub");
        ASSERT_TRUE(user_set_remove(name, &error)) << name.size() << ": " << error;
    }
    ASSERT_TRUE(user_set_remove("mine", &error)) << error;
    // A set kept elsewhere and linked in loses its link, and only that.
    write_text_file(data_home + "/outside/1e-1.flac", "");
    ASSERT_EQ(symlink((data_home + "/outside").c_str(), (root + "/linked").c_str()), 0);
    ASSERT_TRUE(user_set_remove("linked", &error)) << error;
    std::set<std::string> left = files_in(root);
    EXPECT_EQ(left, std::set<std::string>{"notes"});
    EXPECT_TRUE(std::filesystem::exists(data_home + "/outside/1e-1.flac"));
    EXPECT_FALSE(user_set_remove("mine", &error));
}

// The window's import: named after the pack, and never over a set that is
// there, it takes the next free name.
TEST(ImportInstall, AWindowsImportTakesTheNextFreeName)
{
    std::string dir = make_temp_dir("cq-import");
    FixturePack pack = fixture_pack("NamedSingle"); // "DX"
    write_pack(dir + "/pack", pack);
    std::string root = dir + "/data/clatterquill/clips";
    ImportRequest request = {dir + "/pack", "", root, false, true, true};
    // The same request runs three times. The first finds dx free, the second and third find it
    // taken and count on from 2. result.target has to give the name really used, as the caller
    // could not know it.
    for (const char *expected : {"dx", "dx-2", "dx-3"}) {
        ImportResult result;
        std::string error;
        ASSERT_TRUE(import_run(request, {}, &result, &error)) << error;
        EXPECT_EQ(result.target, root + "/" + expected);
        EXPECT_EQ(result.pack_name, "DX");
        expect_clips(result.target, pack);
    }
}

// Another import takes the free name while this one decodes (the window's,
// which chose it before): the set goes under the next free one, named when
// it is written.
static std::string taken_meanwhile;
static void take_the_name(size_t, size_t)
{
    std::filesystem::create_directories(taken_meanwhile);
}

TEST(ImportInstall, ANameTakenWhileTheWindowsImportDecodesGivesWayToTheNextFreeOne)
{
    std::string dir = make_temp_dir("cq-import");
    FixturePack pack = fixture_pack("NamedSingle"); // "DX"
    write_pack(dir + "/pack", pack);
    std::string root = dir + "/data/clatterquill/clips";
    std::filesystem::create_directories(root + "/dx");
    taken_meanwhile = root + "/dx-2";
    ImportRequest request = {dir + "/pack", "", root, false, true, true};
    ImportResult result;
    std::string error;
    ASSERT_TRUE(import_run(request, {nullptr, nullptr, take_the_name, nullptr}, &result, &error))
        << error;
    EXPECT_EQ(result.target, root + "/dx-3");
    expect_clips(result.target, pack);
    EXPECT_EQ(files_in(root), (std::set<std::string>{"dx", "dx-2", "dx-3"}));
}

// A target's missing folders are made; when the import fails, the folders
// it made are removed again.
TEST(ImportTarget, MissingFoldersAboveTheTargetAreMade)
{
    std::string dir = make_temp_dir("cq-import");
    FixturePack pack = fixture_pack("NamedSingle");
    write_pack(dir + "/pack", pack);
    ProgramResult made = run_import({dir + "/pack", dir + "/clips/blue"});
    ASSERT_EQ(made.status, 0) << made.err;
    expect_clips(dir + "/clips/blue", pack);
    mkdir((dir + "/broken").c_str(), 0755);
    write_text_file(dir + "/broken/config.json", "{");
    ProgramResult refused = run_import({dir + "/broken", dir + "/new/deeper/blue"});
    EXPECT_EQ(refused.status, 1);
    // Looks at the topmost folder that was missing, so both new and deeper must be gone, not just
    // the last one.
    EXPECT_FALSE(std::filesystem::exists(dir + "/new")) << refused.err;
    write_text_file(dir + "/file", "");
    ProgramResult under_file = run_import({dir + "/pack", dir + "/file/blue"});
    EXPECT_EQ(under_file.status, 1);
    // A plain file stands where a folder is needed. The message names that file instead of the
    // target, since it is what the user has to change.
    EXPECT_EQ(under_file.err, "clatterquill-import: " + dir + "/file: Not a directory\n");
}

// Imports started together into a root that is not there yet each make
// what is missing or find it made by another: none fails for it.
TEST(ImportTarget, ParentsMadeByImportsRunningTogether)
{
    std::string dir = make_temp_dir("cq-import");
    constexpr int TREES = 60, TOGETHER = 8;
    for (int tree = 0; tree < TREES; tree++) {
        std::string base = dir + "/" + std::to_string(tree) + "/data/clatterquill/clips/";
        std::atomic<int> ready = 0;
        std::string errors[TOGETHER];
        std::vector<std::thread> imports;
        for (int i = 0; i < TOGETHER; i++)
            imports.emplace_back([&, i] {
                ready++;
                while (ready < TOGETHER) {
                }
                std::vector<std::string> made;
                parents_make(base + std::to_string(i), &made, &errors[i]);
            });
        for (std::thread &import : imports)
            import.join();
        for (const std::string &error : errors)
            ASSERT_EQ(error, "") << "tree " << tree;
        ASSERT_TRUE(std::filesystem::is_directory(base));
    }
}

// --system --install writes the set into the installed clip root, where
// --list-clips and --clips find it; a user who may not write there is told
// why and what to do, and nothing is written. That user is nobody where the
// test runs as root (through setpriv, which takes root), else the test's
// own user, whose private clip root is made read-only for it.
TEST(ImportInstall, IntoTheClipRoot)
{
    std::string dir = make_temp_dir("cq-import");
    FixturePack pack = fixture_pack("NamedSingle");
    write_pack(dir + "/pack", pack);
    chmod(dir.c_str(), 0755);
    PrivateRun run = in_private_clip_root(
        [] { return std::filesystem::create_directories(CLIPS_ROOT); },
        [&] {
            std::string report;
            std::vector<std::string> denied_argv = {import_binary(), "--system", "--install",
                                                    "mine", dir + "/pack"};
            if (geteuid() == 0)
                denied_argv.insert(denied_argv.begin(), {"setpriv", "--reuid=65534",
                                                         "--regid=65534", "--clear-groups"});
            chmod(CLIPS_ROOT, 0555);
            ProgramResult denied = program_run(denied_argv);
            chmod(CLIPS_ROOT, 0755);
            report += "denied " + std::to_string(denied.status) + ": " + denied.err;
            report += "left: " + std::to_string(files_in(CLIPS_ROOT).size()) + "\n";
            ProgramResult installed = run_import({"--system", "--install", "mine", dir + "/pack"});
            report += "installed " + std::to_string(installed.status) + ": " + installed.err;
            ProgramResult listed = program_run({"", "--list-clips"}, quiet_program_env());
            report += "listed: " + listed.out;
            size_t files = files_in(std::string(CLIPS_ROOT) + "/mine").size();
            report += "files: " + std::to_string(files) + "\n";
            ProgramResult again = run_import({"--system", "--install", "mine", dir + "/pack"});
            report += "again " + std::to_string(again.status) + ": " + again.err;
            ProgramResult longest = run_import({"--system", "--install", std::string(255, 'n'), dir + "/pack"});
            report += "longest " + std::to_string(longest.status) + ": " + longest.err;
            ProgramResult too_long =
                run_import({"--system", "--install", std::string(256, 'n'), dir + "/pack"});
            report += "too long " + std::to_string(too_long.status) + ": " + too_long.err;
            return report;
        });
    REQUIRE_PRIVATE_ROOT(run);
    EXPECT_NE(run.text.find("installed 0: listed"), std::string::npos) << run.text;
    EXPECT_NE(run.text.find("listed: Installed clip sets: mine"), std::string::npos) << run.text;
    EXPECT_NE(run.text.find("files: 6\n"), std::string::npos) << run.text;
    EXPECT_NE(run.text.find("again 1: clatterquill-import: " + std::string(CLIPS_ROOT) +
                            "/mine: already exists"),
              std::string::npos)
        << run.text;
    EXPECT_NE(run.text.find("longest 0: too long 1: clatterquill-import: " +
                            std::string(CLIPS_ROOT) + "/" + std::string(256, 'n') +
                            ": File name too long\n"),
              std::string::npos)
        << run.text;
    EXPECT_NE(run.text.find(std::string("denied 1: clatterquill-import: ") + CLIPS_ROOT +
                            ": Permission denied (the installed sets of every user need root: "
                            "sudo clatterquill-import --system --install NAME PACK; without "
                            "--system the set goes into your own)\nleft: 0\n"),
              std::string::npos)
        << run.text;
}

// ---------------------------------------------------------------------------
// End to end: the imported set played by clatterquill under Xvfb

constexpr ClipTone PACK_TONES[] = {
    {"1e-1", 1000}, {"1e-0", 2000}, {"36-1", 1400}, {"36-0", 2800}, {"ff-1", 700}, {"ff-0", 3600},
};

// A session whose pack the test writes into session.dir/pack.
static Session import_session()
{
    Session session;
    session.dir = make_temp_dir("cq-import-e2e");
    session.clips = session.dir + "/clips";
    session.wav = session.dir + "/out.wav";
    // Just the pack folder is made. The clips folder must not exist yet, because the importer
    // refuses an existing target without --force.
    std::filesystem::create_directories(session.dir + "/pack");
    return session;
}

// Imports the pack into session.clips and starts clatterquill -v on it.
static testing::AssertionResult import_and_start(Session &session)
{
    // Gives an AssertionResult instead of asserting, so the test that calls it stops and prints
    // the importer's or the program's own output as the reason.
    ProgramResult imported = run_import({session.dir + "/pack", session.clips});
    if (imported.status != 0)
        return testing::AssertionFailure() << "import: " << imported.err;
    std::string config = write_openal_config(session.dir, session.wav, "", "sample-type = int16");
    if (!session_start(session, {"", "-v", "-p", session.clips}, config, WARM_UP_F12))
        return testing::AssertionFailure() << session.failure << "\n"
                                           << read_file(session.run.err_path);
    return testing::AssertionSuccess();
}

TEST(ImportEndToEnd, EachKeyPlaysItsSlice)
{
    Session session = import_session();
    // One sprite of 40 ms tones, in the order of PACK_TONES, 60 ms apart.
    std::vector<short> samples;
    for (const ClipTone &t : PACK_TONES) {
        std::vector<short> part = key_tone(t.hz, 0.04, R48);
        // Adds 960 zero samples, 20 ms, behind the 1920 of the tone. Entry n of PACK_TONES then
        // starts at 60 n ms, which gives the timings 0, 60, 120, 180, 240 and 300 in the config.
        part.resize(part.size() + 960);
        samples.insert(samples.end(), part.begin(), part.end());
    }
    write_sound(session.dir + "/pack/sprite.wav", samples, 1, R48);
    write_text_file(session.dir + "/pack/config.json",
                    R"({"audio_file": "sprite.wav", "config_version": "2",
                        "definition_method": "single", "definitions": {
                          "KeyA": {"timing": [[0, 40], [60, 100]]},
                          "ShiftRight": {"timing": [[120, 160], [180, 220]]},
                          "MouseLeft": {"timing": [[240, 280], [300, 340]]}}})");
    ASSERT_TRUE(import_and_start(session));
    usleep(200000);
    // X keycodes lie 8 above the codes in the clip names: 38 is 30, or 1e, and 62 is 54, or 36.
    // Both times are longer than the 40 ms of a tone, so press and release are heard as separate
    // bursts.
    xserver_hold_key(session.server, 38, 0.12, 0.2);  // A
    xserver_hold_key(session.server, 62, 0.12, 0.2);  // Right Shift
    xserver_hold_button(session.server, 1, 0.12, 0.2);
    session_end(session, 0.4);
    // The render lies in the session's directory, so it is read before the session is cleaned up.
    std::vector<Burst> bursts = render_bursts(session.wav);
    session_cleanup(session);
    EXPECT_EQ(tones_heard(bursts, PACK_TONES),
              (std::vector<std::string>{"1e-1", "1e-0", "36-1", "36-0", "ff-1", "ff-0"}));
}

// A pack that asks for a random pitch, imported and played by the built
// program: eight presses of A, each at a pitch of its own within 4 % of the
// tone's, and -v says the set's variation.
TEST(ImportEndToEnd, ARandomPitchPackIsHeardAtVaryingPitch)
{
    Session session = import_session();
    write_sound(session.dir + "/pack/a.wav", key_tone(1000, 0.2, R48), 1, R48);
    write_text_file(session.dir + "/pack/config.json",
                    R"({"audio_file": "a.wav", "config_version": "2",
                        "definition_method": "single", "options": {"random_pitch": true},
                        "definitions": {"KeyA": {"timing": [[0, 200]]}}})");
    ASSERT_TRUE(import_and_start(session));
    usleep(200000);
    // The presses are 0.35 s apart and the tone lasts 0.2 s, or about 0.21 s at the lowest pitch,
    // so they do not run together. The config gives no release, hence eight presses make eight
    // bursts.
    for (int i = 0; i < 8; i++)
        xserver_hold_key(session.server, 38, 0.1, 0.25); // A
    session_end(session, 0.4);
    RenderedAudio audio = read_rendered_wav(session.wav);
    std::vector<Burst> bursts = render_bursts(session.wav);
    session_cleanup(session);
    EXPECT_NE(session.result.err.find("The clip set's pitch varies by up to 4% either way"),
              std::string::npos)
        << session.result.err;
    ASSERT_EQ(bursts.size(), 8u);
    // The start values lie outside what a factor can be, so the first burst sets both.
    double low = 2, high = 0;
    for (const Burst &burst : bursts) {
        double factor = burst_tone_hz(audio, burst) / 1000;
        // The set may vary by 4 percent either way, and the extra 0.001 allows for the error in
        // measuring the pitch: between 959 and 1041 Hz for this tone.
        EXPECT_NEAR(factor, 1.0, 0.04 + 0.001);
        low = std::min(low, factor);
        high = std::max(high, factor);
    }
    // Eight draws from a range of 8 % all within 1 % of each other: about
    // three runs in a million.
    EXPECT_GT(high - low, 0.01) << "the presses kept one pitch";
}
