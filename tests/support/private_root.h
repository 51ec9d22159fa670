// Hermetic test processes. Nothing installed on the machine may change a
// test's result: neither its clip sets (CLIPS_ROOT is fixed at build time)
// nor OpenAL Soft's configuration files nor the environment.
//
// The tests' main calls test_process_isolate() before any test runs; each
// test case runs in a process of its own. It clears the environment
// variables that the program and OpenAL Soft read, points HOME and the XDG
// directories at empty private ones, and, in a mount namespace of the
// process, puts an empty writable tmpfs at the directory that holds
// CLIPS_ROOT, over /etc/openal and over logind's records (LOGIND_RECORDS).
// Neither of the machine's message buses is reached. The machine's own
// files are never touched. The namespace needs root or unprivileged user namespaces;
// without either, tests that depend on it skip (REQUIRE_PRIVATE_CLIP_ROOT).
#pragma once

#include <functional>
#include <gtest/gtest.h>
#include <string>

// Where sd-login reads the sessions, seats and users.
constexpr char LOGIND_RECORDS[] = "/run/systemd";

void test_process_isolate();
// Whether the clip root of this process is private, and if not, why.
bool clip_root_is_private(std::string *why = nullptr);
// The directory that holds CLIPS_ROOT, a private tmpfs when
// clip_root_is_private(); CLIPS_ROOT itself does not exist at first.
const std::string &clip_data_dir();

// Skips the calling test, saying why there is no private clip root.
#define SKIP_WITHOUT_PRIVATE_ROOT(why)                                                         \
    GTEST_SKIP() << "needs a private clip root (root, or unprivileged user namespaces): "      \
                 << (why)

#define REQUIRE_PRIVATE_CLIP_ROOT()                                                            \
    do {                                                                                       \
        std::string why_not_private;                                                           \
        if (!clip_root_is_private(&why_not_private))                                           \
            SKIP_WITHOUT_PRIVATE_ROOT(why_not_private);                                        \
    } while (0)

// A private clip root of its own for one case: runs populate (false: the
// tree could not be built) and then probe in a forked child, with a fresh
// tmpfs at clip_data_dir() in a mount namespace of the child; the text that
// probe returns comes back. The child is killed after timeout seconds.
enum PrivateOutcome { PRIVATE_DONE, PRIVATE_UNAVAILABLE, PRIVATE_FAILED };

struct PrivateRun {
    PrivateOutcome outcome;
    std::string text; // what the probe returned, or what went wrong
};

PrivateRun in_private_clip_root(const std::function<bool()> &populate,
                                const std::function<std::string()> &probe, double timeout = 60);

#define REQUIRE_PRIVATE_ROOT(run)                                                              \
    do {                                                                                       \
        if ((run).outcome == PRIVATE_UNAVAILABLE)                                              \
            SKIP_WITHOUT_PRIVATE_ROOT((run).text);                                             \
        ASSERT_EQ((run).outcome, PRIVATE_DONE) << (run).text;                                  \
    } while (0)
