// clatterquill-inputd on a real kernel, in the input VM: started by
// systemd-socket-activate as a user of its own with the group "input",
// logind's records kept
// by the test in their own places, and logind's LockedHint from a stand-in
// (python3-dbusmock's logind template) on a private system bus. Clients are
// the built program, run as users outside the group, and inputd_probe, which
// prints every message that reaches its socket.
#include "support/fixtures.h"
#include "support/uinput.h"
#include "vm/kernel_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <linux/input.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

// The service's own user, as the package makes it (the system bus serves
// only users it can name).
constexpr char SERVICE_USER[] = "_clatterquill-input";
constexpr int USER1 = 1000, USER2 = 1001;

static struct {
    std::string dir, socket, bus, log;
    ProgramRun daemon{-1, "", ""}, logind{-1, "", ""}, service{-1, "", ""};
} World;

static std::vector<std::string> bus_env()
{
    return {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + World.bus};
}

// The stand-in's object of the session: LockedHint as a lock screen sets it.
static bool set_locked(const std::string &session, bool locked)
{
    ProgramResult call = program_run({"gdbus", "call", "--system", "--dest", "org.freedesktop.login1",
                                      "--object-path", "/org/freedesktop/login1/session/" + session,
                                      "--method", "org.freedesktop.login1.Session.SetLockedHint",
                                      locked ? "true" : "false"},
                                     bus_env(), 60);
    EXPECT_EQ(call.status, 0) << call.err;
    return call.status == 0;
}

static bool logind_call(const std::vector<std::string> &method_and_args)
{
    std::vector<std::string> args = {"gdbus", "call", "--system", "--dest", "org.freedesktop.login1",
                                     "--object-path", "/org/freedesktop/login1", "--method"};
    args.insert(args.end(), method_and_args.begin(), method_and_args.end());
    return program_run(args, bus_env(), 60).status == 0;
}

static std::string scope_of(const std::string &session, int uid)
{
    return "/sys/fs/cgroup/user.slice/user-" + std::to_string(uid) + ".slice/session-" + session +
           ".scope";
}

// logind's record of a session, written whole as logind does; seat "" for
// a remote login.
static void session_record(const std::string &session, int uid, bool active,
                           const std::string &seat = "seat0")
{
    std::filesystem::create_directories("/run/systemd/sessions");
    std::filesystem::create_directories(scope_of(session, uid));
    std::string text = "UID=" + std::to_string(uid) + "\nUSER=user" + std::to_string(uid) +
                       "\nACTIVE=" + (active ? "1" : "0") + "\nSTATE=" +
                       (active ? "active" : "online") + "\nCLASS=user\n";
    text += seat.empty() ? "TYPE=tty\nREMOTE=1\n" : "TYPE=wayland\nSEAT=" + seat + "\n";
    std::string record = "/run/systemd/sessions/" + session;
    write_text_file(record + ".tmp", text);
    std::filesystem::rename(record + ".tmp", record);
}

// Runs a command as uid, outside every group, in the session's scope (joined
// as root first).
static std::vector<std::string> in_session(const std::string &session, int uid)
{
    return {"sh", "-c", "echo $$ > " + scope_of(session, uid) + "/cgroup.procs && exec \"$@\"",
            "sh", "setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
            "--clear-groups"};
}

static std::vector<std::string> program_env()
{
    std::vector<std::string> env = {"CLATTERQUILL_INPUT=kernel",
                                    "CLATTERQUILL_INPUTD_SOCKET=" + World.socket};
    for (const std::string &bus : bus_env())
        env.push_back(bus);
    return env;
}

static ProgramRun probe_start(const std::string &session, int uid, bool hold = false)
{
    std::vector<std::string> args = in_session(session, uid);
    args.insert(args.end(), {INPUTD_PROBE_BINARY, World.socket});
    if (hold)
        args.push_back("--hold");
    ProgramRun probe = program_start(args);
    EXPECT_TRUE(wait_for_text(probe.out_path, "connected\n", 60)) << read_file(probe.out_path);
    return probe;
}

