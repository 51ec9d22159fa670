// Installing this build as tools/install.sh does (tools/install-build.sh),
// into a private root: each file where the tool that reads it looks, and
// tools/uninstall.sh takes away exactly what was installed.
#include "support/fixtures.h"
#include "support/program.h"
#include "support/programs.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>

namespace fs = std::filesystem;

static ProgramResult run_tool(const char *tool, const std::string &root)
{
    return program_run({std::string(SOURCE_DIR "/tools/") + tool, BUILD_DIR},
                       {"DESTDIR=" + root}, 120);
}

// Every entry below root: its path, its kind, and where a link points.
static std::set<std::string> tree(const std::string &root)
{
    std::set<std::string> entries;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root)) {
        std::string path = entry.path().string().substr(root.size());
        if (entry.is_symlink())
            entries.insert(path + " -> " + fs::read_symlink(entry.path()).string());
        else
            entries.insert(path + (entry.is_directory() ? "/" : ""));
    }
    return entries;
}

TEST(Install, PutsEachFileWhereItsToolLooks)
{
    BuildLists lists = build_lists_keep();
    std::string root = make_temp_dir("cq-install");
    ProgramResult install = run_tool("install-build.sh", root);
    build_lists_restore(lists);
    ASSERT_EQ(install.status, 0) << install.err;

    const std::string prefix = root + INSTALL_PREFIX;
    for (const BuiltProgram &program : built_programs()) {
        SCOPED_TRACE(program.name);
        const std::string name = program.name;
        // On PATH; a program that plays is a link to the real executable,
        // which has OpenAL Soft's settings beside it.
        fs::path bin = prefix + "/bin/" + name;
        fs::path real = fs::weakly_canonical(bin);
        EXPECT_EQ(access(real.c_str(), X_OK), 0) << real;
        if (program.plays) {
            EXPECT_TRUE(fs::is_symlink(bin));
            EXPECT_TRUE(fs::is_regular_file(real.parent_path() / "alsoft.conf")) << real;
        }
        // man finds NAME(1); bash-completion loads the file named after the command.
        EXPECT_TRUE(fs::is_regular_file(prefix + "/share/man/man1/" + name + ".1"));
        EXPECT_TRUE(fs::is_regular_file(prefix + "/share/bash-completion/completions/" + name));
    }

    // The menu entry, with its icon in the hicolor theme, goes with the tray build.
    const std::string entry = prefix + "/share/applications/clatterquill-tray.desktop";
    if (built_program("clatterquill-tray")) {
        ProgramResult valid = program_run({"desktop-file-validate", entry});
        EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
        EXPECT_EQ(valid.out + valid.err, "");
        std::string text = read_file(entry);
        size_t at = text.find("\nIcon=");
        ASSERT_NE(at, std::string::npos);
        std::string icon = text.substr(at + 6, text.find('\n', at + 1) - at - 6);
        EXPECT_TRUE(fs::exists(prefix + "/share/icons/hicolor/scalable/apps/" + icon + ".svg"))
            << icon;
    } else {
        EXPECT_FALSE(fs::exists(entry)) << "a menu entry for a program that is not built";
    }
    // Starting at login is each user's own choice: no entry for everybody.
    for (const std::string &path : tree(root))
        EXPECT_EQ(path.find("autostart"), std::string::npos) << path;
}

TEST(Install, UninstallRemovesExactlyWhatWasInstalled)
{
    BuildLists lists = build_lists_keep();
    std::string root = make_temp_dir("cq-uninstall");
    const std::string prefix = root + INSTALL_PREFIX;
    // What is there before: a page of another program where the man pages
    // go, and an empty bin/.
    fs::create_directories(prefix + "/share/man/man1");
    fs::create_directories(prefix + "/bin");
    write_text_file(prefix + "/share/man/man1/other.1", ".TH OTHER 1\n");
    std::set<std::string> before = tree(root);

    ProgramResult first = run_tool("install-build.sh", root);
    // A clip set of the user's own in the clip root, then the same build
    // installed over the first installation.
    fs::create_directories(prefix + "/share/clatterquill/clips/mine");
    write_text_file(prefix + "/share/clatterquill/clips/mine/1e-1.wav", "");
    ProgramResult again = run_tool("install-build.sh", root);
    ProgramResult uninstall = run_tool("uninstall.sh", root);
    std::set<std::string> after = tree(root);
    build_lists_restore(lists);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(uninstall.status, 0) << uninstall.out << uninstall.err;

    std::set<std::string> expected = before;
    for (const char *path : {"/share/clatterquill/", "/share/clatterquill/clips/",
                             "/share/clatterquill/clips/mine/",
                             "/share/clatterquill/clips/mine/1e-1.wav"})
        expected.insert(INSTALL_PREFIX + std::string(path));
    EXPECT_EQ(after, expected);
    EXPECT_NE(uninstall.err.find("kept " + prefix + "/share/clatterquill/clips:"),
              std::string::npos)
        << uninstall.err;
}

TEST(MenuEntry, IsValid)
{
    ProgramResult valid =
        program_run({"desktop-file-validate", DATA_SOURCE_DIR "/clatterquill-tray.desktop"});
    EXPECT_EQ(valid.status, 0);
    EXPECT_EQ(valid.out + valid.err, "");
}
