// Following a logind session's Active and LockedHint on the system bus,
// against python3-dbusmock's logind on a private bus.
#include "capture/logind.h"
#include "support/fixtures.h"
#include "support/mock_bus.h"

#include <gtest/gtest.h>

#include <functional>

class LogindFollow : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mock_bus_start(logind, make_temp_dir("cq-logind"), "logind",
                                   "org.freedesktop.login1"));
        ASSERT_GE(sd_bus_new(&bus), 0);
        ASSERT_GE(sd_bus_set_address(bus, logind.address.c_str()), 0);
        ASSERT_GE(sd_bus_set_bus_client(bus, 1), 0);
        ASSERT_GE(sd_bus_start(bus), 0);
    }
    void TearDown() override
    {
        for (LogindSession *session : {&c7, &c8})
            logind_unfollow(session);
        sd_bus_flush_close_unref(bus);
        mock_bus_stop(logind);
    }
    // Dispatches the bus until done holds; false after 30 s.
    bool until(const std::function<bool()> &done)
    {
        double deadline = monotonic_seconds() + 30;
        for (;;) {
            while (sd_bus_process(bus, nullptr) > 0)
                continue;
            if (done())
                return true;
            if (monotonic_seconds() > deadline)
                return false;
            sd_bus_wait(bus, 100000);
        }
    }
    void follow(LogindSession *session, const char *id)
    {
        ASSERT_EQ(logind_follow(session, bus, id, count_change, &changes), 0);
    }
    static void count_change(LogindSession *, void *data) { ++*(int *)data; }

    MockBus logind;
    sd_bus *bus = nullptr;
    LogindSession c7 = LOGIND_SESSION_NONE, c8 = LOGIND_SESSION_NONE;
    int changes = 0;
};

TEST_F(LogindFollow, ActiveAndLockedHintComeFromTheSessionsSignals)
{
    ASSERT_TRUE(mock_logind_add_session(logind, "c7"));
    follow(&c7, "c7");
    EXPECT_STREQ(c7.path, "/org/freedesktop/login1/session/c7");
    ASSERT_TRUE(until([&] { return c7.known; }));
    EXPECT_TRUE(c7.active);
    EXPECT_FALSE(c7.locked);
    EXPECT_EQ(changes, 1);

    ASSERT_TRUE(mock_logind_set_locked(logind, "c7", true));
    ASSERT_TRUE(until([&] { return c7.locked; }));
    EXPECT_EQ(changes, 2);
    ASSERT_TRUE(mock_logind_set_locked(logind, "c7", false));
    ASSERT_TRUE(until([&] { return !c7.locked; }));
    ASSERT_TRUE(mock_logind_set_active(logind, "c7", false));
    ASSERT_TRUE(until([&] { return !c7.active; }));
    EXPECT_EQ(changes, 4);
    EXPECT_FALSE(c7.locked);
}

TEST_F(LogindFollow, EachSessionOnOneBusKeepsItsOwnState)
{
    ASSERT_TRUE(mock_logind_add_session(logind, "c7"));
    ASSERT_TRUE(mock_logind_add_session(logind, "c8"));
    follow(&c7, "c7");
    follow(&c8, "c8");
    ASSERT_TRUE(until([&] { return c7.known && c8.known; }));
    ASSERT_TRUE(mock_logind_set_locked(logind, "c8", true));
    ASSERT_TRUE(until([&] { return c8.locked; }));
    // The lock of c8 is the last thing the stand-in said: c7 heard nothing.
    EXPECT_FALSE(c7.locked);
    logind_unfollow(&c8);
    ASSERT_TRUE(mock_logind_set_locked(logind, "c7", true));
    ASSERT_TRUE(until([&] { return c7.locked; }));
    EXPECT_FALSE(c8.locked) << "a record that follows nothing hears nothing";
}

// A property said to have changed without its value is asked for again.
TEST_F(LogindFollow, APropertyOnlyInvalidatedIsAskedForAgain)
{
    ASSERT_TRUE(mock_logind_add_session(logind, "c7"));
    ASSERT_TRUE(mock_logind_set_locked(logind, "c7", true));
    follow(&c7, "c7");
    ASSERT_TRUE(until([&] { return c7.known; }));
    EXPECT_TRUE(c7.locked);
    c7.locked = false; // as if a change had been missed
    ProgramResult emitted = mock_bus_call(
        logind, "org.freedesktop.login1", "/org/freedesktop/login1/session/c7",
        "org.freedesktop.DBus.Mock.EmitSignal",
        {"org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
         "[<'org.freedesktop.login1.Session'>, <@a{sv} {}>, <['LockedHint']>]"});
    ASSERT_EQ(emitted.status, 0) << emitted.err;
    EXPECT_TRUE(until([&] { return c7.locked; }));
}

TEST_F(LogindFollow, ASessionLogindDoesNotKnowIsNeverKnown)
{
    follow(&c7, "c7");
    ASSERT_TRUE(until([&] { return c7.error != 0; }));
    EXPECT_LT(c7.error, 0);
    EXPECT_FALSE(c7.known);
    EXPECT_FALSE(c7.locked);
    EXPECT_EQ(changes, 1);
}
