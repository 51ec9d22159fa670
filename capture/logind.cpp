/*
 * Mirrors two boolean properties of a logind session into the caller's record and calls back when
 * they change. logind_follow queues a match and then a GetAll question; the answer reaches
 * on_all_properties and later signals reach on_properties_changed, both through read_properties.
 * The record's address is the callback data of both slots, and the asking slot also marks that a
 * question is under way. Both handlers compare the values before and after, and call back as their
 * last step, so they do not touch the record once the callback has run.
 */
#include "capture/logind.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

constexpr char LOGIND[] = "org.freedesktop.login1";
constexpr char SESSIONS[] = "/org/freedesktop/login1/session";
constexpr char SESSION_INTERFACE[] = "org.freedesktop.login1.Session";
constexpr char PROPERTIES_INTERFACE[] = "org.freedesktop.DBus.Properties";

// Gives the place to store a property, or null for one not followed; on_properties_changed uses
// the same answer as a plain yes or no for invalidated names.
static bool *field_named(LogindSession *session, const char *name)
{
    if (strcmp(name, "Active") == 0)
        return &session->active;
    if (strcmp(name, "LockedHint") == 0)
        return &session->locked;
    return nullptr;
}

// Takes Active and LockedHint from an a{sv} of the session's properties;
// any other property, or one of another type, is skipped.
static int read_properties(sd_bus_message *message, LogindSession *session)
{
    int r = sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r < 0)
        return r;
    // Entering gives 1 for an entry and 0 at the end of the array. Each entry must be read or
    // skipped to its end, or leaving its container fails.
    while ((r = sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
        const char *name, *contents = nullptr;
        if ((r = sd_bus_message_read(message, "s", &name)) < 0 ||
            (r = sd_bus_message_peek_type(message, nullptr, &contents)) < 0)
            return r;
        bool *field = field_named(session, name);
        // sd-bus writes a boolean as an int, so it cannot go straight into the bool field.
        int value;
        if (field && contents && strcmp(contents, "b") == 0) {
            r = sd_bus_message_read(message, "v", "b", &value);
            *field = r >= 0 && value;
        } else {
            r = sd_bus_message_skip(message, "v");
        }
        if (r < 0 || (r = sd_bus_message_exit_container(message)) < 0)
            return r;
    }
    return r < 0 ? r : sd_bus_message_exit_container(message);
}

static void tell(LogindSession *session)
{
    if (session->changed)
        session->changed(session, session->data);
}

static int on_all_properties(sd_bus_message *reply, void *data, sd_bus_error *)
{
    LogindSession *session = (LogindSession *)data;
    // Cleared first, so that ask_properties can send a new question from here on; while the slot
    // is set it sends none.
    session->asking = sd_bus_slot_unref(session->asking);
    bool was_known = session->known, was_active = session->active, was_locked = session->locked;
    int r = sd_bus_message_is_method_error(reply, nullptr) ? -sd_bus_message_get_errno(reply)
                                                           : read_properties(reply, session);
    // A later refusal sets error but leaves known and the last values standing.
    session->error = r < 0 ? r : 0;
    session->known = session->known || r >= 0;
    // The first good answer is told even if both properties are false, because known turns true; a
    // refusal is told each time.
    if (r < 0 || session->known != was_known || session->active != was_active ||
        session->locked != was_locked)
        tell(session);
    return 0;
}

static int ask_properties(LogindSession *session, sd_bus *bus)
{
    if (session->asking)
        return 0; // its answer tells the latest values as well
    return sd_bus_call_method_async(bus, &session->asking, LOGIND, session->path,
                                    PROPERTIES_INTERFACE, "GetAll", on_all_properties, session,
                                    "s", SESSION_INTERFACE);
}

// PropertiesChanged: the values that came with it are taken; a property
// only said to have changed (invalidated) is asked for again.
static int on_properties_changed(sd_bus_message *signal, void *data, sd_bus_error *)
{
    // The signal's body is read in its own order: interface name, changed values, then invalidated
    // names. read_properties has to leave the message just behind the first array for the second
    // to be entered.
    LogindSession *session = (LogindSession *)data;
    const char *interface;
    if (sd_bus_message_read(signal, "s", &interface) < 0 ||
        strcmp(interface, SESSION_INTERFACE) != 0)
        return 0;
    bool was_active = session->active, was_locked = session->locked;
    if (read_properties(signal, session) < 0)
        return 0;
    bool ask_again = false;
    if (sd_bus_message_enter_container(signal, SD_BUS_TYPE_ARRAY, "s") > 0) {
        const char *name;
        while (sd_bus_message_read(signal, "s", &name) > 0)
            ask_again = ask_again || field_named(session, name);
    }
    // Asked before the callback runs, while the record is sure to be followed still.
    if (ask_again)
        ask_properties(session, sd_bus_message_get_bus(signal));
    if (session->active != was_active || session->locked != was_locked)
        tell(session);
    return 0;
}

int logind_follow(LogindSession *session, sd_bus *bus, const char *id, LogindChanged changed,
                  void *data)
{
    *session = LOGIND_SESSION_NONE;
    // logind names each session's object after its id, escaped as sd-bus
    // escapes an object path's label.
    char *path = nullptr;
    // An id of 2 gives the path /org/freedesktop/login1/session/_32, since a label's leading digit
    // is escaped as its hex code. The string is allocated here and freed below.
    int r = sd_bus_path_encode(SESSIONS, id, &path);
    if (r < 0)
        return r;
    // A cut path would name another object, so a path of 160 characters or more is refused.
    bool fits = strlen(path) < sizeof session->path;
    if (fits)
        snprintf(session->path, sizeof session->path, "%s", path);
    free(path);
    if (!fits)
        return -ENAMETOOLONG;
    session->changed = changed;
    session->data = data;
    // The match first, so that no change between the answer and the match
    // is missed.
    r = sd_bus_match_signal_async(bus, &session->changes, LOGIND, session->path,
                                  PROPERTIES_INTERFACE, "PropertiesChanged",
                                  on_properties_changed, nullptr, session);
    if (r >= 0)
        r = ask_properties(session, bus);
    // Drops the match if only the question failed, so that no slot is left pointing at the record.
    if (r < 0)
        logind_unfollow(session);
    return r < 0 ? r : 0;
}

void logind_unfollow(LogindSession *session)
{
    // Releasing the slots cancels the match and any open question, so neither handler is called
    // with this record again. Null slots are accepted, so a record that follows nothing may be
    // passed.
    sd_bus_slot_unref(session->changes);
    sd_bus_slot_unref(session->asking);
    *session = LOGIND_SESSION_NONE;
}
