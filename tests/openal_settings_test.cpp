// When the program picks the PipeWire settings for OpenAL Soft or lets output
// pause while idle, and how it tells that the user or the system has
// configured OpenAL's output already.
#include "frame/openal_settings.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

// What the program does on each kind of machine: whether it points OpenAL
// at the PipeWire settings, and whether output pauses while idle.
TEST(OpenalSettings, ChoosesByTheServerThatRunsAndYieldsToTheUser)
{
    struct Case {
        const char *machine;
        OpenalFacts facts;
        bool pipewire_settings, pause;
    };
    const OpenalFacts pipewire = {.pipewire_running = true, .pipewire_alsa = true,
                                  .pipewire_settings = true};
    OpenalFacts pipewire_user_conf = pipewire, pipewire_user_env = pipewire;
    pipewire_user_conf.user_sets_output = true;
    pipewire_user_env.user_named_output = true;
    const OpenalFacts pulse = {.pipewire_settings = true, .pulseaudio_running = true};
    OpenalFacts pulse_user_conf = pulse, pulse_user_env = pulse;
    pulse_user_conf.user_sets_output = true;
    pulse_user_env.user_named_output = true;
    const Case cases[] = {
        {"PipeWire with its ALSA device", pipewire, true, true},
        {"PipeWire, the user's alsoft.conf sets the output", pipewire_user_conf, false, false},
        {"PipeWire, ALSOFT_CONF, ALSOFT_DRIVERS or PULSE_SERVER set", pipewire_user_env, false,
         false},
        {"PipeWire without pipewire-alsa: its PulseAudio service",
         {.pipewire_running = true, .pipewire_settings = true}, false, false},
        {"PipeWire, settings not installed (the build tree)",
         {.pipewire_running = true, .pipewire_alsa = true}, false, false},
        {"PipeWire beside a PulseAudio socket, no pipewire-alsa",
         {.pipewire_running = true, .pipewire_settings = true, .pulseaudio_running = true}, false,
         false},
        {"PulseAudio", pulse, false, true},
        {"PulseAudio, the user's alsoft.conf sets the output", pulse_user_conf, false, false},
        {"PulseAudio, ALSOFT_CONF, ALSOFT_DRIVERS or PULSE_SERVER set", pulse_user_env, false,
         false},
        {"no sound server", {.pipewire_settings = true}, false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(openal_use_pipewire_settings(c.facts), c.pipewire_settings) << c.machine;
        EXPECT_EQ(openal_pause_when_idle(c.facts), c.pause) << c.machine;
    }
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
