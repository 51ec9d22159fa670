// A private clip root for tests. The installed clip root is a fixed path, so
// a test that needs one runs its code in a forked child with a mount
// namespace of its own and a fresh tmpfs over /usr/local/share. Nothing is
// created before that tmpfs is in place, so the machine's own clip root is
// never touched. Needs root (or CAP_SYS_ADMIN); otherwise the run reports
// PRIVATE_UNAVAILABLE and REQUIRE_PRIVATE_ROOT skips the test.
#pragma once

#include <functional>
#include <gtest/gtest.h>
#include <string>

enum PrivateOutcome { PRIVATE_DONE, PRIVATE_UNAVAILABLE, PRIVATE_FAILED };

struct PrivateRun {
    PrivateOutcome outcome;
    std::string text; // what the probe returned, or what went wrong
};

// In the child: mounts the tmpfs, calls populate (false: the tree could not
// be built), then probe, whose text comes back. The child is killed after
// timeout seconds.
PrivateRun in_private_clip_root(const std::function<bool()> &populate,
                                const std::function<std::string()> &probe, double timeout = 60);

#define REQUIRE_PRIVATE_ROOT(run)                                                              \
    do {                                                                                       \
        if ((run).outcome == PRIVATE_UNAVAILABLE)                                              \
            GTEST_SKIP() << "needs a private mount namespace with a tmpfs over "               \
                            "/usr/local/share (root or CAP_SYS_ADMIN): "                       \
                         << (run).text;                                                        \
        ASSERT_EQ((run).outcome, PRIVATE_DONE) << (run).text;                                  \
    } while (0)
