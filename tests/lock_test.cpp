// Following a logind session's Active and LockedHint on the system bus, and
// the program's silence while the screen is locked, against
// python3-dbusmock's logind and screen saver on a private bus.
#include "capture/logind.h"
#include "support/fixtures.h"
#include "support/mock_bus.h"
#include "support/private_root.h"
#include "support/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <unistd.h>

class LogindFollow : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mock_bus_start(logind, make_temp_dir("cq-logind"), MOCK_LOGIND,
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

// A follower that lets go of a session when it changes (a service whose
// client left) does so from within the callback.
TEST_F(LogindFollow, ARecordMayStopFollowingFromItsOwnCallback)
{
    ASSERT_TRUE(mock_logind_add_session(logind, "c7"));
    auto unfollow_when_locked = [](LogindSession *session, void *data) {
        if (session->locked) {
            logind_unfollow(session);
            ++*(int *)data;
        }
    };
    ASSERT_EQ(logind_follow(&c7, bus, "c7", unfollow_when_locked, &changes), 0);
    ASSERT_TRUE(until([&] { return c7.known; }));
    ASSERT_TRUE(mock_logind_set_locked(logind, "c7", true));
    ASSERT_TRUE(until([&] { return changes == 1; }));
    EXPECT_STREQ(c7.path, "");
    ASSERT_TRUE(mock_logind_set_locked(logind, "c7", false));
    ASSERT_TRUE(mock_logind_set_locked(logind, "c7", true));
    // A session of its own, locked after, shows that the bus went on.
    ASSERT_TRUE(mock_logind_add_session(logind, "c8"));
    follow(&c8, "c8");
    ASSERT_TRUE(mock_logind_set_locked(logind, "c8", true));
    ASSERT_TRUE(until([&] { return c8.locked; }));
    EXPECT_EQ(changes, 1 + 2) << "c7 said nothing more; c8 was told twice";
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

// --- Silence on X11 while the screen is locked -------------------------------

constexpr int KEYCODE_A = 38;           // code 30, 1e
constexpr int KEYCODE_RIGHT_SHIFT = 62; // code 54, 36
constexpr ClipTone CLIP_TONES[] = {
    {"1e-1", 1000}, {"1e-0", 2000}, // A
    {"36-1", 1400}, {"36-0", 2800}, // Right Shift
};

// Who locks the screen: the stand-in, the bus it is on, and how it says so.
struct LockCase {
    const char *name;
    std::vector<std::string> mock; // dbusmock's arguments
    const char *bus_name;
    const char *bus_variable; // where the program finds the stand-in's bus
    const char *says;         // the source, as the program names it
    bool (*lock)(const MockBus &bus, bool locked);
};

class LockX11 : public testing::TestWithParam<LockCase> {};

// logind's record of session c7, the user's, as sd-login reads it: the
// program finds its session there through XDG_SESSION_ID.
static void write_session_record()
{
    std::filesystem::create_directories(std::string(LOGIND_RECORDS) + "/sessions");
    write_text_file(std::string(LOGIND_RECORDS) + "/sessions/c7",
                    "UID=" + std::to_string(getuid()) + "\nUSER=root\nACTIVE=1\nSTATE=active\n"
                    "SEAT=seat0\nTYPE=x11\n");
}

static bool logind_locks(const MockBus &bus, bool locked)
{
    return mock_logind_set_locked(bus, "c7", locked);
}

static bool gnome_locks(const MockBus &bus, bool locked)
{
    return mock_bus_call(bus, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver",
                         "org.gnome.ScreenSaver.SetActive", {locked ? "true" : "false"})
               .status == 0;
}

// A bare object that only sends the signal, as KDE's screen locker does.
static bool freedesktop_locks(const MockBus &bus, bool locked)
{
    return mock_bus_call(bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                         "org.freedesktop.DBus.Mock.EmitSignal",
                         {"org.freedesktop.ScreenSaver", "ActiveChanged", "b",
                          locked ? "[<true>]" : "[<false>]"})
               .status == 0;
}

// A heard, the screen locked, Right Shift typed to the lock screen, the
// screen unlocked, A heard again.
TEST_P(LockX11, NothingTypedWhileTheScreenIsLockedIsHeard)
{
    REQUIRE_PRIVATE_CLIP_ROOT(); // logind's records are the test's own
    const LockCase &c = GetParam();
    Session session;
    session_prepare(session, "cq-lock", CLIP_TONES, 0.02, true);
    MockBus stand_in;
    ASSERT_TRUE(mock_bus_start(stand_in, session.dir, c.mock, c.bus_name));
    write_session_record();
    if (c.lock == logind_locks) {
        ASSERT_TRUE(mock_logind_add_session(stand_in, "c7"));
    }
    std::string variable = std::string(c.bus_variable) + "=" + stand_in.address;
    std::string locked_line = std::string("The screen is locked, as ") + c.says + " says";
    if (session_start_program(session, {}, {variable, "XDG_SESSION_ID=c7"})) {
        session_press_key(session.server, KEYCODE_A);
        EXPECT_TRUE(c.lock(stand_in, true));
        EXPECT_TRUE(wait_for_text(session.run.err_path, locked_line, 30));
        session_press_key(session.server, KEYCODE_RIGHT_SHIFT);
        EXPECT_TRUE(c.lock(stand_in, false));
        EXPECT_TRUE(wait_for_text(session.run.err_path, "The screen is unlocked", 30));
        session_press_key(session.server, KEYCODE_A);
        session_end(session, 0.4);
    }
    mock_bus_stop(stand_in);
    std::vector<std::string> tones = tones_rendered(session.wav, CLIP_TONES);
    session_cleanup(session);
    EXPECT_EQ(tones, (std::vector<std::string>{"1e-1", "1e-0", "1e-1", "1e-0"}))
        << session.result.err;
    EXPECT_NE(session.result.err.find("Session c7: silent while it is locked"), std::string::npos)
        << session.result.err;
}

INSTANTIATE_TEST_SUITE_P(
    X11, LockX11,
    testing::Values(LockCase{"LogindLockedHint", MOCK_LOGIND, "org.freedesktop.login1",
                             "DBUS_SYSTEM_BUS_ADDRESS", "logind", logind_locks},
                    LockCase{"GnomeScreenSaver", {"--template", "gnome_screensaver"},
                             "org.gnome.ScreenSaver", "DBUS_SESSION_BUS_ADDRESS",
                             "org.gnome.ScreenSaver", gnome_locks},
                    LockCase{"FreedesktopScreenSaver",
                             {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                              "org.freedesktop.ScreenSaver"},
                             "org.freedesktop.ScreenSaver", "DBUS_SESSION_BUS_ADDRESS",
                             "org.freedesktop.ScreenSaver", freedesktop_locks}),
    case_name<LockCase>);
