// The bash completion, driven in bash as on TAB (tests/complete.bash) with
// the built programs on PATH: options from each program's usage text, the
// words and names that option arguments take, the installed clip sets and
// the output devices as the program lists them, files for the importer.
#include "frame/options.h"
#include "support/fixtures.h"
#include "support/openal_config.h"
#include "support/private_root.h"
#include "support/program.h"
#include "support/programs.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <span>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

struct Completion {
    int status;
    std::vector<std::string> replies; // sorted
    std::string options;              // what the function gave compopt
};

// A directory with the programs under their installed names, an empty home
// and nothing of the machine's own completions; dir is where it completes.
struct CompletionPlace {
    std::string dir, bin, home;
};

static CompletionPlace completion_place()
{
    CompletionPlace place;
    std::string root = make_temp_dir("cq-complete");
    place.dir = root + "/work";
    place.bin = root + "/bin";
    place.home = root + "/home";
    for (const std::string &dir : {place.dir, place.bin, place.home})
        mkdir(dir.c_str(), 0755);
    for (const BuiltProgram &program : built_programs())
        symlink(program.binary, (place.bin + "/" + program.name).c_str());
    return place;
}

static Completion complete_line(const CompletionPlace &place, const std::string &line)
{
    std::vector<std::string> env = quiet_program_env();
    env.insert(env.end(), {"PATH=" + place.bin + ":/usr/bin:/bin", "HOME=" + place.home,
                           "BASH_COMPLETION_USER_DIR=" + place.home,
                           "BASH_COMPLETION_USER_FILE=/dev/null",
                           "BASH_COMPLETION_COMPAT_DIR=" + place.home,
                           "XDG_DATA_DIRS=" + place.home, "INPUTRC=/dev/null"});
    ProgramResult result =
        program_run({"/bin/bash", "--norc", "--noprofile", TESTS_SOURCE_DIR "/complete.bash",
                     DATA_SOURCE_DIR "/clatterquill.bash-completion", place.dir, line},
                    env);
    Completion completion{result.status, {}, ""};
    std::istringstream replies(result.out);
    std::string reply;
    while (std::getline(replies, reply, '\0')) {
        if (reply.compare(0, 8, "compopt:") == 0)
            completion.options = reply.substr(8);
        else
            completion.replies.push_back(reply);
    }
    std::sort(completion.replies.begin(), completion.replies.end());
    EXPECT_EQ(result.err, "") << line;
    return completion;
}

static std::string shown(const std::vector<std::string> &words)
{
    std::string text;
    for (const std::string &word : words)
        text += "[" + word + "] ";
    return text;
}

struct CompletionCase {
    const char *line;
    std::vector<std::string> replies;
    bool nospace; // the reply is not a whole word yet
};

TEST(Completion, OptionArgumentsAndTheirWords)
{
    // The null backend's one device is "No Output": a name with a blank.
    const CompletionCase cases[] = {
        {"clatterquill --list-", {"--list-clips", "--list-devices"}, false},
        {"clatterquill --cl", {"--clips="}, true},
        {"clatterquill --hrtf=o", {"off", "on"}, false},
        {"clatterquill --no-click=", {"all", "extra", "hwheel", "left", "middle", "none",
                                      "right", "side", "wheel"}, true},
        {"clatterquill --no-click=left,r", {"left,right"}, true},
        {"clatterquill -cwheel,h", {"-cwheel,hwheel"}, true},
        {"clatterquill -d N", {"No\\ Output"}, false},
        {"clatterquill --device=No\\ O", {"No\\ Output"}, false},
        {"clatterquill -d \"No", {"No Output"}, false}, // readline closes the quote
        {"clatterquill -d X", {}, false},
        {"clatterquill -g ", {}, false},
        {"clatterquill --no-click --no-t", {"--no-tray"}, false}, // its list is attached
        {"clatterquill --hrtf --no-t", {"--no-tray"}, false},
    };
    CompletionPlace place = completion_place();
    for (const CompletionCase &c : cases) {
        SCOPED_TRACE(c.line);
        Completion completion = complete_line(place, c.line);
        ASSERT_EQ(completion.status, 0);
        EXPECT_EQ(completion.replies, c.replies) << shown(completion.replies);
        EXPECT_EQ(completion.options.find("nospace") != std::string::npos, c.nospace)
            << completion.options;
    }
}

// Each program's long options, as its usage text lists them, with "=" where
// an argument must follow.
TEST(Completion, OffersEveryLongOptionOfEachProgram)
{
    CompletionPlace place = completion_place();
    for (const BuiltProgram &program : built_programs()) {
        SCOPED_TRACE(program.name);
        ProgramResult help = program_run({program.binary, "--help"}, quiet_program_env());
        ASSERT_EQ(help.status, 0) << help.err;
        std::vector<std::string> expected;
        for (const UsageOption &option : usage_options(help.out))
            if (option.name.compare(0, 2, "--") == 0)
                expected.push_back(option.name + (option.takes_argument ? "=" : ""));
        std::sort(expected.begin(), expected.end());
        ASSERT_FALSE(expected.empty()) << help.out;
        Completion completion = complete_line(place, std::string(program.name) + " --");
        EXPECT_EQ(completion.status, 0) << "no completion registered";
        EXPECT_EQ(completion.replies, expected) << shown(completion.replies);
    }
}

