// When the program picks the follow settings for OpenAL Soft, and how it
// tells that the user or the system has set allow-moves already. No test
// here talks to a sound server: the choice is a function of facts.
#include "frame/openal_settings.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

TEST(OpenalSettings, ReadsAValueAsOpenalDoes)
{
    struct Case {
        const char *text, *section, *key, *value;
    };
    // A repeated key yields its last value, so 64 followed by 128 reads as 128. A key that is
    // commented out, or present only under another section, yields an empty string.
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
