// The lists of what building needs, kept in two places: debian/control's
// Build-Depends (for the package) and tools/setup-debian.sh's build list
// (for a build from the checkout). A library added to one and not the other
// breaks one of the two builds on a fresh machine.
#include "support/program.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

// The package names of a field or variable's text: words that look like
// Debian package names, version bounds and separators left out.
static std::set<std::string> package_names(const std::string &text)
{
    std::set<std::string> names;
    static const std::regex name("[a-z0-9][a-z0-9.+-]+");
    std::string without_versions = std::regex_replace(text, std::regex("\\([^)]*\\)"), " ");
    for (std::sregex_iterator at(without_versions.begin(), without_versions.end(), name), end;
         at != end; ++at)
        names.insert(at->str());
    return names;
}

static std::string build_depends()
{
    std::string control = read_file(SOURCE_DIR "/debian/control");
    std::smatch field;
    EXPECT_TRUE(std::regex_search(control, field, std::regex("\nBuild-Depends:([^\n]*(\n[ \t][^\n]*)*)")));
    return field[1];
}

static std::string setup_build_list()
{
    std::string script = read_file(SOURCE_DIR "/tools/setup-debian.sh");
    std::smatch list;
    EXPECT_TRUE(std::regex_search(script, list, std::regex("\nbuild_packages=\"([^\"]*)\"")));
    return list[1];
}

// Libraries the build links are -dev packages; both lists name each.
TEST(Packaging, BuildDependsAndTheBuildListNameTheSameLibraries)
{
    std::set<std::string> control = package_names(build_depends());
    std::set<std::string> setup = package_names(setup_build_list());
    ASSERT_GT(control.size(), 5u);
    ASSERT_GT(setup.size(), 5u);
    for (const std::string &name : setup) {
        if (name.ends_with("-dev")) {
            EXPECT_TRUE(control.count(name)) << name << " is in setup-debian.sh, not in Build-Depends";
        }
    }
    for (const std::string &name : control) {
        if (name.ends_with("-dev")) {
            EXPECT_TRUE(setup.count(name)) << name << " is in Build-Depends, not in setup-debian.sh";
        }
    }
}