// Each case's line and the replies, a line each: what the completion
// offers with the installed sets in a private clip root, and what the cases
// expect. Lines of a program this build lacks are left out of both.
static void expect_clip_set_completions(const CompletionPlace &place,
                                        std::span<const CompletionCase> cases,
                                        std::initializer_list<const char *> installed)
{
    auto built = [](const CompletionCase &c) {
        return !std::string(c.line).starts_with("clatterquill-tray") ||
               built_program("clatterquill-tray");
    };
    PrivateRun run = in_private_clip_root(
        [&] {
            std::error_code error;
            for (const char *set : installed)
                std::filesystem::create_directories(std::string(CLIPS_ROOT) + "/" + set, error);
            return !error;
        },
        [&] {
            std::string text;
            for (const CompletionCase &c : cases)
                if (built(c))
                    text += std::string(c.line) + " -> " +
                            shown(complete_line(place, c.line).replies) + "\n";
            return text;
        });
    REQUIRE_PRIVATE_ROOT(run);
    std::string expected;
    for (const CompletionCase &c : cases)
        if (built(c))
            expected += std::string(c.line) + " -> " + shown(c.replies) + "\n";
    EXPECT_EQ(run.text, expected);
}

TEST(Completion, ClipSetsAreTheInstalledOnes)
{
    const CompletionCase cases[] = {
        {"clatterquill --clips=", {"alpha", "beta", "thock"}, false},
        {"clatterquill --clips t", {"thock"}, false},
        {"clatterquill --clips=b", {"beta"}, false},
        {"clatterquill --clips=x", {}, false},
    };
    expect_clip_set_completions(completion_place(), cases, {"alpha", "beta", "thock"});
}

// The user's own sets, in ~/.local/share/clatterquill/clips of the home that
// the completion runs in, beside the installed ones; one name in both is
// offered once.
TEST(Completion, ClipSetsOfTheUserToo)
{
    const CompletionCase cases[] = {
        {"clatterquill --clips=", {"alpha", "beta", "mine"}, false},
        {"clatterquill --clips m", {"mine"}, false},
        {"clatterquill-tray --clips=b", {"beta"}, false},
    };
    CompletionPlace place = completion_place();
    std::string user_root = place.home + "/.local/share/clatterquill/clips";
    std::error_code error;
    for (const char *set : {"mine", "beta"})
        std::filesystem::create_directories(user_root + "/" + set, error);
    ASSERT_FALSE(error) << error.message();
    expect_clip_set_completions(place, cases, {"alpha", "beta"});
}

// A set with a blank in its name, made by hand in either root, completes
// as one word: escaped, or whole inside the quote that the word opens.
TEST(Completion, ClipSetNamesWithBlanksStayOneWord)
{
    const CompletionCase cases[] = {
        {"clatterquill --clips=", {"EG\\ Oreo", "My\\ \\ Board", "alpha"}, false},
        {"clatterquill --clips=E", {"EG\\ Oreo"}, false},
        {"clatterquill --clips EG\\ O", {"EG\\ Oreo"}, false},
        {"clatterquill --clips=\"EG", {"EG Oreo"}, false}, // readline closes the quote
        {"clatterquill --clips='My", {"My  Board"}, false},
        {"clatterquill --clips=EG\\ X", {}, false},
        {"clatterquill-tray --clips=M", {"My\\ \\ Board"}, false},
    };
    CompletionPlace place = completion_place();
    std::error_code error;
    std::filesystem::create_directories(place.home + "/.local/share/clatterquill/clips/My  Board",
                                        error);
    ASSERT_FALSE(error) << error.message();
    expect_clip_set_completions(place, cases, {"alpha", "EG Oreo"});
}

// Bytes as a test message can show them: printable ASCII as it is, the
// rest as \xHH.
static std::string visible(const std::string &text)
{
    std::string shown;
    for (unsigned char c : text) {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", c);
        shown += c > ' ' && c < 0x7f && c != '\\' ? std::string(1, (char)c) : hex;
    }
    return shown;
}

