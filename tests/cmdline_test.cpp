// The command line: the commands that end the run, checked on the built
// program, and the options that do not, checked on Options itself.
#include "frame/catalogue.h"
#include "frame/cmdline.h"
#include "frame/options.h"
#include "support/fixtures.h"
#include "support/openal_config.h"
#include "support/program.h"

#include <cstring>
#include <getopt.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

// Kept here word for word rather than taken from the program, so that a
// change to the help text shows up; the version is the project's, VERSION.
static const char expected_usage[] = R"(clatterquill version @VERSION@
Usage: %s [options]

Options:

      --clips=NAME          play the clip set NAME; --list-clips says
                            which are installed
  -d, --device=DEVICE       use OpenAL audio device DEVICE
  -f, --fallback-sound      use a fallback sound for unknown keys
  -g, --gain=GAIN           set playback gain [0..100]
      --hrtf[=WHEN]         filter for headphones, so that keys sound
                            placed around you rather than panned: on,
                            off, or auto to leave it to OpenAL
  -m, --mute-keycode=CODE   use CODE as mute key (default 0x46 for scroll lock)
  -M, --mute                start the program muted
  -c, --no-click[=LIST]     don't play a sound on mouse click; LIST
                            narrows it to some of left, middle, right,
                            side, extra, wheel, hwheel, all, none
  -h, --help                show help
      --list-clips          list the clip sets that are installed
  -l, --list-devices        list available OpenAL audio devices
      --preferences         open the preferences window of the
                            running clatterquill
  -p, --audio-path=PATH     load clips from the directory PATH
  -r, --no-repeat           stay silent while a held key auto repeats
      --repeat-delay=MS     wait MS before the first repeat, overriding
                            what the compositor or the kernel says
      --repeat-rate=HZ      make HZ repeats per second, likewise
  -s, --stereo-width=WIDTH  set stereo width [0..100]
      --no-tray             do not put an icon in the system tray
  -v, --verbose             increase verbosity / debugging
  -V, --version             show version and exit
)";

// Fills the two blanks of the help text. Each replace takes the first match only, and its length
// is that of the marker: 9 for @VERSION@, 2 for %s. Were a marker missing from the text, find
// would give npos and replace would throw std::out_of_range, so a changed template ends the test
// with an exception.
static std::string usage_for(const std::string &path)
{
    std::string text = expected_usage;
    text.replace(text.find("@VERSION@"), 9, VERSION);
    text.replace(text.find("%s"), 2, path);
    return text;
}

// The word is quoted exactly as it was given, so an empty one, as in --hrtf=, shows as "".
static std::string hrtf_message(const std::string &word)
{
    return "Unknown --hrtf setting \"" + word + "\"; expected on, off or auto\n";
}

// The sets that the machine has installed, as the --clips message lists them.
static std::string installed_sets()
{
    // Each name gets a blank in front, so the result can follow "Installed sets are:" directly. A
    // null or empty list gives an empty string, and the message then ends right after the colon.
    std::string text;
    char **sets = clip_sets_list();
    for (char **name = sets; name && *name; name++)
        text += std::string(" ") + *name;
    // The list belongs to the caller and ends with a null pointer. The names are copied into text
    // first, so the list can be freed here.
    string_list_free(sets);
    return text;
}

// One run of the built program. args leaves out the program name, which expect_runs puts in front;
// out and err are the whole texts expected on the two streams, compared byte for byte.
struct RunCase {
    std::vector<std::string> args;
    int status;
    std::string out, err;
};

