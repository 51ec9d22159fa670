// A private message bus with a python3-dbusmock stand-in on it: logind
// (its template) for the system bus, a screen saver for the session bus.
// The bus knows no services to start, so nothing of the machine's answers.
#pragma once

#include "support/program.h"

#include <string>
#include <vector>

struct MockBus {
    std::string address;         // for DBUS_SYSTEM_BUS_ADDRESS or DBUS_SESSION_BUS_ADDRESS
    std::string log_path;        // what the stand-in was asked, one line each
    ProgramRun bus{-1, "", ""}, mock{-1, "", ""};
};

// Starts the bus in dir, then dbusmock on it with its arguments (a
// template: {"--template", "logind"}; or a bare object: NAME PATH
// INTERFACE); false, with a message on standard error, when either does not
// come up, or the stand-in does not own name, within timeout seconds.
bool mock_bus_start(MockBus &bus, const std::string &dir, const std::vector<std::string> &mock,
                    const std::string &name, double timeout = 60);
// dbusmock's stand-in for logind.
const std::vector<std::string> MOCK_LOGIND = {"--template", "logind"};
// Calls a method with gdbus; status 0 when it was answered.
ProgramResult mock_bus_call(const MockBus &bus, const std::string &name, const std::string &path,
                            const std::string &method, const std::vector<std::string> &args = {});
// Ends the stand-in and the bus.
void mock_bus_stop(MockBus &bus);

// logind's stand-in: a session of uid 0 on seat0, active.
bool mock_logind_add_session(const MockBus &bus, const std::string &id);
// The session's LockedHint, as the desktop's lock screen sets it.
bool mock_logind_set_locked(const MockBus &bus, const std::string &id, bool locked);
// Its Active, as logind sets it when another session takes the seat.
bool mock_logind_set_active(const MockBus &bus, const std::string &id, bool active);
