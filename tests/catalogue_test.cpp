// The clip-set catalogue on a real directory tree at the fixed clip root, and
// the device list of real OpenAL Soft.
#include "frame/catalogue.h"
#include "frame/cmdline.h"
#include "frame/options.h"
#include "support/fixtures.h"
#include "support/openal_config.h"
#include "support/private_root.h"
#include "support/program.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <getopt.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Checks how clip sets are listed, named and chosen, how a set's about file is read, and how audio
// devices are listed, by direct calls and by whole runs of the program. Most catalogue cases hand
// in_private_clip_root two functions: one fills the clip root, the other probes it and returns
// everything it saw as one string. That string comes back in run.text, is looked at only after
// REQUIRE_PRIVATE_ROOT, and is compared with an expected text built in the same layout. The user's
// own sets live in a temporary directory outside the private root, reached through XDG_DATA_HOME,
// so they outlast a case and have to be cleared between cases.
static const std::string clip_root = CLIPS_ROOT;

// Each case runs in a child with a private tmpfs at the directory that holds
// the clip root (support/private_root.h).

// ---- Building clip trees (only ever inside the private tmpfs) ----

static bool make_dirs(const std::string &path)
{
    // Starting at 1 keeps the first part from being empty. For "/a/b/c" the loop makes "/", "/a"
    // and "/a/b", and the return line makes the full path.
    for (size_t slash = 1; slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        // EEXIST counts as success because sets share their parents: the second set under a root
        // finds the root already made.
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// The clip root comes into being as a parent of the first set, so an empty list of names makes
// nothing at all. Stops at the first failure, leaving the sets made so far.
static bool make_sets(const std::vector<std::string> &names)
{
    for (const std::string &name : names)
        if (!make_dirs(clip_root + "/" + name))
            return false;
    return true;
}

static bool make_file(const std::string &path)
{
    // Creates an empty file but no parent directories, so whoever calls this makes the directory
    // first.
    FILE *file = fopen(path.c_str(), "w");
    return file && fclose(file) == 0;
}

static bool make_root_only()
{
    return make_dirs(clip_root);
}

// Unsorted both in the order of creation and in its reverse, since tmpfs
// gives its entries back newest first.
static bool make_byte_order_sets()
{
    // Creation order is alpha, Gamma, beta and its reverse is beta, Gamma, alpha. Neither equals
    // the expected Gamma, alpha, beta, so a listing that does not sort cannot pass by luck.
    return make_sets({"alpha", "Gamma", "beta"});
}

// One true set among a hidden directory, a file, links and a FIFO.
static bool make_mixed_entries()
{
    // The sets come first in the chain because making them creates the clip root that the later
    // entries need. The alias leads to a real set, so a listing that followed links here would
    // show one more name than "set".
    return make_sets({"set", ".hidden"}) && make_file(clip_root + "/notes.txt") &&
           symlink("set", (clip_root + "/alias").c_str()) == 0 &&
           symlink("nowhere", (clip_root + "/dangling").c_str()) == 0 &&
           mkfifo((clip_root + "/pipe").c_str(), 0644) == 0;
}

static bool make_no_set_entries()
{
    return make_sets({".hidden"}) && make_file(clip_root + "/notes.txt") &&
           symlink(clip_data_dir().c_str(), (clip_root + "/alias").c_str()) == 0;
}

static std::vector<std::string> many_names()
{
    std::vector<std::string> names;
    for (int i = 0; i < 300; i++) {
        char name[16];
        // 7919 shares no factor with 300, so the products taken modulo 300 hit each number from 0
        // to 299 once, in scrambled order: set000, set119, set238, set057 and so on.
        snprintf(name, sizeof name, "set%03d", i * 7919 % 300);
        names.push_back(name);
    }
    return names;
}

// ---- Probes ----

static std::string listed_sets()
{
    // A null result and a list without names give different texts, "null" and "list:", so a case
    // can tell which one it got.
    char **sets = clip_sets_list();
    if (!sets)
        return "null";
    std::string text = "list:";
    for (char **name = sets; *name; name++)
        text += std::string(" ") + *name;
    string_list_free(sets);
    return text;
}

// Real and expected results both pass through this layout. The labels keep the two streams apart,
// so a message on the wrong stream makes the texts differ even when its words are right.
static std::string shown_run(int status, const std::string &out, const std::string &err)
{
    return "status " + std::to_string(status) + "\n[stdout]\n" + out + "[stderr]\n" + err + "[end]\n";
}

// One run of the program: the arguments without the leading program name, then the exit status and
// the exact text expected on each stream.
struct CommandCase {
    std::vector<std::string> args;
    int status;
    std::string out, err;
};

static std::string run_commands(const std::vector<CommandCase> &cases)
{
    std::string text;
    // The runs are joined in the order of the cases because a probe hands back a single string;
    // expected_runs has to walk the same cases in the same order.
    for (const CommandCase &c : cases) {
        std::vector<std::string> argv = {""};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProgramResult result = program_run(argv, quiet_program_env());
        text += shown_run(result.status, result.out, result.err);
    }
    return text;
}

static std::string expected_runs(const std::vector<CommandCase> &cases)
{
    std::string text;
    for (const CommandCase &c : cases)
        text += shown_run(c.status, c.out, c.err);
    return text;
}

// ---- clip_sets_list ----

TEST(ClipSetCatalogue, ListsTheSetDirectoriesOfTheClipRoot)
{
    std::string many_listed = "list:";
    const std::vector<std::string> many = many_names();
    // Pads to three digits as many_names does, but counts upward: 7 gives set007, 42 gives set042,
    // 123 gives set123. Byte order and number order agree only because of the padding.
    for (int i = 0; i < 300; i++)
        many_listed += " set" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i);

    struct ListCase {
        const char *what;
        std::function<bool()> populate;
        std::string listed;
    };
    // A populate function that only returns true leaves the clip root unmade. With no set to show,
    // the catalogue gives null and not an empty list, whether the root is missing, empty, a plain
    // file or full of other things.
    const std::vector<ListCase> cases = {
        {"byte order, capitals first", make_byte_order_sets, "list: Gamma alpha beta"},
        {"hidden names, files, links and FIFOs left out", make_mixed_entries, "list: set"},
        {"no entry counts as a set", make_no_set_entries, "null"},
        {"root holding only . and ..", make_root_only, "null"},
        {"root missing", [] { return true; }, "null"},
        {"root is a regular file", [] { return make_file(clip_root); }, "null"},
        {"three hundred sets", [&many] { return make_sets(many); }, many_listed},
    };
    for (const ListCase &c : cases) {
        PrivateRun run = in_private_clip_root(c.populate, listed_sets);
        REQUIRE_PRIVATE_ROOT(run);
        EXPECT_EQ(run.text, c.listed) << c.what;
    }
}

TEST(ClipSetCatalogue, ListingCommandAndClipsMessageShowTheInstalledSets)
{
    // The listing asked for goes to stdout with status 0, while a refused name puts the same list
    // on stderr with status 1. A name holding a slash is refused wherever the slash stands.
    const std::vector<CommandCase> with_sets = {
        {{"--list-clips"}, 0, "Installed clip sets: Gamma alpha beta\n", ""},
        // The first command that ends the run wins; nothing after it is read.
        {{"--list-clips", "--bogus", "-h"}, 0, "Installed clip sets: Gamma alpha beta\n", ""},
        {{"--clips=a/b"}, 1, "", "Not a clip set name: \"a/b\"\nInstalled sets are: Gamma alpha beta\n"},
        {{"--clips="}, 1, "", "Not a clip set name: \"\"\nInstalled sets are: Gamma alpha beta\n"},
        {{"--clips=/alpha", "--list-clips"}, 1, "",
         "Not a clip set name: \"/alpha\"\nInstalled sets are: Gamma alpha beta\n"},
        // A well-formed name is accepted whether installed or not.
        {{"--clips=not-installed", "--list-clips"}, 0, "Installed clip sets: Gamma alpha beta\n", ""},
    };
    PrivateRun run = in_private_clip_root(make_byte_order_sets, [&] { return run_commands(with_sets); });
    REQUIRE_PRIVATE_ROOT(run);
    EXPECT_EQ(run.text, expected_runs(with_sets));

    // With nothing to list, the line ends right after the colon, without a trailing blank. The
    // same expectation serves a missing root and an empty one.
    const std::vector<CommandCase> without_sets = {
        {{"--list-clips"}, 0, "Installed clip sets:\n", ""},
        {{"--clips=x/y"}, 1, "", "Not a clip set name: \"x/y\"\nInstalled sets are:\n"},
    };
    run = in_private_clip_root([] { return true; }, [&] { return run_commands(without_sets); });
    REQUIRE_PRIVATE_ROOT(run);
    EXPECT_EQ(run.text, expected_runs(without_sets)) << "root missing";
    run = in_private_clip_root(make_root_only, [&] { return run_commands(without_sets); });
    REQUIRE_PRIVATE_ROOT(run);
    EXPECT_EQ(run.text, expected_runs(without_sets)) << "root empty";
}

// ---- The user's root beside the installed one ----

// The clip directory each --clips option chooses, one a line.
static std::string dirs_chosen(std::initializer_list<const char *> options)
{
    std::string chosen;
    for (const char *option : options) {
        char *argv[] = {(char *)"clatterquill", (char *)option, nullptr};
        // Setting optind to 0 makes glibc's getopt start afresh. Several argument vectors are
        // parsed in one process here, and without the reset a later parse would go on from where
        // the one before it stopped.
        optind = 0;
        cmdline_parse(2, argv);
        // Options is shared by all parses, so the directory is copied out before the next option
        // can replace it.
        chosen += std::string(Options.clip_dir) + "\n";
    }
    return chosen;
}

// A user's data home of its own (outside the private clip root), with the
// sets given, and what the catalogue makes of the names probed.
struct TwoRoots {
    std::string data_home, user_root;
};

// Only the data home is created. The user's root stays a mere path, so each case decides whether
// it exists and as what.
static TwoRoots two_roots()
{
    TwoRoots roots;
    roots.data_home = make_temp_dir("cq-data-home");
    roots.user_root = roots.data_home + "/clatterquill/clips";
    return roots;
}

static bool make_user_sets(const TwoRoots &roots, const std::vector<std::string> &names)
{
    for (const std::string &name : names)
        if (!make_dirs(roots.user_root + "/" + name))
            return false;
    return true;
}

// "name -> where" for each name: "user", "system", or the path when it is
// neither.
static std::string chosen_paths(const TwoRoots &roots, const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &name : names) {
        // The caller owns the returned path, so it is copied into a string before it is freed.
        char *dir = clip_set_path(name.c_str());
        std::string path = dir ? dir : "null";
        free(dir);
        // Compares path text only and does not ask whether the directory exists. That is why a
        // name found in neither root still reads "system": the installed root is the fallback.
        std::string where = path == roots.user_root + "/" + name ? "user"
                            : path == clip_root + "/" + name      ? "system"
                                                                  : path;
        text += " " + name + "->" + where;
    }
    return text;
}

