// The clip sets that the build renders, as they are once installed: copied
// into a private clip root, listed by --list-clips, and played by the built
// program without -p (the default set) and with --clips=NAME, under a private
// Xvfb with a key injected through XTest and the sound rendered by OpenAL
// Soft's wave writer. A render is told apart by cross-correlating its press
// with every variant of that key in each set.
#include "frame/options.h"
#include "support/fixtures.h"
#include "support/openal_config.h"
#include "support/private_root.h"
#include "support/program.h"
#include "support/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <sndfile.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

static const std::string installed_root = CLIPS_ROOT;
static const char *const BUILT_SETS[] = {"clatterquill", "thock", "typewriter"};
constexpr int VARIANTS = 6;
constexpr int KEYCODE_A = 38;       // code 30: clips 1e-1-N and 1e-0-N
constexpr WarmUpKey WARM_UP = {97, "scancode 89/"}; // no built set has a clip for code 89
constexpr int RATE = 48000;

// The build renders its sets into clips/ beside the program.
static std::string built_clips_dir()
{
    return fs::path(CLATTERQUILL_BINARY).parent_path() / "clips";
}

static bool built_sets_present()
{
    for (const char *set : BUILT_SETS)
        if (!fs::is_regular_file(built_clips_dir() + "/" + set + "/1e-1-0.flac"))
            return false;
    return true;
}

#define REQUIRE_BUILT_SETS()                                                                   \
    do {                                                                                       \
        if (!built_sets_present())                                                             \
            GTEST_SKIP() << "the build has not rendered its clip sets into "                   \
                         << built_clips_dir() << " (build the clipsets target)";               \
    } while (0)

// What cmake --install does with the sets, inside the private tmpfs.
static bool install_built_sets()
{
    std::error_code error;
    fs::create_directories(installed_root, error);
    if (!error)
        fs::copy(built_clips_dir(), installed_root, fs::copy_options::recursive, error);
    if (error)
        errno = error.value();
    return !error;
}

// ---- The listing ----

static std::string shown_run(const ProgramResult &result)
{
    return "status " + std::to_string(result.status) + "\n[stdout]\n" + result.out + "[stderr]\n" +
           result.err;
}

TEST(InstalledSets, ListingNamesTheThreeBuiltSets)
{
    REQUIRE_BUILT_SETS();
    const std::string dir = make_temp_dir("cq-isets");
    const std::vector<std::string> env = {"DISPLAY", "CLATTERQUILL_WAV_DIR",
                                          "ALSOFT_CONF=" + write_openal_config(dir, "")};
    PrivateRun run = in_private_clip_root(install_built_sets, [&] {
        return shown_run(program_run({"", "--list-clips"}, env)) +
               shown_run(program_run({"", "--clips=type/writer"}, env));
    });
    REQUIRE_PRIVATE_ROOT(run);
    EXPECT_EQ(run.text, "status 0\n[stdout]\nInstalled clip sets: clatterquill thock typewriter\n"
                        "[stderr]\n"
                        "status 1\n[stdout]\n[stderr]\nNot a clip set name: \"type/writer\"\n"
                        "Installed sets are: clatterquill thock typewriter\n");
    fs::remove_all(dir);
}

// The install rules and the program agree on where the sets go, whatever
// the prefix this build was configured with.
TEST(InstalledSets, InstallPutsThemWhereTheProgramLooks)
{
    REQUIRE_BUILT_SETS();
    const std::string stage = make_temp_dir("cq-stage");
    BuildLists lists = build_lists_keep();
    ProgramResult install =
        program_run({CMAKE_PROGRAM, "--install", BUILD_DIR}, {"DESTDIR=" + stage}, 120);
    build_lists_restore(lists);
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    for (const char *set : BUILT_SETS) {
        EXPECT_TRUE(fs::is_regular_file(stage + installed_root + "/" + set + "/1e-1-0.flac")) << set;
        // Its name and one line of description, for the window's list.
        std::string about = read_file(stage + installed_root + "/" + set + "/about.ini");
        EXPECT_EQ(about.rfind("[Clip set]\nName=", 0), 0u) << set << ": " << about;
        EXPECT_NE(about.find("\nDescription="), std::string::npos) << set << ": " << about;
    }
    EXPECT_TRUE(fs::is_directory(stage + DEFAULT_CLIP_DIR));
    EXPECT_TRUE(fs::is_symlink(stage + INSTALL_PREFIX + "/bin/clatterquill"));
}

// ---- Playing ----

// In the private namespace: the program records on a private X server, one
// press of A is held long enough that its clip ends before the release, and
// ending the X server ends the program. The render is left in dir.
static std::string render_key_press(const std::string &dir, const std::vector<std::string> &options)
{
    Session session;
    session.dir = dir;
    session.wav = dir + "/out.wav";
    std::string config =
        write_openal_config(dir, session.wav, "frequency = 48000\nsample-type = int16");
    std::vector<std::string> args = {"", "-v"};
    args.insert(args.end(), options.begin(), options.end());
    bool recording = session_start(session, args, config, WARM_UP, {}, 20);
    if (recording) {
        usleep(300000);
        xserver_hold_key(session.server, KEYCODE_A, 0.4, 0.5);
    }
    session_end(session, 0);
    return std::string(recording ? "recorded" : "never recorded: " + session.failure) +
           ", status " + std::to_string(session.result.status) + "\n" + session.result.err;
}

