// When the program picks the PipeWire settings for OpenAL Soft, how it
// tells that the user or the system has configured OpenAL's output already,
// and how it reads PipeWire's clock settings. No test here talks to a sound
// server: the choice is a function of facts, and the reader of PipeWire's
// settings runs a stand-in for pw-metadata.
#include "frame/openal_settings.h"
#include "support/fixtures.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>

// Asked for, PipeWire and its ALSA device there, the settings installed at
// a period of 256 frames, nothing configured or named, Debian's clock
// settings.
static constexpr OpenalFacts ALL_ALLOW = {
    .asked = true,
    .user_named_output = false,
    .user_sets_output = false,
    .pipewire_running = true,
    .pipewire_alsa = true,
    .settings_period = 256,
    .device_named = false,
    .min_quantum = 16,
    .force_quantum = 0,
};

static OpenalFacts with(void (*change)(OpenalFacts &))
{
    OpenalFacts facts = ALL_ALLOW;
    change(facts);
    return facts;
}

TEST(OpenalSettings, PipewireSettingsOnlyWhenEverythingAllows)
{
    EXPECT_EQ(openal_choice(ALL_ALLOW), OPENAL_PIPEWIRE_SETTINGS);

    struct Case {
        const char *what;
        OpenalFacts facts;
        OpenalChoice choice;
    };
    const Case cases[] = {
        {"not asked for: the PulseAudio service, which broke almost no click",
         with([](OpenalFacts &f) { f.asked = false; }), OPENAL_NOT_ASKED},
        {"ALSOFT_CONF, ALSOFT_DRIVERS or PULSE_SERVER set",
         with([](OpenalFacts &f) { f.user_named_output = true; }), OPENAL_USER_NAMED},
        {"an alsoft.conf sets the output", with([](OpenalFacts &f) { f.user_sets_output = true; }),
         OPENAL_USER_CONFIGURED},
        {"PipeWire not running (PulseAudio, or no server)",
         with([](OpenalFacts &f) { f.pipewire_running = false; }), OPENAL_NO_PIPEWIRE_ALSA},
        {"no pipewire-alsa", with([](OpenalFacts &f) { f.pipewire_alsa = false; }),
         OPENAL_NO_PIPEWIRE_ALSA},
        {"settings not installed (the build tree)",
         with([](OpenalFacts &f) { f.settings_period = 0; }), OPENAL_NO_PIPEWIRE_ALSA},
        {"nothing allows",
         {false, true, true, false, false, 0, true, -1, -1}, OPENAL_NOT_ASKED},
        // A named device: -d, the tray's saved device, or -l.
        {"a device named", with([](OpenalFacts &f) { f.device_named = true; }),
         OPENAL_DEVICE_NAMED},
        {"a device named, clock unread (it is not read then)",
         with([](OpenalFacts &f) { f.device_named = true; f.min_quantum = f.force_quantum = -1; }),
         OPENAL_DEVICE_NAMED},
        {"a device named in a virtual machine",
         with([](OpenalFacts &f) { f.device_named = true; f.min_quantum = 1024; }),
         OPENAL_DEVICE_NAMED},
        {"the user's own setting wins in a virtual machine too",
         with([](OpenalFacts &f) { f.user_named_output = true; f.min_quantum = 1024; }),
         OPENAL_USER_NAMED},
        // The graph's cycle.
        {"min-quantum 32", with([](OpenalFacts &f) { f.min_quantum = 32; }),
         OPENAL_PIPEWIRE_SETTINGS},
        {"min-quantum at the period", with([](OpenalFacts &f) { f.min_quantum = 256; }),
         OPENAL_PIPEWIRE_SETTINGS},
        {"min-quantum above the period", with([](OpenalFacts &f) { f.min_quantum = 512; }),
         OPENAL_OTHER_CYCLE},
        {"virtual machine: PipeWire's vm.overrides raise min-quantum to 1024",
         with([](OpenalFacts &f) { f.min_quantum = 1024; }), OPENAL_OTHER_CYCLE},
        {"force-quantum at the period", with([](OpenalFacts &f) { f.force_quantum = 256; }),
         OPENAL_PIPEWIRE_SETTINGS},
        {"force-quantum above the period", with([](OpenalFacts &f) { f.force_quantum = 1024; }),
         OPENAL_OTHER_CYCLE},
        {"force-quantum below the period: the cycle that broke clicks",
         with([](OpenalFacts &f) { f.force_quantum = 128; }), OPENAL_OTHER_CYCLE},
        {"force-quantum wins over min-quantum",
         with([](OpenalFacts &f) { f.min_quantum = 1024; f.force_quantum = 256; }),
         OPENAL_PIPEWIRE_SETTINGS},
        {"min-quantum unknown (pw-metadata missing or failed)",
         with([](OpenalFacts &f) { f.min_quantum = -1; }), OPENAL_QUANTUM_UNKNOWN},
        {"force-quantum unknown", with([](OpenalFacts &f) { f.force_quantum = -1; }),
         OPENAL_QUANTUM_UNKNOWN},
    };
    for (const Case &c : cases)
        EXPECT_EQ(openal_choice(c.facts), c.choice) << c.what;
}