// What the probe printed, but the devices that are not the test's own (the
// machine's PS/2 keyboard, its buttons).
static std::vector<std::string> probe_lines(const std::string &out)
{
    std::vector<std::string> lines;
    std::istringstream text(out);
    for (std::string line; std::getline(text, line);)
        if (!line.starts_with("added ") || line.find("cq-test") != std::string::npos)
            lines.push_back(line);
    return lines;
}

static int service_pid()
{
    return atoi(read_file(World.dir + "/inputd.pid").c_str());
}

class InputService : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        World.dir = make_temp_dir("cq-inputd");
        chmod(World.dir.c_str(), 0755);
        World.socket = World.dir + "/input.socket";
        World.bus = World.dir + "/system_bus";
        World.log = World.dir + "/inputd.log";
        write_text_file(World.dir + "/bus.conf",
                        "<busconfig><type>system</type><listen>unix:path=" + World.bus +
                            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                            "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                            "<allow receive_sender=\"*\"/></policy></busconfig>\n");
        World.daemon = program_start({"dbus-daemon", "--nofork", "--config-file=" + World.dir + "/bus.conf"});
        ASSERT_TRUE(wait_until([] { return std::filesystem::exists(World.bus); }, 60));
        chmod(World.bus.c_str(), 0777);
        World.logind = program_start({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"},
                                     bus_env());
        ASSERT_TRUE(wait_until([] { return logind_call({"org.freedesktop.login1.Manager.ListSessions"}); },
                               120, 0.5))
            << read_file(World.logind.err_path);
        for (auto [session, uid] : {std::pair{"c1", USER1}, {"c2", USER2}, {"c3", USER1}})
            ASSERT_TRUE(logind_call({"org.freedesktop.DBus.Mock.AddSession", session, "seat0",
                                     std::to_string(uid), "user" + std::to_string(uid), "true"}));
        // Started again whenever it ends, as systemd's socket unit would on
        // the next connection.
        ASSERT_NE(getgrnam("input"), nullptr) << "udev makes the group";
        if (!getpwnam(SERVICE_USER)) {
            ASSERT_EQ(program_run({"useradd", "--system", "--no-create-home", "--gid", "input",
                                   "--shell", "/usr/sbin/nologin", SERVICE_USER})
                          .status,
                      0);
        }
        std::string loop =
            "while [ ! -e \"$1/stop\" ]; do rm -f \"$1/input.socket\"; "
            "systemd-socket-activate -l \"$1/input.socket\" -E DBUS_SYSTEM_BUS_ADDRESS "
            "setpriv --reuid=" + std::string(SERVICE_USER) +
            " --regid=input --clear-groups --no-new-privs " +
            CLATTERQUILL_INPUTD_BINARY + " 2>>\"$1/inputd.log\" & echo $! >\"$1/inputd.pid\"; "
            "while [ ! -S \"$1/input.socket\" ]; do sleep 0.05; done; chmod 666 \"$1/input.socket\"; "
            "wait $!; done";
        World.service = program_start({"sh", "-c", loop, "sh", World.dir}, bus_env());
        ASSERT_TRUE(wait_until([] {
            struct stat about;
            return stat(World.socket.c_str(), &about) == 0 && (about.st_mode & 0777) == 0666;
        }, 60));
    }

    static void TearDownTestSuite()
    {
        write_text_file(World.dir + "/stop", "");
        kill(service_pid(), SIGTERM);
        program_wait(World.service, 30);
        for (ProgramRun *run : {&World.logind, &World.daemon}) {
            kill(run->pid, SIGTERM);
            program_wait(*run, 30);
        }
    }

    // Each test begins with user 1000's session c1 active and unlocked,
    // user 1001's c2 beside it on the seat.
    void SetUp() override
    {
        session_record("c1", USER1, true);
        session_record("c2", USER2, false);
        set_locked("c1", false);
        set_locked("c2", false);
        service_before = service_pid();
    }

    // The same service served the whole test, whatever its clients did,
    // unless the test ended it itself.
    void TearDown() override
    {
        if (service_before > 0) {
            EXPECT_EQ(service_pid(), service_before) << "the service ended during the test";
        }
        if (HasFailure())
            printf("clatterquill-inputd said:\n%s\n", read_file(World.log).c_str());
    }

    int service_before = -1;
};