static std::vector<float> read_clip(const std::string &path)
{
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return {};
    std::vector<float> samples(info.frames * info.channels);
    sf_count_t got = sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    if (info.channels != 1 || info.samplerate != RATE || got != info.frames)
        return {};
    return samples;
}

// Both channels added: the placement gives each a constant gain, so the sum
// has the clip's own shape.
static std::vector<float> mixed(const RenderedAudio &audio)
{
    std::vector<float> sum(audio.frames());
    for (size_t f = 0; f < sum.size(); f++)
        for (int c = 0; c < audio.channels; c++)
            sum[f] += audio.samples[f * audio.channels + c];
    return sum;
}

static size_t first_sound(const std::vector<float> &render, float threshold)
{
    for (size_t f = 0; f < render.size(); f++)
        if (std::fabs(render[f]) > threshold)
            return f;
    return render.size();
}

// The best normalised correlation of the clip with the render, for starts
// from 20 ms before the first sound up to just after it.
static double best_correlation(const std::vector<float> &render, size_t onset,
                               const std::vector<float> &clip)
{
    double clip_energy = 0;
    for (float x : clip)
        clip_energy += (double)x * x;
    double best = 0;
    size_t earliest = onset > RATE / 50 ? onset - RATE / 50 : 0;
    for (size_t start = earliest; start <= onset + RATE / 1000; start++) {
        if (start + clip.size() > render.size())
            break;
        double product = 0, energy = 0;
        for (size_t i = 0; i < clip.size(); i++) {
            product += (double)render[start + i] * clip[i];
            energy += (double)render[start + i] * render[start + i];
        }
        if (energy > 0 && clip_energy > 0)
            best = std::max(best, product / std::sqrt(energy * clip_energy));
    }
    return best;
}

// The closest of a set's press variants of A.
static double set_likeness(const std::vector<float> &render, size_t onset, const char *set)
{
    double best = 0;
    for (int v = 0; v < VARIANTS; v++) {
        std::string path = built_clips_dir() + "/" + set + "/1e-1-" + std::to_string(v) + ".flac";
        std::vector<float> clip = read_clip(path);
        EXPECT_FALSE(clip.empty()) << path;
        if (!clip.empty())
            best = std::max(best, best_correlation(render, onset, clip));
    }
    return best;
}

struct PlayCase {
    const char *name;
    std::vector<std::string> options;
    const char *set; // the set that must sound
};

// The test's name in listings, rather than the bytes of the record.
static void PrintTo(const PlayCase &c, std::ostream *os)
{
    *os << c.name;
}

class InstalledSetPlays : public testing::TestWithParam<PlayCase> {};

TEST_P(InstalledSetPlays, KeyPressSoundsLikeThatSetsOwnClip)
{
    REQUIRE_BUILT_SETS();
    const PlayCase &c = GetParam();
    const std::string dir = make_temp_dir("cq-isets");
    PrivateRun run =
        in_private_clip_root(install_built_sets, [&] { return render_key_press(dir, c.options); }, 120);
    REQUIRE_PRIVATE_ROOT(run);
    ASSERT_EQ(run.text.rfind("recorded, status 1\n", 0), 0u) << run.text;
    const std::string set_dir = installed_root + "/" + c.set;
    EXPECT_NE(run.text.find("Using wav dir: \"" + set_dir + "\""), std::string::npos) << run.text;
    EXPECT_NE(run.text.find("Loaded \"" + set_dir + "/1e-1-0.flac\""), std::string::npos) << run.text;

    RenderedAudio audio = read_rendered_wav(dir + "/out.wav");
    ASSERT_EQ(audio.channels, 2);
    ASSERT_EQ(audio.rate, RATE);
    std::vector<float> render = mixed(audio);
    // The warm-up key has no clip, so the first sound is the press of A.
    size_t onset = first_sound(render, 0.01f);
    ASSERT_LT(onset + RATE / 10, render.size()) << "no key sound in the render";
    float press_peak = 0;
    for (size_t f = onset; f < onset + RATE / 10; f++)
        press_peak = std::max(press_peak, std::fabs(render[f]));
    EXPECT_GT(press_peak, 0.1f);

    for (const char *set : BUILT_SETS) {
        double likeness = set_likeness(render, onset, set);
        if (std::string(set) == c.set)
            EXPECT_GT(likeness, 0.98) << "the render is not " << set << "'s clip";
        else
            EXPECT_LT(likeness, 0.7) << "the render is much like " << set << "'s clip";
        RecordProperty(std::string("likeness_") + set, std::to_string(likeness));
    }
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, InstalledSetPlays,
    testing::Values(PlayCase{"DefaultSet", {}, "clatterquill"},
                    PlayCase{"ClipsTypewriter", {"--clips=typewriter"}, "typewriter"},
                    PlayCase{"ClipsThock", {"--clips=thock"}, "thock"}),
    case_name<PlayCase>);