TEST(ClipSetCatalogue, TheUsersSetsAreListedAndWinOverInstalledOnesOfTheirName)
{
    TwoRoots roots = two_roots();
    struct RootsCase {
        const char *what;
        std::function<bool()> populate;
        std::string listed, chosen;
    };
    // In the first case alpha is installed only, mine is the user's only, shared is in both and
    // absent is in neither. The other cases move these names around.
    const std::vector<std::string> probed = {"alpha", "mine", "shared", "absent"};
    const std::vector<RootsCase> cases = {
        {"both roots, one name in each",
         [&] { return make_sets({"alpha", "shared"}) && make_user_sets(roots, {"mine", "shared"}); },
         "list: alpha mine shared", " alpha->system mine->user shared->user absent->system"},
        {"hidden names, files and links to no directory of the user's root left out",
         [&] {
             // The hidden set is made first because it creates the user's root for the entries
             // after it. Here mine is a file, shared links to that file and alpha links to
             // nothing, so none of them may hide the installed alpha and shared.
             return make_sets({"alpha", "shared"}) && make_user_sets(roots, {".mine"}) &&
                    make_file(roots.user_root + "/mine") &&
                    symlink((roots.user_root + "/mine").c_str(),
                            (roots.user_root + "/shared").c_str()) == 0 &&
                    symlink("/nonexistent", (roots.user_root + "/alpha").c_str()) == 0;
         },
         "list: alpha shared", " alpha->system mine->system shared->system absent->system"},
        {"a link to a set kept elsewhere is a set of the user's",
         [&] {
             // The relative link resolves from the user's root, so shared leads to .kept beside
             // it. Links to directories count as sets here, unlike in the clip root, where
             // make_mixed_entries expects its alias to be left out.
             return make_sets({"alpha", "shared"}) && make_user_sets(roots, {".kept"}) &&
                    symlink(".kept", (roots.user_root + "/shared").c_str()) == 0 &&
                    symlink((clip_root + "/alpha").c_str(), (roots.user_root + "/mine").c_str()) ==
                        0;
         },
         "list: alpha mine shared", " alpha->system mine->user shared->user absent->system"},
        {"only the user's root",
         [&] { return make_user_sets(roots, {"mine", "Zed"}); }, "list: Zed mine",
         " alpha->system mine->user shared->system absent->system"},
        {"an empty user's root changes nothing",
         [&] { return make_sets({"alpha"}) && make_dirs(roots.user_root); }, "list: alpha",
         " alpha->system mine->system shared->system absent->system"},
    };
    for (const RootsCase &c : cases) {
        // The user's root lies outside the private root and would carry its sets into the next
        // case. remove_all deletes links without following them, so what they point to is
        // untouched, and a root that does not exist is no error.
        std::filesystem::remove_all(roots.user_root);
        PrivateRun run = in_private_clip_root(c.populate, [&] {
            setenv("XDG_DATA_HOME", roots.data_home.c_str(), 1);
            return listed_sets() + "\n" + chosen_paths(roots, probed);
        });
        REQUIRE_PRIVATE_ROOT(run);
        EXPECT_EQ(run.text, c.listed + "\n" + c.chosen) << c.what;
    }
}