// The devices are plugged in once the service runs: udev's word of them
// reaches it. (udev tells of devices on netlink, which does not cross
// network namespaces: in one of its own the service would never hear a
// keyboard plugged in later; its unit has none.)
TEST_F(InputService, AUserOutsideTheInputGroupHearsKeysButtonsAndWheelsThroughIt)
{
    KernelRun k = kernel_prepare();
    UinputDevice keyboard, mouse;
    if (kernel_start(k, {}, program_env(), in_session("c1", USER1),
                     "Input service: serving the session's devices")) {
        keyboard = uinput_make(KEYBOARD, UINPUT_KEYBOARD);
        mouse = uinput_make("cq-test mouse", UINPUT_MOUSE);
        EXPECT_TRUE(wait_for_text(k.run.err_path, "Reading \"cq-test mouse\"", 10));
        EXPECT_TRUE(wait_for_text(k.run.err_path, "Reading \"" + KEYBOARD + "\"", 10));
        sleep_ms(300);
        uinput_tap(keyboard, KEY_A, 120);
        sleep_ms(150);
        uinput_send(mouse, EV_KEY, BTN_LEFT, 1);
        sleep_ms(120);
        uinput_send(mouse, EV_KEY, BTN_LEFT, 0);
        sleep_ms(120);
        uinput_send_frame(mouse, {{EV_REL, REL_WHEEL, -1}, {EV_REL, REL_WHEEL_HI_RES, -120}});
    }
    kernel_stop(k);
    uinput_destroy(mouse);
    uinput_destroy(keyboard);
    EXPECT_EQ(k.result.status, 0) << k.result.err;
    EXPECT_NE(k.result.err.find("Input through clatterquill-inputd: session c1, seat seat0"),
              std::string::npos)
        << k.result.err;
    EXPECT_EQ(heard(k), (std::vector<std::string>{"1e-1", "1e-0", "ff-1", "ff-0", "ff-1"}))
        << k.result.err;
}

// Two users' sessions on one seat: c1's, then c1 locked, then c2 active in
// its place, then c1 back and unlocked. What each client's socket carried
// is all there: nothing of what was typed while its session was inactive or
// locked, neither then nor later. Each step's key reaches the client that is
// served before the next step begins, so the one not served had its chance
// to hear it too.
TEST_F(InputService, ASessionIsServedOnlyWhileActiveAndUnlocked)
{
    UinputDevice keyboard = uinput_make(KEYBOARD, UINPUT_KEYBOARD);
    ASSERT_TRUE(uinput_set_repeat(keyboard, 300, 100));
    ProgramRun first = probe_start("c1", USER1), second = probe_start("c2", USER2);
    KernelRun k = kernel_prepare();
    if (kernel_start(k, {}, program_env(), in_session("c1", USER1))) {
        EXPECT_TRUE(wait_for_text(second.out_path, "silent inactive\n", 30));
        uinput_tap(keyboard, KEY_A, 120);
        EXPECT_TRUE(wait_for_text(first.out_path, "key 30 0\n", 30));
        set_locked("c1", true);
        EXPECT_TRUE(wait_for_text(first.out_path, "silent locked\n", 30));
        EXPECT_TRUE(wait_for_text(k.run.err_path, "silent while the session is locked", 30));
        uinput_tap(keyboard, KEY_B, 120); // the password, typed into the lock screen
        session_record("c1", USER1, false);
        session_record("c2", USER2, true);
        EXPECT_TRUE(wait_for_text(second.out_path, "served\n", 30));
        uinput_tap(keyboard, KEY_RIGHTSHIFT, 120); // typed in the other user's session
        EXPECT_TRUE(wait_for_text(second.out_path, "key 54 0\n", 30));
        session_record("c2", USER2, false);
        session_record("c1", USER1, true);
        EXPECT_TRUE(wait_for_text(second.out_path, "key 54 0\nsilent inactive\n", 30));
        set_locked("c1", false);
        EXPECT_TRUE(wait_for_text(k.run.err_path, "serving the session's devices", 30));
        sleep_ms(300);
        uinput_tap(keyboard, KEY_LEFTSHIFT, 120);
        EXPECT_TRUE(wait_for_text(first.out_path, "key 42 0\n", 30));
    }
    kernel_stop(k);
    std::vector<std::string> lines[2];
    for (int i : {0, 1}) {
        ProgramRun &probe = i == 0 ? first : second;
        kill(probe.pid, SIGTERM);
        lines[i] = probe_lines(program_wait(probe, 30).out);
    }
    uinput_destroy(keyboard);
    const std::string added = "added cq-test keyboard caps 1 repeat 300 100";
    EXPECT_EQ(lines[0],
              (std::vector<std::string>{"connected", "accepted c1 seat0", "served", added, "key 30 1",
                                        "key 30 0", "silent locked", "silent inactive",
                                        "silent locked", "served", added, "key 42 1", "key 42 0"}));
    EXPECT_EQ(lines[1],
              (std::vector<std::string>{"connected", "accepted c2 seat0", "silent inactive", "served",
                                        added, "key 54 1", "key 54 0", "silent inactive"}));
    EXPECT_EQ(k.result.status, 0) << k.result.err;
    EXPECT_EQ(heard(k), (std::vector<std::string>{"1e-1", "1e-0", "2a-1", "2a-0"})) << k.result.err;
}