TEST(OpenalSettings, TellsWhetherAConfigurationSetsTheOutput)
{
    struct Case {
        const char *text;
        bool sets;
    };
    const Case cases[] = {
        {"", false},
        {"[general]\ndrivers = pulse\n", true},
        {"drivers = alsa", true}, // before any section header: general
        {"[general]\nperiod_size = 512\n", true},
        {"[general]\nperiods=4", true},
        {"[general]\nfrequency = 44100\n", true},
        {"[alsa]\ndevice = hw:0\n", true},
        {"[General]\nPeriod_Size = 512\n", true},
        {"  [alsa]  \n\tdevice=default   # the card\n", true},
        {"[alsa]\nmmap = false\n[general]\nperiods = 4\n", true},
        {"[general]\r\ndrivers = alsa\r\n", true},
        // Comments, empty values and other sections leave OpenAL's defaults.
        {"#drivers = alsa\n# periods = 2\n", false},
        {"[general]\ndrivers =\nperiod_size = \"\"\n", false},
        {"[general]\n# period_size = 256\nhrtf = true\n", false},
        {"[pulse]\nperiods = 2\n", false},
        {"[alsa]\nperiod_size = 64\n", false},
        {"[general]\ndevice = hw:0\n", false},
        {"[wave]\nfile = /tmp/x.wav\n[alsa]\ncapture = hw:1\n", false},
        {"[general]\nstereo-mode = headphones\n[decoder]\nhq-mode = false\nnfc-ref-delay =\n",
         false}, // the shape of Debian's /etc/openal/alsoft.conf
    };
    for (const Case &c : cases)
        EXPECT_EQ(openal_text_sets_output(c.text), c.sets) << "text: " << c.text;
}