// Works on paths alone in the test process: no clip directory is made, and the answers follow from
// the environment.
TEST(ClipSetCatalogue, TheUsersRootFollowsTheDataHome)
{
    TwoRoots roots = two_roots();
    std::string home = make_temp_dir("cq-home");
    struct HomeCase {
        const char *what;
        const char *xdg;  // null: unset
        const char *home; // null: unset
        std::string root; // "null": none
    };
    const std::string home_root = home + "/.local/share/clatterquill/clips";
    // A relative XDG_DATA_HOME such as "data" is passed over in favour of HOME, and a relative
    // HOME gives no user's root at all.
    const HomeCase cases[] = {
        {"XDG_DATA_HOME", roots.data_home.c_str(), home.c_str(), roots.user_root},
        {"unset: ~/.local/share", nullptr, home.c_str(), home_root},
        {"empty: ~/.local/share", "", home.c_str(), home_root},
        {"relative: ignored", "data", home.c_str(), home_root},
        {"neither", nullptr, nullptr, "null"},
        {"relative HOME", nullptr, "home", "null"},
    };
    for (const HomeCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Both variables are set or unset in every round, so no case inherits a value from the one
        // before.
        c.xdg ? setenv("XDG_DATA_HOME", c.xdg, 1) : unsetenv("XDG_DATA_HOME");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        char *root = user_clips_root();
        EXPECT_EQ(root ? std::string(root) : "null", c.root);
        free(root);
        if (c.root != "null") {
            // The name is all that follows the root and its slash, so "a/b" comes back whole
            // although --clips would refuse it. The root itself has no name, and neither has
            // ".../clipsx/mine", since a match has to end at a slash and not in the middle of a
            // component.
            std::string set = c.root + "/mine", nested = c.root + "/a/b";
            EXPECT_STREQ(clip_set_name_in(set.c_str()), "mine");
            EXPECT_STREQ(clip_set_name_in(nested.c_str()), "a/b");
            EXPECT_EQ(clip_set_name_in(c.root.c_str()), nullptr);
            EXPECT_EQ(clip_set_name_in((c.root + "x/mine").c_str()), nullptr);
            EXPECT_TRUE(in_user_clips_root(set.c_str()));
        }
        // Holds in every case, also without a user's root: the default directory is never the
        // user's, yet it still yields its set name.
        EXPECT_FALSE(in_user_clips_root(DEFAULT_CLIP_DIR));
        EXPECT_STREQ(clip_set_name_in(DEFAULT_CLIP_DIR), "clatterquill");
    }
}

