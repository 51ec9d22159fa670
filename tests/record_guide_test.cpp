// The recorder's guide: which step it asks for, which keys still need
// presses, and which key each key without a clip borrows from.
#include "record/guide.h"

#include <gtest/gtest.h>

constexpr int CODE_A = 30, CODE_S = 31, CODE_SPACE = 57, CODE_TAB = 15, CODE_ENTER = 28;

static GuideCounts pressed(std::initializer_list<std::pair<int, int>> keys)
{
    GuideCounts counts = {};
    for (auto [code, times] : keys)
        for (int i = 0; i < times; i++) {
            guide_hear(&counts, code, 1);
            guide_hear(&counts, code, 0); // releases count for nothing
        }
    return counts;
}

TEST(RecordGuide, AsksForThePangramThenTheBigKeysThenNothing)
{
    GuideCounts counts = pressed({});
    EXPECT_EQ(guide_step(counts), 0);
    std::vector<Needed> needed = guide_needed(counts);
    ASSERT_EQ(needed.size(), 31u); // 26 letters, Space, Enter, Backspace, Shift, Tab
    EXPECT_EQ(needed_text({needed.begin(), needed.begin() + 3}), "Q 3, W 3, E 3");
    for (const GuideStep &step : GUIDE_STEPS)
        for (const int *code = step.codes; *code; code++)
            for (int i = 0; i < PRESSES_WANTED; i++)
                guide_hear(&counts, *code, 1);
    EXPECT_EQ(guide_step(counts), GUIDE_STEP_COUNT);
    EXPECT_TRUE(guide_needed(counts).empty());

    // The letters, Space and Enter done: the big keys' step, Space and
    // Enter no longer needed there.
    counts = {};
    for (const int *code = GUIDE_STEPS[0].codes; *code; code++)
        for (int i = 0; i < PRESSES_WANTED; i++)
            guide_hear(&counts, *code, 1);
    EXPECT_EQ(guide_step(counts), 1);
    EXPECT_EQ(needed_text(guide_needed(counts)), "Backspace 3, Left Shift 3, Tab 3");
    guide_hear(&counts, CODE_TAB, 1);
    EXPECT_EQ(needed_text(guide_needed(counts)), "Backspace 3, Left Shift 3, Tab 2");
}

TEST(RecordGuide, KeysWithoutAClipBorrowFromTheirGroupsRichest)
{
    std::vector<int> clips(CODE_LIMIT, 0);
    EXPECT_TRUE(guide_borrow(clips).empty()); // nothing to lend
    clips[CODE_A] = 2;
    clips[CODE_S] = 5;
    clips[CODE_SPACE] = 3;
    std::vector<Borrowed> borrowed = guide_borrow(clips);
    auto from = [&](int code) {
        for (const Borrowed &b : borrowed)
            if (b.code == code)
                return b.from;
        return -1;
    };
    EXPECT_EQ(from(CODE_A), -1);        // has its own
    EXPECT_EQ(from(16), CODE_S);        // Q, a letter: the letter with the most
    EXPECT_EQ(from(CODE_TAB), CODE_SPACE); // a big key: the big key with one
    EXPECT_EQ(from(CODE_ENTER), CODE_SPACE);
    EXPECT_EQ(borrowed.size(), 31u - 3);

    // No big key struck: they borrow from the letters, and the other way.
    clips[CODE_SPACE] = 0;
    EXPECT_EQ(guide_borrow(clips).back().from, CODE_S);
    clips.assign(CODE_LIMIT, 0);
    clips[CODE_ENTER] = 1;
    EXPECT_EQ(guide_borrow(clips).front().from, CODE_ENTER);
}

TEST(RecordGuide, NamesTheKeys)
{
    EXPECT_EQ(guide_key_name(16), "Q");
    EXPECT_EQ(guide_key_name(50), "M");
    EXPECT_EQ(guide_key_name(CODE_SPACE), "Space");
    EXPECT_EQ(guide_key_name(54), "Right Shift");
    EXPECT_EQ(guide_key_name(0x63), "key 0x63");
}
