// The man pages against the programs they describe: every option of a
// program's usage text is an entry of its page's OPTIONS and every entry
// there is an option; groff has nothing to warn about; the page names the
// clip root that this build's program reads.
#include "frame/options.h"
#include "support/openal_config.h"
#include "support/program.h"
#include "support/programs.h"

#include <gtest/gtest.h>
#include <set>
#include <sstream>

struct ManPage {
    const char *program;
    const char *page; // in the build's man/
};
// clatterquill-tray has the page of clatterquill (a link to it when installed).
constexpr ManPage MAN_PAGES[] = {
    {"clatterquill", "clatterquill.1"},
    {"clatterquill-tray", "clatterquill.1"},
    {"clatterquill-import", "clatterquill-import.1"},
    {"clatterquill-record", "clatterquill-record.1"},
};

static std::string page_path(const ManPage &page)
{
    return std::string(MAN_DIR) + "/" + page.page;
}

// The page as man shows it on a terminal, without hyphenation, bold or
// underlines, on lines wide enough to keep every entry's name whole.
static std::string rendered(const std::string &path)
{
    ProgramResult result = program_run(
        {"groff", "-man", "-Tascii", "-P-cbou", "-rHY=0", "-rLL=120n", path}, {"LC_ALL=C"});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

// The names of the entries of the OPTIONS section: the tags of its tagged
// paragraphs, lines at the section's indent of seven blanks that begin with
// a "-", followed by more tags or by the text of the entry, seven further in.
static std::set<std::string> page_options(const std::string &text)
{
    std::istringstream lines(text);
    std::string line, entries, tags;
    bool in_options = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != ' ') {
            in_options = line == "OPTIONS";
            tags.clear();
        } else if (in_options && line.compare(0, 8, "       -") == 0) {
            tags += line + "\n";
        } else {
            if (line.size() > 14 && line.find_first_not_of(' ') == 14)
                entries += tags;
            tags.clear();
        }
    }
    std::set<std::string> names;
    for (const UsageOption &option : usage_options(entries))
        names.insert(option.name);
    return names;
}

TEST(ManPage, ListsEveryOptionOfTheUsageTextAndNoOther)
{
    for (const ManPage &page : MAN_PAGES) {
        const BuiltProgram *program = built_program(page.program);
        if (!program)
            continue; // not made by this build
        SCOPED_TRACE(page.program);
        ProgramResult help = program_run({program->binary, "--help"}, quiet_program_env());
        ASSERT_EQ(help.status, 0) << help.err;
        std::set<std::string> usage;
        for (const UsageOption &option : usage_options(help.out))
            usage.insert(option.name);
        ASSERT_GT(usage.size(), 2u) << help.out;
        std::set<std::string> entries = page_options(rendered(page_path(page)));
        for (const std::string &name : usage)
            EXPECT_TRUE(entries.count(name)) << name << " has no entry in " << page.page;
        for (const std::string &name : entries)
            EXPECT_TRUE(usage.count(name)) << page.page << " has an entry for " << name
                                           << ", which the usage text does not list";
    }
}

TEST(ManPage, GroffWarnsAboutNothing)
{
    for (const ManPage &page : MAN_PAGES) {
        if (!built_program(page.program))
            continue;
        SCOPED_TRACE(page.page);
        ProgramResult check = program_run({"groff", "-man", "-ww", "-z", page_path(page)},
                                          {"LC_ALL=C"});
        EXPECT_EQ(check.status, 0);
        EXPECT_EQ(check.err, "");
    }
}

TEST(ManPage, NamesTheClipRootOfThisBuild)
{
    std::string text = rendered(page_path(MAN_PAGES[0]));
    EXPECT_NE(text.find(std::string(CLIPS_ROOT) + "\n"), std::string::npos)
        << "no line ends in " << CLIPS_ROOT;
    EXPECT_NE(text.find(DEFAULT_CLIP_DIR), std::string::npos);
    EXPECT_EQ(text.find('@'), std::string::npos) << "a placeholder was left unfilled";
}