TEST(ClipSetCatalogue, CommandsListAndChooseTheUsersSets)
{
    TwoRoots roots = two_roots();
    const std::vector<CommandCase> cases = {
        {{"--list-clips"}, 0, "Installed clip sets: alpha mine shared\n", ""},
        {{"--clips=a/b"}, 1, "", "Not a clip set name: \"a/b\"\nInstalled sets are: alpha mine shared\n"},
    };
    PrivateRun run = in_private_clip_root(
        [&] { return make_sets({"alpha", "shared"}) && make_user_sets(roots, {"mine", "shared"}); },
        [&] {
            setenv("XDG_DATA_HOME", roots.data_home.c_str(), 1);
            // Runs after the variable is set, in the same probe. Of the two choices, shared has to
            // land in the user's root, which wins, and alpha in the installed one.
            return run_commands(cases) + dirs_chosen({"--clips=shared", "--clips=alpha"});
        });
    REQUIRE_PRIVATE_ROOT(run);
    EXPECT_EQ(run.text, expected_runs(cases) + roots.user_root + "/shared\n" + clip_root + "/alpha\n");
}

// A user's root that is there but cannot be listed is said to be so,
// where the listing and a choice of an installed set would otherwise pass
// over the user's own sets without a word.
TEST(ClipSetCatalogue, AUsersRootThatCannotBeListedIsSaid)
{
    TwoRoots roots = two_roots();
    // "Not a directory" is the system's wording for ENOTDIR, which arises because the user's root
    // is made as a regular file below.
    std::string said = "clatterquill: " + roots.user_root +
                       ": Not a directory; your own clip sets cannot be listed\n";
    // The second run expects the warning twice, once for the choice of a set and once for the
    // listing. Neither changes the exit status or the listing on stdout.
    const std::vector<CommandCase> cases = {
        {{"--list-clips"}, 0, "Installed clip sets: alpha\n", said},
        {{"--clips=alpha", "--list-clips"}, 0, "Installed clip sets: alpha\n", said + said},
    };
    PrivateRun run = in_private_clip_root(
        [&] {
            // make_file creates no parents, so the directory above the user's root has to exist
            // first.
            std::filesystem::create_directories(roots.data_home + "/clatterquill");
            return make_sets({"alpha"}) && make_file(roots.user_root);
        },
        [&] {
            setenv("XDG_DATA_HOME", roots.data_home.c_str(), 1);
            return run_commands(cases);
        });
    REQUIRE_PRIVATE_ROOT(run);
    EXPECT_EQ(run.text, expected_runs(cases));
    // From here the function is called directly in the test process, which needs the variable for
    // itself.
    setenv("XDG_DATA_HOME", roots.data_home.c_str(), 1);
    // The regular file left by the run above has to go before a directory can take its name.
    std::filesystem::remove(roots.user_root);
    std::filesystem::create_directories(roots.user_root);
    char *line = user_clips_unreadable();
    // The message is streamed only if the check fails, which is exactly when line is not null.
    EXPECT_EQ(line, nullptr) << line;
    free(line);
    std::filesystem::remove(roots.user_root);
    EXPECT_EQ(user_clips_unreadable(), nullptr) << "a root not made yet is no fault";
}