// What bash reads back from the replies, each put where the completed word
// stands: after the quote that the word opened (which readline closes), or
// bare.
static std::vector<std::string> read_back(const std::vector<std::string> &replies, char quote)
{
    std::string words;
    for (const std::string &reply : replies)
        words += " " + (quote ? quote + reply + quote : reply);
    ProgramResult result = program_run(
        {"/bin/bash", "--norc", "-c", "eval \"set --$1\" && printf '%s\\0' \"$@\"", "bash", words});
    std::vector<std::string> names;
    std::istringstream read(result.out);
    for (std::string name; std::getline(read, name, '\0');)
        names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

// Sets made by hand with any byte in their names (a quote, a backslash, a
// line break, every byte from 0x01 to 0xff but "/"): the listing keeps
// each whole, and the completion offers every one, each as a word that bash
// reads back as the name, bare or inside the quote the word opens.
TEST(Completion, ClipSetNamesOfAnyBytesAreOfferedWhole)
{
    std::string every_byte;
    for (int c = 1; c < 256; c++)
        if (c != '/')
            every_byte += (char)c;
    const std::vector<std::string> names = {"alpha", "say \"hi\" now", "back\\slash",
                                            "line\nbreak", "caf\xc3\xa9", "odd\xff\xc2\x85",
                                            every_byte, "zed"};
    struct Case {
        const char *line;
        char quote;
        std::vector<std::string> names; // what the replies read back as
    };
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    const Case cases[] = {
        {"clatterquill --clips=", 0, sorted},
        {"clatterquill --clips s", 0, {"say \"hi\" now"}},
        {"clatterquill --clips=\"say", '"', {"say \"hi\" now"}},
        {"clatterquill --clips='say", '\'', {"say \"hi\" now"}},
        {"clatterquill --clips=\"b", '"', {"back\\slash"}},
        {"clatterquill --clips=caf", 0, {"caf\xc3\xa9"}},
        {"clatterquill --clips=z", 0, {"zed"}},
    };
    CompletionPlace place = completion_place();
    PrivateRun run = in_private_clip_root(
        [&] {
            std::error_code error;
            for (const std::string &name : names)
                std::filesystem::create_directories(std::string(CLIPS_ROOT) + "/" + name, error);
            return !error;
        },
        [&] {
            std::string text;
            for (const Case &c : cases) {
                text += std::string(c.line) + " ->";
                for (const std::string &name : read_back(complete_line(place, c.line).replies,
                                                         c.quote))
                    text += " [" + visible(name) + "]";
                text += "\n";
            }
            return text;
        });
    REQUIRE_PRIVATE_ROOT(run);
    std::string expected;
    for (const Case &c : cases) {
        expected += std::string(c.line) + " ->";
        for (const std::string &name : c.names)
            expected += " [" + visible(name) + "]";
        expected += "\n";
    }
    EXPECT_EQ(run.text, expected);
}

TEST(Completion, DirectoriesForTheClipPath)
{
    CompletionPlace place = completion_place();
    mkdir((place.dir + "/myboard").c_str(), 0755);
    write_text_file(place.dir + "/1e-1.flac", "");
    Completion completion = complete_line(place, "clatterquill -p ");
    EXPECT_EQ(completion.replies, std::vector<std::string>{"myboard"});
    EXPECT_NE(completion.options.find("filenames"), std::string::npos) << completion.options;
}

TEST(Completion, TheTrayBuildCompletesAsTheProgram)
{
    if (!built_program("clatterquill-tray"))
        GTEST_SKIP() << "this build makes no clatterquill-tray";
    CompletionPlace place = completion_place();
    Completion completion = complete_line(place, "clatterquill-tray --no-t");
    EXPECT_EQ(completion.replies, std::vector<std::string>{"--no-tray"});
}

TEST(Completion, ImporterPacksThenDirectories)
{
    if (!built_program("clatterquill-import"))
        GTEST_SKIP() << "this build makes no clatterquill-import";
    const CompletionCase cases[] = {
        {"clatterquill-import ", {"board.zip", "packs"}, false},
        {"clatterquill-import board.zip ", {"packs"}, false},
        {"clatterquill-import --install mine ", {"board.zip", "packs"}, false},
        {"clatterquill-import --install mine board.zip ", {}, false},
        {"clatterquill-import --force --install=mine ", {"board.zip", "packs"}, false},
        {"clatterquill-import -i mine board.zip ", {}, false},
        {"clatterquill-import --inst", {"--install"}, false}, // its name is attached or an operand
        {"clatterquill-import --install board.zip ", {}, false}, // that was the pack
        {"clatterquill-import --system --install packs ", {}, false},
        {"clatterquill-import --sy", {"--system"}, false},
    };
    CompletionPlace place = completion_place();
    mkdir((place.dir + "/packs").c_str(), 0755);
    write_text_file(place.dir + "/board.zip", "");
    write_text_file(place.dir + "/notes.txt", "");
    for (const CompletionCase &c : cases) {
        SCOPED_TRACE(c.line);
        Completion completion = complete_line(place, c.line);
        EXPECT_EQ(completion.replies, c.replies) << shown(completion.replies);
        EXPECT_EQ(completion.options.find("nospace") != std::string::npos, c.nospace);
    }
}