TEST_F(InputService, ASessionWithoutASeatIsRefusedWithItsReason)
{
    session_record("c3", USER1, true, "");
    UinputDevice keyboard = uinput_make(KEYBOARD, UINPUT_KEYBOARD);
    ProgramRun probe = probe_start("c3", USER1);
    ProgramResult probed = program_wait(probe, 60);
    KernelRun k = kernel_prepare();
    std::vector<std::string> args = in_session("c3", USER1);
    args.insert(args.end(), {CLATTERQUILL_BINARY, "-p", k.clips});
    std::vector<std::string> env = program_env();
    env.push_back("ALSOFT_CONF=" + kernel_config(k));
    k.result = program_run(args, env, 60);
    uinput_destroy(keyboard);
    std::filesystem::remove("/run/systemd/sessions/c3");
    const std::string reason =
        "This session has no seat (a remote login): its keys are not this machine's to hear";
    EXPECT_EQ(probed.out, "connected\nrefused " + reason + "\nended\n");
    EXPECT_EQ(k.result.status, 1);
    EXPECT_EQ(count_lines_starting(k.result.err, "Cannot read any keyboard: the input service "
                                                 "refused: " + reason + ", and /dev/input/event"),
              1)
        << k.result.err;
    EXPECT_NE(k.result.err.find("enable the service (sudo systemctl enable --now "
                                "clatterquill-input.socket) or join the group (sudo adduser"),
              std::string::npos)
        << k.result.err;
    EXPECT_EQ(std::count(k.result.err.begin(), k.result.err.end(), '\n'), 1) << k.result.err;
}

// One client stops reading while keys come fast: it is dropped once what
// waits for it fills its queue, and the other hears every key.
TEST_F(InputService, AClientThatStopsReadingIsDroppedAndHoldsUpNoOther)
{
    UinputDevice keyboard = uinput_make(KEYBOARD, UINPUT_KEYBOARD);
    ProgramRun stuck = probe_start("c1", USER1, true), reader = probe_start("c1", USER1);
    ASSERT_TRUE(wait_for_text(reader.out_path, "added cq-test keyboard", 30));
    constexpr int TAPS = 600;
    for (int i = 0; i < TAPS; i++) {
        uinput_send(keyboard, EV_KEY, KEY_A, 1);
        uinput_send(keyboard, EV_KEY, KEY_A, 0);
        sleep_ms(4); // within what the device's own buffer holds for the service
    }
    EXPECT_TRUE(wait_until([&] { return count_lines_starting(read_file(reader.out_path), "key 30 0") == TAPS; },
                           60))
        << count_lines_starting(read_file(reader.out_path), "key 30 0");
    EXPECT_TRUE(wait_for_text(World.log, "stopped reading: dropped", 30)) << read_file(World.log);
    kill(stuck.pid, SIGUSR1);
    ProgramResult stopped = program_wait(stuck, 30);
    kill(reader.pid, SIGTERM);
    program_wait(reader, 30);
    uinput_destroy(keyboard);
    EXPECT_EQ(count_lines_starting(stopped.out, "key 30 1"), count_lines_starting(stopped.out, "key 30 0") +
                                                                 (stopped.out.find("key 30 1\nended") !=
                                                                  std::string::npos));
    EXPECT_LT(count_lines_starting(stopped.out, "key 30 1"), TAPS);
    EXPECT_TRUE(stopped.out.ends_with("\nended\n")) << stopped.out.substr(stopped.out.size() - 200);
}