// Runs the cases in turn. The checks are EXPECT and not ASSERT, so one failing case doesn't hide
// the results of those after it.
static void expect_runs(const std::vector<RunCase> &cases, const std::vector<std::string> &env)
{
    for (const RunCase &c : cases) {
        // The empty first word stands for the built program: the texts expected in the cases carry
        // CLATTERQUILL_BINARY as the path it was invoked by.
        std::vector<std::string> argv = {""};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The brackets make empty arguments and blanks visible in a failure message: {"-g", "5",
        // ""} reads as " [-g] [5] []".
        std::string label;
        for (const std::string &arg : c.args)
            label += " [" + arg + "]";
        ProgramResult result = program_run(argv, env);
        EXPECT_EQ(result.status, c.status) << label;
        EXPECT_EQ(result.out, c.out) << label;
        EXPECT_EQ(result.err, c.err) << label;
    }
}

// Help that was asked for goes to standard output with status 0. A command line that getopt
// rejects gives status 1, with getopt's own message and then the usage on standard error. A bad
// value for a known option gives only its own message, without the usage.
TEST(CommandLineProgram, EndingCommandsWriteTheirTextsAndStatus)
{
    // Both getopt's messages and the usage line show the program by the path it was invoked with,
    // so the same string serves for both.
    const std::string bin = CLATTERQUILL_BINARY;
    const std::string usage = usage_for(bin);
    const std::string mouse_list =
        "Expected a comma separated list of: left middle right side extra wheel hwheel all none\n";
    const std::string sets = installed_sets();
    // A few cases rest on less obvious rules. --he works because only --help begins that way.
    // "stray" before -h is passed over. Words are matched with their case, so ON and Right are
    // unknown. In -cleft,,Right the empty item is skipped, and the complaint is about Right.
    const std::vector<RunCase> cases = {
        {{"-h"}, 0, usage, ""},
        {{"--help"}, 0, usage, ""},
        {{"--he"}, 0, usage, ""},
        {{"stray", "-h"}, 0, usage, ""},
        {{"--bogus"}, 1, "", bin + ": unrecognized option '--bogus'\n" + usage},
        {{"-x"}, 1, "", bin + ": invalid option -- 'x'\n" + usage},
        {{"-d"}, 1, "", bin + ": option requires an argument -- 'd'\n" + usage},
        {{"--gain"}, 1, "", bin + ": option '--gain' requires an argument\n" + usage},
        {{"--help=3"}, 1, "", bin + ": option '--help' doesn't allow an argument\n" + usage},
        // The possibilities come in the stored order of the long options.
        {{"--mu"},
         1,
         "",
         bin + ": option '--mu' is ambiguous; possibilities: '--mute-keycode' '--mute'\n" + usage},
        {{"--list"},
         1,
         "",
         bin + ": option '--list' is ambiguous; possibilities: '--list-clips' '--list-devices'\n" +
             usage},
        {{"--hrtf=ON"}, 1, "", hrtf_message("ON")},
        {{"--hrtf=maybe"}, 1, "", hrtf_message("maybe")},
        {{"--hrtf="}, 1, "", hrtf_message("")},
        {{"--no-click=left,bogus"}, 1, "", "Unknown mouse event \"bogus\"\n" + mouse_list},
        {{"-cleft,,Right"}, 1, "", "Unknown mouse event \"Right\"\n" + mouse_list},
        {{"--clips="}, 1, "", "Not a clip set name: \"\"\nInstalled sets are:" + sets + "\n"},
        {{"--clips=a/b"}, 1, "", "Not a clip set name: \"a/b\"\nInstalled sets are:" + sets + "\n"},
        {{"--preferences"}, 1, "", bin + " was built without the tray and its window\n"},
        // The first option that ends the run wins; what follows is not read.
        {{"-h", "--hrtf=bad"}, 0, usage, ""},
        {{"--hrtf=bad", "-h"}, 1, "", hrtf_message("bad")},
        {{"--preferences", "--bogus", "-h"}, 1, "", bin + " was built without the tray and its window\n"},
        {{"-g", "5", "--clips=", "-h"}, 1, "", "Not a clip set name: \"\"\nInstalled sets are:" + sets + "\n"},
    };
    expect_runs(cases, quiet_program_env());
}

// Standard output on a full device: the text is lost, and the command must
// say so and fail instead of ending with status 0.
TEST(CommandLineProgram, OutputThatCannotBeWrittenFails)
{
    // Each of these writes to standard output and then ends the run, so each has to notice the
    // failed write by itself.
    const std::vector<std::string> commands = {"-h", "-V", "--list-clips", "-l"};
    for (const std::string &command : commands) {
        // The shell takes the word after the script as $0 and the rest as $@, so this runs the
        // binary with the one command. exec replaces the shell, so the status that comes back is
        // the program's own. Writes to /dev/full fail with ENOSPC.
        ProgramResult result = program_run(
            {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", CLATTERQUILL_BINARY, command},
            quiet_program_env());
        EXPECT_EQ(result.status, 1) << command;
        // This message starts with the bare word clatterquill, unlike getopt's messages in the
        // cases above, which start with the whole path.
        EXPECT_EQ(result.err, "clatterquill: write error: No space left on device\n") << command;
    }
}

// Splits text at line breaks and keeps empty lines. "a\n\nb" gives "a", "" and "b<no newline>",
// and an empty text gives no lines at all.
static std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Marks a last line that isn't ended, so that "a" and "a\n" don't give the same result.
    if (start < text.size())
        lines.push_back(text.substr(start) + "<no newline>");
    return lines;
}

// Checks the layout of the version text: the name and version, four notice lines, an empty line
// and an author line. Only the first line is compared word for word; the notices and the author
// just have to be there.
static void expect_version_text(const ProgramResult &result, const std::string &first_line)
{
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    std::vector<std::string> lines = lines_of(result.out);
    // This has to be an ASSERT, since the checks below index up to lines[6]. It returns from this
    // helper only, and the calling test goes on.
    ASSERT_EQ(lines.size(), 7u) << result.out;
    EXPECT_EQ(lines[0], first_line);
    for (int notice = 1; notice <= 4; notice++)
        EXPECT_FALSE(lines[notice].empty()) << "notice line " << notice;
    EXPECT_EQ(lines[5], "");
    EXPECT_FALSE(lines[6].empty()) << "author line";
}

TEST(CommandLineProgram, VersionShowsTheLastPathComponent)
{
    std::vector<std::string> env = quiet_program_env();
    expect_version_text(program_run({"", "-V"}, env), std::string("clatterquill (clatterquill) ") + VERSION);
    // --version ends the run before --bogus is read, so there is no complaint about the unknown
    // option.
    expect_version_text(program_run({"", "--version", "--bogus"}, env),
                        std::string("clatterquill (clatterquill) ") + VERSION);

    // Under another name the line shows that name, and the help the path as
    // invoked; found through PATH, the path holds no slash at all.
    std::string dir = make_temp_dir("cq-name");
    // A symlink gives the same binary a second name. Only the first word of the version line
    // follows the name; the one in parentheses stays clatterquill.
    ASSERT_EQ(symlink(CLATTERQUILL_BINARY, (dir + "/keyclack").c_str()), 0);
    expect_version_text(program_run({dir + "/keyclack", "-V"}, env), std::string("keyclack (clatterquill) ") + VERSION);
    ProgramResult help = program_run({dir + "/keyclack", "-h"}, env);
    EXPECT_EQ(help.out, usage_for(dir + "/keyclack"));

    // This directory holds just the symlink, so the bare word keyclack leads to it.
    env.push_back("PATH=" + dir);
    expect_version_text(program_run({"keyclack", "-V"}, env), std::string("keyclack (clatterquill) ") + VERSION);
    help = program_run({"keyclack", "-h"}, env);
    EXPECT_EQ(help.out, usage_for("keyclack"));
}

// ---- Options that do not end the run, applied in this process ----

static std::string shown(const char *text)
{
    // A null pointer must not reach std::string, and the quotes keep it apart from real text: null
    // gives (null), an empty string gives "", and the text (null) would appear in quotes.
    return text ? "\"" + std::string(text) + "\"" : "(null)";
}

// Compares field by field, the strings by content and not by address. A field added to Options has
// to be added here too, or a wrong value in it goes unnoticed.
static void expect_same_options(const struct Options &want, const struct Options &got,
                                const std::string &label)
{
    EXPECT_EQ(shown(got.device), shown(want.device)) << label;
    EXPECT_EQ(shown(got.clip_dir), shown(want.clip_dir)) << label;
    EXPECT_EQ(got.gain, want.gain) << label;
    EXPECT_EQ(got.stereo_width, want.stereo_width) << label;
    EXPECT_EQ(got.mute_keycode, want.mute_keycode) << label;
    EXPECT_EQ(got.mute, want.mute) << label;
    EXPECT_EQ(got.fallback_sound, want.fallback_sound) << label;
    EXPECT_EQ(got.no_repeat, want.no_repeat) << label;
    EXPECT_EQ(got.hrtf_mode, want.hrtf_mode) << label;
    EXPECT_EQ(got.repeat_delay, want.repeat_delay) << label;
    EXPECT_EQ(got.repeat_rate, want.repeat_rate) << label;
    EXPECT_EQ(got.click_mask, want.click_mask) << label;
    EXPECT_EQ(got.verbose, want.verbose) << label;
}

// The documented defaults, written out rather than taken from the code.
static struct Options documented_defaults()
{
    // Nothing clears o first, so each field that expect_same_options compares must be assigned
    // below. The word struct is needed because the global variable Options hides the type of the
    // same name.
    struct Options o;
    o.device = nullptr;
    // clip_dir only points at the characters. The string is static so that the pointer still holds
    // after the return.
    static const std::string default_dir = std::string(CLIPS_ROOT) + "/clatterquill";
    o.clip_dir = default_dir.c_str();
    o.gain = 100;
    o.stereo_width = 50;
    // The same key as 0x46 in the help text: 4 * 16 + 6 = 70.
    o.mute_keycode = 70;
    o.mute = 0;
    o.fallback_sound = 0;
    o.no_repeat = false;
    o.hrtf_mode = 0;
    o.repeat_delay = 0;
    o.repeat_rate = 0;
    // Seven set bits, one for each mouse event that --no-click can name: left, middle, right,
    // side, extra, wheel and hwheel. A set bit means that the event still clicks.
    o.click_mask = 127;
    o.verbose = 0;
    return o;
}

// Parses args (after a program path) on fresh Options. The strings stay in
// *storage, since Options may point into them.
static void parse_fresh(const std::vector<std::string> &args, std::vector<std::string> *storage)
{
    *storage = {"clatterquill"};
    storage->insert(storage->end(), args.begin(), args.end());
    // The pointers are taken only after storage has all its strings, since a later insert could
    // move them and leave argv pointing at freed memory.
    std::vector<char *> argv;
    for (std::string &arg : *storage)
        argv.push_back(arg.data());
    // argv ends with a null pointer, as main's does, and the count passed on leaves it out: {"-g",
    // "30"} makes four entries and a count of 3.
    argv.push_back(nullptr);
    // Options is one global for the whole process. Without this reset, results would pile up from
    // parse to parse, as with -v, which counts up, and -c, which only clears bits.
    Options = OPTIONS_DEFAULTS;
    optind = 0; // makes glibc's parser start over
    cmdline_parse((int)argv.size() - 1, argv.data());
}

// Stands before the other tests that change Options, so that Options is still
// as loaded also when the whole file runs in one process.
TEST(CommandLineOptions, DefaultsHoldBeforeAndAfterAnEmptyParse)
{
    // With POSIXLY_CORRECT set, getopt stops at the first word that is not an option. glibc looks
    // at the variable when its parser starts over, so it has to be gone before parse_fresh runs.
    unsetenv("POSIXLY_CORRECT");
    expect_same_options(documented_defaults(), Options, "as loaded");
    expect_same_options(documented_defaults(), OPTIONS_DEFAULTS, "OPTIONS_DEFAULTS");
    std::vector<std::string> storage;
    parse_fresh({}, &storage);
    expect_same_options(documented_defaults(), Options, "no options");
    // --no-tray is accepted but changes no field compared here, and the plain word is skipped.
    parse_fresh({"--no-tray", "word"}, &storage);
    expect_same_options(documented_defaults(), Options, "--no-tray word");
}

// What a front end's saved settings yield to: the options of the last
// parse, by their long names, however they were written.
TEST(CommandLineOptions, TellsWhichOptionsTheParseMet)
{
    unsetenv("POSIXLY_CORRECT");
    std::vector<std::string> storage;
    // --stereo-w=50 sets what is already the default, and the second -M undoes the first. Both
    // options still count as given, so the answer can't come from comparing Options with the
    // defaults.
    parse_fresh({"-g", "30", "--hrtf", "--stereo-w=50", "-M", "-M"}, &storage);
    for (const char *given : {"gain", "hrtf", "stereo-width", "mute"})
        EXPECT_TRUE(cmdline_gave(given)) << given;
    // mute-keycode must not count as given because mute was, and a name that is no option at all
    // gives false.
    for (const char *not_given : {"device", "clips", "audio-path", "mute-keycode", "no such"})
        EXPECT_FALSE(cmdline_gave(not_given)) << not_given;
    // A new parse forgets what the one before it met: gain was given above and isn't any more.
    parse_fresh({"-d", "first"}, &storage);
    EXPECT_TRUE(cmdline_gave("device"));
    EXPECT_FALSE(cmdline_gave("gain"));
    // device points into storage, which goes away at the end of this test, so Options is put back
    // before that.
    Options = OPTIONS_DEFAULTS;
}

// args are the words after the program name, and change makes the expected result out of the
// documented defaults. change is a plain function pointer, so the lambdas in the table can't
// capture anything.
struct ParseCase {
    std::vector<std::string> args;
    void (*change)(struct Options &);
};

// Kept at file scope, where the lambdas reach it without a capture and its characters outlive each
// comparison.
static const std::string clip_set_dir = std::string(CLIPS_ROOT) + "/set-b";

// Every case is compared on all the fields, so it also shows that an option leaves the others
// alone. An empty change means that the defaults must come out again, as after two -M, since each
// one flips the mute.
TEST(CommandLineOptions, EachOptionLandsInOptions)
{
    unsetenv("POSIXLY_CORRECT");
    // The click masks are 127 less the named bits. left and right together take 5 and wheel 32, so
    // the first mask is 127 - 37 = 90; hwheel takes 64, which leaves 63. middle, side and extra
    // take 26, which leaves 101, and naming side twice takes its bit only once. Mute codes may be
    // decimal, hexadecimal or octal: 70, 0x46 and 0106 are the same key.
    const std::vector<ParseCase> cases = {
        {{"-M"}, [](struct Options &o) { o.mute = 1; }},
        {{"-M", "-M"}, [](struct Options &) {}},
        {{"-M", "--mute", "-M"}, [](struct Options &o) { o.mute = 1; }},
        // An exact long name wins over a longer one that begins with it.
        {{"--mute"}, [](struct Options &o) { o.mute = 1; }},
        {{"--mute-k=5"}, [](struct Options &o) { o.mute_keycode = 5; }},
        {{"--mute-keycode", "9"}, [](struct Options &o) { o.mute_keycode = 9; }},
        {{"-m", "1", "-m", "0x46"}, [](struct Options &o) { o.mute_keycode = 70; }},
        {{"-m1", "-m70"}, [](struct Options &o) { o.mute_keycode = 70; }},
        {{"-m", "1", "--mute-keycode=0106"}, [](struct Options &o) { o.mute_keycode = 70; }},
        {{"-m", "0"}, [](struct Options &o) { o.mute_keycode = 0; }},
        // -c clears bits and nothing sets them again.
        {{"-cleft,right", "--no-click=wheel"}, [](struct Options &o) { o.click_mask = 90; }},
        {{"-c"}, [](struct Options &o) { o.click_mask = 0; }},
        {{"--no-click"}, [](struct Options &o) { o.click_mask = 0; }},
        {{"-c", "left"}, [](struct Options &o) { o.click_mask = 0; }},
        {{"--no-click="}, [](struct Options &) {}},
        {{"--no-click=none"}, [](struct Options &) {}},
        {{"--no-click=left,,right"}, [](struct Options &o) { o.click_mask = 122; }},
        {{"-c,hwheel,"}, [](struct Options &o) { o.click_mask = 63; }},
        {{"-call", "-cnone"}, [](struct Options &o) { o.click_mask = 0; }},
        {{"-cside", "-cside,extra", "-cmiddle"}, [](struct Options &o) { o.click_mask = 101; }},
        // Numbers are stored as read, neither checked nor clamped.
        {{"-g", "-5"}, [](struct Options &o) { o.gain = -5; }},
        {{"-g250"}, [](struct Options &o) { o.gain = 250; }},
        {{"--gain=loud"}, [](struct Options &o) { o.gain = 0; }},
        {{"-g", "10", "--gain", "20"}, [](struct Options &o) { o.gain = 20; }},
        {{"-s", "-20"}, [](struct Options &o) { o.stereo_width = -20; }},
        {{"--stereo-width=80", "-s90"}, [](struct Options &o) { o.stereo_width = 90; }},
        {{"--repeat-delay=300", "--repeat-rate", "25"},
         [](struct Options &o) {
             o.repeat_delay = 300;
             o.repeat_rate = 25;
         }},
        {{"--repeat-delay", "1", "--repeat-delay=2"}, [](struct Options &o) { o.repeat_delay = 2; }},
        // --hrtf takes its word only when attached.
        {{"--hrtf"}, [](struct Options &o) { o.hrtf_mode = 1; }},
        {{"--hrtf=on"}, [](struct Options &o) { o.hrtf_mode = 1; }},
        {{"--hrtf=yes"}, [](struct Options &o) { o.hrtf_mode = 1; }},
        {{"--hrtf=off"}, [](struct Options &o) { o.hrtf_mode = 2; }},
        {{"--hrtf=no"}, [](struct Options &o) { o.hrtf_mode = 2; }},
        {{"--hrtf=off", "--hrtf=auto"}, [](struct Options &o) { o.hrtf_mode = 0; }},
        {{"--hrtf=off", "--hrtf"}, [](struct Options &o) { o.hrtf_mode = 1; }},
        {{"--hrtf", "off"}, [](struct Options &o) { o.hrtf_mode = 1; }},
        {{"-d", "first", "--device=second"}, [](struct Options &o) { o.device = "second"; }},
        {{"--device", ""}, [](struct Options &o) { o.device = ""; }},
        {{"-p", "/srv/clips", "--clips=set-b"}, [](struct Options &o) { o.clip_dir = clip_set_dir.c_str(); }},
        {{"--clips=set-b", "-p", "/srv/clips"}, [](struct Options &o) { o.clip_dir = "/srv/clips"; }},
        {{"--clips", "set-a", "--clips=set-b"}, [](struct Options &o) { o.clip_dir = clip_set_dir.c_str(); }},
        {{"--audio-path="}, [](struct Options &o) { o.clip_dir = ""; }},
        // A required argument is the next word even when it looks like an option.
        {{"-p", "-h"}, [](struct Options &o) { o.clip_dir = "-h"; }},
        // Words that are not options are skipped, and options after them apply.
        {{"stray", "-f", "more", "-v"},
         [](struct Options &o) {
             o.fallback_sound = 1;
             o.verbose = 1;
         }},
        {{"-v", "-v"}, [](struct Options &o) { o.verbose = 2; }},
        {{"-vvv", "--verbose", "--verb"}, [](struct Options &o) { o.verbose = 5; }},
        {{"-f", "-f"}, [](struct Options &o) { o.fallback_sound = 1; }},
        {{"-r"}, [](struct Options &o) { o.no_repeat = true; }},
        {{"-frMv", "--no-tray"},
         [](struct Options &o) {
             // The letters of -frMv are four options in one word, as none of them takes an
             // argument.
             o.fallback_sound = 1;
             o.no_repeat = true;
             o.mute = 1;
             o.verbose = 1;
         }},
        {{"--fall", "--no-r", "--st=7"},
         [](struct Options &o) {
             // A shortened long name works as long as it fits one option: --no-r can only be
             // --no-repeat, although --no-click and --no-tray start with --no- as well.
             o.fallback_sound = 1;
             o.no_repeat = true;
             o.stereo_width = 7;
         }},
    };
    for (const ParseCase &c : cases) {
        std::string label;
        for (const std::string &arg : c.args)
            label += " [" + arg + "]";
        struct Options want = documented_defaults();
        c.change(want);
        std::vector<std::string> storage;
        // storage has to live until the comparison below is done, as device and clip_dir may point
        // into it.
        parse_fresh(c.args, &storage);
        expect_same_options(want, Options, label);
    }
}

// The parse keeps pointers to the argument text and makes no copy, so the arguments must stay in
// place for as long as Options is in use.
TEST(CommandLineOptions, DeviceAndPathPointIntoTheArguments)
{
    std::vector<std::string> storage;
    parse_fresh({"-d", "Wave File Writer", "--audio-path=/srv/clips"}, &storage);
    // EXPECT_EQ on two char pointers compares the addresses, which is what's wanted here.
    // storage[0] is the program name and storage[1] is -d, so the device is storage[2], blanks
    // included.
    EXPECT_EQ(Options.device, storage[2].c_str());
    // An attached value starts inside its own word, 13 characters in, just past the equals sign.
    EXPECT_EQ(Options.clip_dir, storage[3].c_str() + strlen("--audio-path="));
}