// Sets made by hand with a blank, a quote, a backslash or a byte that is no
// printable character in their name: listed whole (quoted, with escapes
// inside, so that the listing reads back as one name each and as it is)
// in both of the program's lists, and chosen by --clips like any other.
// Printable UTF-8 stays as it is.
TEST(ClipSetCatalogue, NamesWithBlanksAreListedQuotedAndChosenWhole)
{
    TwoRoots roots = two_roots();
    // The order follows the raw bytes of the names, not their quoted form; otherwise alpha would
    // come after all the quoted ones. The bytes c2 85 are valid UTF-8 but encode a control
    // character, so they are escaped like the stray ff, while the accented letter stays and needs
    // no quotes.
    const std::string listed = " \"EG Oreo\" \"My  Board\" alpha \"back\\\\slash\" \"bell\\x07\\x1b[2J\" "
                               "caf\u00e9 \"line\\nbreak\" \"odd\\xff\\xc2\\x85\" "
                               "\"say \\\"hi\\\"\" \"tab\\there\"\n";
    const std::vector<CommandCase> cases = {
        {{"--list-clips"}, 0, "Installed clip sets:" + listed, ""},
        {{"--clips=a/b"}, 1, "", "Not a clip set name: \"a/b\"\nInstalled sets are:" + listed},
        {{"--clips=EG Oreo", "--list-clips"}, 0, "Installed clip sets:" + listed, ""},
    };
    PrivateRun run = in_private_clip_root(
        [&] {
            // A hexadecimal escape in a C++ literal runs on for as long as hexadecimal digits
            // follow. The ones here end at a backslash, a bracket or the closing quote; a letter
            // from a to f put right after one would change the byte.
            return make_sets({"alpha", "EG Oreo", "tab\there", "say \"hi\"", "back\\slash",
                              "line\nbreak", "caf\u00e9", "odd\xff\xc2\x85", "bell\x07\x1b[2J"}) &&
                   make_user_sets(roots, {"My  Board"});
        },
        [&] {
            setenv("XDG_DATA_HOME", roots.data_home.c_str(), 1);
            // The second name holds two blanks in a row, so collapsing them would give a different
            // directory.
            return run_commands(cases) + dirs_chosen({"--clips=EG Oreo", "--clips=My  Board"});
        });
    REQUIRE_PRIVATE_ROOT(run);
    EXPECT_EQ(run.text, expected_runs(cases) + clip_root + "/EG Oreo\n" + roots.user_root +
                            "/My  Board\n");
}