TEST_F(InputService, KilledTheProgramSaysSoAndSocketActivationServesItAgain)
{
    UinputDevice keyboard = uinput_make(KEYBOARD, UINPUT_KEYBOARD);
    KernelRun k = kernel_prepare();
    if (kernel_start(k, {}, program_env(), in_session("c1", USER1))) {
        uinput_tap(keyboard, KEY_A, 120);
        sleep_ms(300);
        kill(service_pid(), SIGKILL);
        service_before = -1;
        EXPECT_TRUE(wait_for_text(k.run.err_path, "The input service went away", 30));
        EXPECT_TRUE(wait_for_text(k.run.err_path, "The input service is back", 60));
        EXPECT_TRUE(wait_until([&] {
            return count_lines_starting(read_file(k.run.err_path), "Reading \"" + KEYBOARD) == 2;
        }, 30));
        sleep_ms(300);
        uinput_tap(keyboard, KEY_B, 120);
    }
    kernel_stop(k);
    uinput_destroy(keyboard);
    EXPECT_EQ(k.result.status, 0) << k.result.err;
    EXPECT_EQ(heard(k), (std::vector<std::string>{"1e-1", "1e-0", "30-1", "30-0"})) << k.result.err;
}

// A program that the user's service manager started belongs to no session:
// it is served the user's graphical one, as logind's record of the user
// names it.
TEST_F(InputService, AProgramOfTheUsersServiceManagerIsServedTheGraphicalSession)
{
    std::string manager = "/sys/fs/cgroup/user.slice/user-1000.slice/user@1000.service/app.slice";
    std::filesystem::create_directories(manager);
    std::filesystem::create_directories("/run/systemd/users");
    write_text_file("/run/systemd/users/1000",
                    "NAME=user1000\nSTATE=active\nSESSIONS=c1\nSEATS=seat0\nDISPLAY=c1\n");
    UinputDevice keyboard = uinput_make(KEYBOARD, UINPUT_KEYBOARD);
    ProgramRun probe = program_start({"sh", "-c", "echo $$ > " + manager + "/cgroup.procs && exec \"$@\"",
                                      "sh", "setpriv", "--reuid=1000", "--regid=1000", "--clear-groups",
                                      INPUTD_PROBE_BINARY, World.socket});
    EXPECT_TRUE(wait_for_text(probe.out_path, "added cq-test keyboard", 30)) << read_file(probe.out_path);
    uinput_tap(keyboard, KEY_A, 120);
    EXPECT_TRUE(wait_for_text(probe.out_path, "key 30 0\n", 30));
    kill(probe.pid, SIGTERM);
    std::vector<std::string> lines = probe_lines(program_wait(probe, 30).out);
    uinput_destroy(keyboard);
    std::filesystem::remove("/run/systemd/users/1000");
    EXPECT_EQ(lines, (std::vector<std::string>{"connected", "accepted c1 seat0", "served",
                                               "added cq-test keyboard caps 1 repeat 250 33",
                                               "key 30 1", "key 30 0"}));
}

TEST_F(InputService, AUserIsServedEightProgramsAtOnceAndANinthIsRefused)
{
    std::vector<ProgramRun> probes;
    for (int i = 0; i < 8; i++) {
        probes.push_back(probe_start("c1", USER1));
        EXPECT_TRUE(wait_for_text(probes.back().out_path, "served\n", 30)) << i;
    }
    ProgramRun ninth = probe_start("c1", USER1);
    ProgramResult refused = program_wait(ninth, 60);
    ProgramRun other = probe_start("c2", USER2); // another user's count is their own
    EXPECT_TRUE(wait_for_text(other.out_path, "silent inactive\n", 30));
    probes.push_back(other);
    for (ProgramRun &probe : probes) {
        kill(probe.pid, SIGTERM);
        program_wait(probe, 30);
    }
    EXPECT_EQ(refused.out, "connected\nrefused Too many programs of this user are served already\nended\n");
}