TEST(OpenalSettings, ReadsAValueAsOpenalDoes)
{
    struct Case {
        const char *text, *section, *key, *value;
    };
    const Case cases[] = {
        {"[general]\nperiod_size = 128\n", "general", "period_size", "128"},
        {"period_size=96", "general", "period_size", "96"},
        {"[General]\nPERIOD_SIZE = 128 # frames\n", "general", "period_size", "128"},
        {"[general]\nperiod_size = 64\nperiod_size = 128\n", "general", "period_size", "128"},
        {"[alsa]\nperiod_size = 64\n", "general", "period_size", ""},
        {"# period_size = 64\n", "general", "period_size", ""},
        {"[alsa]\ndevice = pipewire\n", "alsa", "device", "pipewire"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(openal_text_value(c.text, c.section, c.key), c.value) << "text: " << c.text;
}

// What pw-metadata -n settings 0 printed for PipeWire 0.3.65 on Debian 12.
static const char DEBIAN_SETTINGS[] =
    "Found \"settings\" metadata 30\n"
    "update: id:0 key:'log.level' value:'2' type:''\n"
    "update: id:0 key:'clock.rate' value:'48000' type:''\n"
    "update: id:0 key:'clock.allowed-rates' value:'[ 48000 ]' type:''\n"
    "update: id:0 key:'clock.quantum' value:'1024' type:''\n"
    "update: id:0 key:'clock.min-quantum' value:'16' type:''\n"
    "update: id:0 key:'clock.max-quantum' value:'2048' type:''\n"
    "update: id:0 key:'clock.force-quantum' value:'0' type:''\n"
    "update: id:0 key:'clock.force-rate' value:'0' type:''\n";

TEST(OpenalSettings, ReadsPipewiresClockSettings)
{
    struct Case {
        const char *what, *text, *key;
        int number;
    };
    const Case cases[] = {
        {"Debian's minimum", DEBIAN_SETTINGS, "clock.min-quantum", 16},
        {"not forced", DEBIAN_SETTINGS, "clock.force-quantum", 0},
        {"the one key, not a longer one", DEBIAN_SETTINGS, "clock.quantum", 1024},
        {"a virtual machine",
         "Found \"settings\" metadata 29\n"
         "update: id:0 key:'clock.min-quantum' value:'1024' type:''\n",
         "clock.min-quantum", 1024},
        {"set later: the last line wins",
         "update: id:0 key:'clock.force-quantum' value:'0' type:''\n"
         "update: id:0 key:'clock.force-quantum' value:'256' type:''\n",
         "clock.force-quantum", 256},
        {"absent", "Found \"settings\" metadata 30\n", "clock.min-quantum", -1},
        {"nothing printed", "", "clock.min-quantum", -1},
        {"not a number", "update: id:0 key:'clock.min-quantum' value:'many' type:''\n",
         "clock.min-quantum", -1},
        {"negative", "update: id:0 key:'clock.min-quantum' value:'-5' type:''\n",
         "clock.min-quantum", -1},
        {"trailing text", "update: id:0 key:'clock.min-quantum' value:'16x' type:''\n",
         "clock.min-quantum", -1},
        {"too large", "update: id:0 key:'clock.min-quantum' value:'99999999999' type:''\n",
         "clock.min-quantum", -1},
        {"another object's key", "update: id:31 key:'clock.min-quantum' value:'16' type:''\n",
         "clock.min-quantum", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pipewire_metadata_number(c.text, c.key), c.number) << c.what;
}

// The program's stand-in on a PATH of its own: prints or does what `body`
// says, as a shell script.
struct FakeMetadata {
    std::string dir, path_before;
};

static void fake_metadata_start(FakeMetadata &fake, const std::string &body)
{
    fake.dir = make_temp_dir("cq-pw");
    if (!body.empty()) {
        std::string script = fake.dir + "/" + PIPEWIRE_METADATA_PROGRAM;
        write_text_file(script, "#!/bin/sh\n" + body + "\n");
        chmod(script.c_str(), 0755);
    }
    const char *path = getenv("PATH");
    fake.path_before = path ? path : "";
    setenv("PATH", fake.dir.c_str(), 1);
}

static void fake_metadata_end(const FakeMetadata &fake)
{
    setenv("PATH", fake.path_before.c_str(), 1);
}

TEST(OpenalSettings, RunsPipewiresToolAndGivesUpOnFailureOrDelay)
{
    struct Case {
        const char *what;
        std::string body;
        bool read;
    };
    const std::string print = std::string("printf '%s' \"") + DEBIAN_SETTINGS + "\"";
    const Case cases[] = {
        {"prints and ends", print, true},
        {"not installed", "", false},
        {"fails after printing", print + "; exit 1", false},
        {"never ends", "exec /bin/sleep 30", false},
        {"prints, then hangs with its output open", print + "; exec /bin/sleep 30", false},
        {"closes its output and hangs", "exec /bin/sleep 30 >&-", false},
        {"killed by a signal", "kill -9 $$", false},
    };
    for (const Case &c : cases) {
        FakeMetadata fake;
        fake_metadata_start(fake, c.body);
        auto start = std::chrono::steady_clock::now();
        std::string text = pipewire_settings_text();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fake_metadata_end(fake);
        EXPECT_EQ(pipewire_metadata_number(text.c_str(), "clock.min-quantum"), c.read ? 16 : -1)
            << c.what;
        // Not a timing test: it must not wait for a tool that does not end.
        EXPECT_LT(seconds, 10) << c.what;
    }
}

// Every key that the installed PipeWire settings set must be one that a
// user's own setting of it keeps them from being used.
TEST(OpenalSettings, EveryKeyOfTheInstalledSettingsYieldsToTheUser)
{
    std::ifstream file(DATA_SOURCE_DIR "/alsoft-pipewire.conf");
    ASSERT_TRUE(file.good());
    std::string line, section = "[general]";
    int keys = 0;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            section = line;
            continue;
        }
        keys++;
        EXPECT_TRUE(openal_text_sets_output((section + "\n" + line + "\n").c_str()))
            << section << " " << line;
    }
    EXPECT_GT(keys, 0);
}

// PipeWire runs its graph at powers of two (clock.power-of-two-quantum), so
// a period that is not one would never be the graph's cycle, and the
// settings would never be used; 48 kHz is the rate the graph runs at.
TEST(OpenalSettings, TheInstalledPeriodIsACycleThatPipewireRuns)
{
    std::ifstream file(DATA_SOURCE_DIR "/alsoft-pipewire.conf");
    std::stringstream text;
    text << file.rdbuf();
    int period = atoi(openal_text_value(text.str().c_str(), "general", "period_size").c_str());
    EXPECT_GE(period, 64); // the smallest period PipeWire's ALSA device takes
    EXPECT_EQ(period & (period - 1), 0) << period;
    EXPECT_EQ(openal_text_value(text.str().c_str(), "general", "frequency"), "48000");
    EXPECT_EQ(openal_text_value(text.str().c_str(), "alsa", "device"), "pipewire");
}

// The follow settings: only when nothing the user set and no named device
// refuses them; the first refusal wins.
TEST(OpenalSettings, FollowSettingsOnlyWhenNothingRefuses)
{
    struct Case {
        const char *what;
        FollowFacts facts;
        FollowChoice choice;
    };
    const Case cases[] = {
        {"nothing refuses", {false, false, true, false}, FOLLOW_DEFAULT},
        {"ALSOFT_CONF set", {true, false, true, false}, FOLLOW_USER_NAMED},
        {"an alsoft.conf sets allow-moves", {false, true, true, false}, FOLLOW_USER_CONFIGURED},
        {"the build tree", {false, false, false, false}, FOLLOW_NOT_INSTALLED},
        {"a device named", {false, false, true, true}, FOLLOW_DEVICE_NAMED},
        {"the user's file before the named device", {false, true, true, true},
         FOLLOW_USER_CONFIGURED},
    };
    for (const Case &c : cases)
        EXPECT_EQ(follow_choice(c.facts), c.choice) << c.what;
}

TEST(OpenalSettings, TellsWhetherAConfigurationSetsAllowMoves)
{
    struct Case {
        const char *text;
        bool sets;
    };
    const Case cases[] = {
        {"[pulse]\nallow-moves = false\n", true},
        {"[PULSE]\nAllow-Moves=true\n", true},
        {"[pulse]\nallow-moves =\n", false},
        {"[pulse]\n# allow-moves = true\n", false},
        {"allow-moves = true\n", false}, // [general], where OpenAL does not look
        {"[alsa]\nallow-moves = true\n", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(openal_text_sets_moves(c.text), c.sets) << c.text;
    std::ifstream file(DATA_SOURCE_DIR "/alsoft-follow.conf");
    std::stringstream installed;
    installed << file.rdbuf();
    EXPECT_EQ(openal_text_value(installed.str().c_str(), "pulse", "allow-moves"), "true");
}
