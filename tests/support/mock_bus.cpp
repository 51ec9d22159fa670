#include "support/mock_bus.h"

#include <csignal>
#include <cstdio>
#include <sys/wait.h>

static bool write_config(const std::string &path, const std::string &socket)
{
    FILE *file = fopen(path.c_str(), "w");
    if (!file)
        return false;
    fprintf(file,
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>unix:path=%s</listen>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n",
            socket.c_str());
    return fclose(file) == 0;
}

static bool name_owned(const MockBus &bus, const std::string &name)
{
    ProgramResult asked = mock_bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus.NameHasOwner", {name});
    return asked.status == 0 && asked.out.find("true") != std::string::npos;
}

bool mock_bus_start(MockBus &bus, const std::string &dir, const std::vector<std::string> &mock,
                    const std::string &name, double timeout)
{
    std::string config = dir + "/bus.conf";
    if (!write_config(config, dir + "/bus")) {
        fprintf(stderr, "cannot write %s\n", config.c_str());
        return false;
    }
    bus.bus = program_start({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"});
    if (bus.bus.pid < 0 || !wait_for_text(bus.bus.out_path, "\n", timeout)) {
        fprintf(stderr, "the private bus did not start: %s\n", read_file(bus.bus.err_path).c_str());
        return false;
    }
    std::string out = read_file(bus.bus.out_path);
    bus.address = out.substr(0, out.find('\n'));
    // Debian's interpreter, which has python3-dbusmock; either bus's variable
    // names the private one, whichever the template takes.
    std::vector<std::string> args = {"/usr/bin/python3", "-m", "dbusmock"};
    args.insert(args.end(), mock.begin(), mock.end());
    bus.mock = program_start(args, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address,
                              "DBUS_SESSION_BUS_ADDRESS=" + bus.address, "PYTHONUNBUFFERED=1"});
    bus.log_path = bus.mock.out_path;
    if (bus.mock.pid < 0 || !wait_until([&] { return name_owned(bus, name); }, timeout, 0.05)) {
        fprintf(stderr, "dbusmock did not take %s: %s\n", name.c_str(),
                read_file(bus.mock.err_path).c_str());
        return false;
    }
    return true;
}

ProgramResult mock_bus_call(const MockBus &bus, const std::string &name, const std::string &path,
                            const std::string &method, const std::vector<std::string> &args)
{
    std::vector<std::string> call = {"gdbus", "call", "--address", bus.address, "--dest", name,
                                     "--object-path", path, "--method", method};
    call.insert(call.end(), args.begin(), args.end());
    return program_run(call, {}, 30);
}

void mock_bus_stop(MockBus &bus)
{
    for (ProgramRun *run : {&bus.mock, &bus.bus})
        if (run->pid > 0) {
            kill(run->pid, SIGTERM);
            program_wait(*run, 10);
            run->pid = -1;
        }
}

constexpr char LOGIND[] = "org.freedesktop.login1";

static std::string session_path(const std::string &id)
{
    return "/org/freedesktop/login1/session/" + id;
}

bool mock_logind_add_session(const MockBus &bus, const std::string &id)
{
    return mock_bus_call(bus, LOGIND, "/org/freedesktop/login1",
                         "org.freedesktop.DBus.Mock.AddSession", {id, "seat0", "0", "root", "true"})
               .status == 0;
}

bool mock_logind_set_locked(const MockBus &bus, const std::string &id, bool locked)
{
    return mock_bus_call(bus, LOGIND, session_path(id), "org.freedesktop.login1.Session.SetLockedHint",
                         {locked ? "true" : "false"})
               .status == 0;
}

bool mock_logind_set_active(const MockBus &bus, const std::string &id, bool active)
{
    return mock_bus_call(bus, LOGIND, session_path(id), "org.freedesktop.DBus.Properties.Set",
                         {"org.freedesktop.login1.Session", "Active",
                          std::string("<") + (active ? "true" : "false") + ">"})
               .status == 0;
}
