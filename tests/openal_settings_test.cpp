// When the program picks the PipeWire settings for OpenAL Soft, and how it
// tells that the user or the system has configured OpenAL's output already.
#include "frame/openal_settings.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

TEST(OpenalSettings, PipewireSettingsOnlyWhenEverythingAllows)
{
    const OpenalFacts all = {false, false, true, true, true};
    EXPECT_TRUE(openal_use_pipewire_settings(all));

    struct Case {
        const char *what;
        OpenalFacts facts;
    };
    const Case refused[] = {
        {"ALSOFT_CONF, ALSOFT_DRIVERS or PULSE_SERVER set", {true, false, true, true, true}},
        {"an alsoft.conf sets the output", {false, true, true, true, true}},
        {"PipeWire not running (PulseAudio, or no server)", {false, false, false, true, true}},
        {"no pipewire-alsa", {false, false, true, false, true}},
        {"settings not installed (the build tree)", {false, false, true, true, false}},
        {"nothing allows", {true, true, false, false, false}},
    };
    for (const Case &c : refused)
        EXPECT_FALSE(openal_use_pipewire_settings(c.facts)) << c.what;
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