// An about file that is no regular file (a FIFO no one writes, a device, a
// directory) gives nothing, at once; a regular one is read. Each look runs
// in a child, so that a read that would block fails the test instead of
// holding it up.
struct AboutKind {
    // The label names the kind in failures; make puts an entry of that kind at the given path and
    // says whether it worked.
    const char *what;
    std::function<bool(const std::string &path)> make;
};

TEST(ClipSetAbout, OnlyARegularFileIsRead)
{
    std::string dir = make_temp_dir("cq-about-kinds");
    std::string about = dir + "/" + CLIP_SET_ABOUT_FILE;
    const AboutKind kinds[] = {
        {"a FIFO", [](const std::string &path) { return mkfifo(path.c_str(), 0600) == 0; }},
        {"a device", [](const std::string &path) { return symlink("/dev/zero", path.c_str()) == 0; }},
        {"a directory", [](const std::string &path) { return mkdir(path.c_str(), 0700) == 0; }},
    };
    for (const AboutKind &kind : kinds) {
        SCOPED_TRACE(kind.what);
        // Clears the entry of the previous round. For the device this deletes only the link, not
        // /dev/zero.
        std::filesystem::remove_all(about);
        ASSERT_TRUE(kind.make(about)) << strerror(errno);
        pid_t child = fork();
        if (child == 0) {
            ClipSetAbout found = clip_dir_about(dir.c_str());
            // _exit leaves at once, without running the exit handlers or flushing the output
            // buffers copied from the test process. Status 1 means that some field was filled in.
            _exit(found.name || found.description || found.pitch_refused ? 1 : 0);
        }
        int status = -1;
        // Polls up to 100 times with 50 ms between, 5 s in all. waitpid gives 0 while the child
        // still runs and stores its status once it has ended.
        for (int waited = 0; waited < 100 && waitpid(child, &status, WNOHANG) == 0; waited++)
            usleep(50000);
        // If the loop already collected the child, this call gives -1, not 0, and the status
        // stored earlier is judged below. Only a child that is still running gives 0 here.
        if (waitpid(child, &status, WNOHANG) == 0) {
            kill(child, SIGKILL);
            // Waits for the killed child, so that no zombie is left behind.
            waitpid(child, &status, 0);
            ADD_FAILURE() << "reading " << kind.what << " held the look up for 5 s";
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }
    // The last kind was a directory, which has to go before a regular file can be written under
    // that name.
    std::filesystem::remove_all(about);
    write_text_file(about, "[Clip set]\nName=Blue\n");
    ClipSetAbout found = clip_dir_about(dir.c_str());
    EXPECT_STREQ(found.name, "Blue");
    clip_set_about_free(&found);
    std::filesystem::remove_all(dir);
}

// ---- audio_devices_list ----

static std::string write_bogus_driver_config()
{
    std::string path = make_temp_dir("cq-nodriver") + "/alsoft.conf";
    // The only driver named does not exist, so OpenAL Soft is left without a backend.
    write_text_file(path, "[general]\ndrivers = no-such-backend\n");
    return path;
}

TEST(DeviceList, WaveBackendOffersOneDevice)
{
    std::string dir = make_temp_dir("cq-devices");
    // The configuration has to be in place before the devices are asked for.
    use_openal_config(write_openal_config(dir, dir + "/out.wav"));
    char **devices = audio_devices_list();
    ASSERT_NE(devices, nullptr);
    ASSERT_NE(devices[0], nullptr);
    EXPECT_STREQ(devices[0], "Wave File Writer");
    EXPECT_EQ(devices[1], nullptr);
    string_list_free(devices);
}

TEST(DeviceList, NoBackendGivesAnEmptyList)
{
    // Without devices the result is a list holding just its end marker, not null as with
    // clip_sets_list, and it still has to be freed.
    use_openal_config(write_bogus_driver_config());
    char **devices = audio_devices_list();
    ASSERT_NE(devices, nullptr);
    EXPECT_EQ(devices[0], nullptr);
    string_list_free(devices);
}

TEST(DeviceList, ListingCommandPrintsQuotedNamesWithoutOpeningADevice)
{
    std::string dir = make_temp_dir("cq-devices");
    std::string wav = dir + "/out.wav";
    // ALSOFT_CONF has to stay the last entry, since env.back() is replaced further down to switch
    // the configuration.
    std::vector<std::string> env = {"DISPLAY", "LC_ALL=C",
                                    "ALSOFT_CONF=" + write_openal_config(dir, wav)};
    const std::string listing = "Available audio devices: \"Wave File Writer\"\n";
    // getopt_long accepts an unambiguous beginning of a long option, so --list-d works as
    // --list-devices. The unknown option after the listing is not reached.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"", "-l"}, {"", "--list-devices", "--bogus"}, {"", "--list-d"}}) {
        ProgramResult result = program_run(args, env);
        EXPECT_EQ(result.status, 0) << args[1];
        EXPECT_EQ(result.out, listing) << args[1];
        EXPECT_EQ(result.err, "") << args[1];
    }
    struct stat written;
    // The wave backend creates its output file when a device is opened, so a missing file shows
    // that none was.
    EXPECT_NE(stat(wav.c_str(), &written), 0) << "the listing opened the wave writer";

    env.back() = "ALSOFT_CONF=" + write_bogus_driver_config();
    ProgramResult result = program_run({"", "-l"}, env);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Available audio devices:\n");
}

TEST(StringList, FreeAcceptsNullAndEmptyLists)
{
    string_list_free(nullptr);
    // One zeroed slot is a complete list: the end marker and nothing before it.
    char **empty = (char **)calloc(1, sizeof *empty);
    ASSERT_NE(empty, nullptr);
    string_list_free(empty);
    // Three slots for two names: calloc leaves the last one null, and that ends the list.
    char **two = (char **)calloc(3, sizeof *two);
    ASSERT_NE(two, nullptr);
    // The names are allocated one by one because the list owns them: string_list_free releases
    // each name as well as the array, so literals would not do.
    two[0] = strdup("one");
    two[1] = strdup("two");
    string_list_free(two); // a bad free shows under ASan
}
