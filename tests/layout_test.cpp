// Where each key sounds: pan values from the keyboard layout, and the source
// position that the stereo width makes of them.
#include "engine/clip_names.h"
#include "engine/layout.h"

#include <gtest/gtest.h>

struct PanCase {
    int code;
    float pan; // compared exactly: floats converted from the double quotient
};

constexpr PanCase PAN_CASES[] = {
    {1, (float)(-6.5 / 12.5)},   // Esc, row 1 left end: -0.52
    {30, (float)(-4.5 / 8.5)},   // A: -0.529411792755127, not the double
    {57, (float)(0.5 / 3.5)},    // Space
    {28, (float)(8.5 / 12.5)},   // Enter: row 0 (0.68), not row 4 (0.7647)
    {29, -1.0f},                 // Left Ctrl
    {54, 1.0f},                  // Right Shift
    {105, (float)(6.5 / 8.5)},   // Left arrow
    {41, (float)(-6.5 / 9.5)},   // Grave, row 2 left end
    {15, (float)(-5.5 / 11.5)},  // Tab, row 3 left end
    {42, (float)(-5.5 / 6.5)},   // Left Shift, row 5 left end
    {96, 1.0f},                  // keypad Enter, row 3 right end
    {74, 1.0f},                  // keypad minus, row 0 right end
    {106, 1.0f},                 // Right arrow, row 7 right end
    {0, (float)(4.5 / 12.5)},    // the highest of row 0's empty slots: 0.36
    {MOUSE_CODE, 0.0f},
    {70, 0.0f},                  // Scroll Lock, the default mute key
    {99, 0.0f},                  // SysRq
    {119, 0.0f},                 // Pause
    {126, 0.0f},
    {767, 0.0f},
    {-1, 0.0f},
};

TEST(Layout, PanOfEachKey)
{
    for (const PanCase &c : PAN_CASES)
        EXPECT_EQ(key_pan(c.code), c.pan) << "code " << c.code;
    EXPECT_EQ(key_pan(30), -0.529411792755127f);
    EXPECT_NEAR((double)key_pan(30), -0.529411792755127, 1e-15);
    EXPECT_NE((double)key_pan(30), -4.5 / 8.5) << "the pan is a float, not the double";
    EXPECT_EQ(key_pan(28), 0.68f);
    EXPECT_EQ(key_pan(0), 0.36f);
}

struct PositionCase {
    int code, width;
    KeyPosition at;
};

constexpr PositionCase POSITION_CASES[] = {
    {30, 50, {(float)(-4.5 / 8.5), 0, -0.5f}},
    {30, 100, {(float)(-4.5 / 8.5), 0, 0.0f}},
    {30, 150, {(float)(-4.5 / 8.5), 0, 0.5f}},
    {54, 1, {1.0f, 0, (float)(-99 / 100.0)}},
    {MOUSE_CODE, 50, {0, 0, -0.5f}},
    {70, 50, {0, 0, -0.5f}},
    {30, 0, {0, 0, 0}},
    {54, -20, {0, 0, 0}},
    {MOUSE_CODE, -1, {0, 0, 0}},
};

TEST(Layout, PositionFollowsTheStereoWidth)
{
    for (const PositionCase &c : POSITION_CASES) {
        KeyPosition at = key_position(c.code, c.width);
        EXPECT_EQ(at.x, c.at.x) << "code " << c.code << ", width " << c.width;
        EXPECT_EQ(at.y, c.at.y) << "code " << c.code << ", width " << c.width;
        EXPECT_EQ(at.z, c.at.z) << "code " << c.code << ", width " << c.width;
    }
}
