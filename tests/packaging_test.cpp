// The lists of what building needs, kept in two places: debian/control's
// Build-Depends (for the package) and tools/setup-debian.sh's build list
// (for a build from the checkout). A library added to one and not the other
// breaks one of the two builds on a fresh machine.
#include "support/program.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

// The package names of a field or variable's text: words that look like
// Debian package names; version bounds "(>= 3.25)" and separators left out.
static std::set<std::string> package_names(const std::string &text)
{
    std::set<std::string> names;
    std::string word;
    int depth = 0;
    for (char c : text + " ") {
        if (c == '(')
            depth++;
        else if (c == ')')
            depth--;
        else if (depth == 0 && (islower((unsigned char)c) || isdigit((unsigned char)c) ||
                                ((c == '.' || c == '+' || c == '-') && !word.empty())))
            word += c;
        else if (!word.empty()) {
            names.insert(word);
            word.clear();
        }
    }
    return names;
}

// From the text after start up to the first line that does not continue it
// (Debian's fields continue on lines that begin with a blank).
static std::string field(const std::string &text, const std::string &start, char stop)
{
    size_t at = text.find(start);
    EXPECT_NE(at, std::string::npos) << start;
    if (at == std::string::npos)
        return "";
    at += start.size();
    size_t end = at;
    if (stop) {
        end = text.find(stop, at);
    } else {
        while ((end = text.find('\n', end)) != std::string::npos && end + 1 < text.size() &&
               (text[end + 1] == ' ' || text[end + 1] == '\t'))
            end++;
    }
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

static std::string build_depends()
{
    return field(read_file(SOURCE_DIR "/debian/control"), "\nBuild-Depends:", 0);
}

static std::string setup_build_list()
{
    return field(read_file(SOURCE_DIR "/tools/setup-debian.sh"), "\nbuild_packages=\"", '"');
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
