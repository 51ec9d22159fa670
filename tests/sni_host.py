#!/usr/bin/python3
"""A StatusNotifier watcher and host for the tests, on the session bus.

    sni_host.py watch LOG        own org.kde.StatusNotifierWatcher and be its
                                 host; write "ready" to LOG once both names are
                                 owned, then "registered ITEM" and
                                 "unregistered ITEM" as items come and go
                                 (ITEM is "BUS-NAME/OBJECT/PATH"), and
                                 "new-icon SECONDS" when an item's icon
                                 changes (CLOCK_MONOTONIC)

The other commands work the one item the watcher holds, as a panel does:

    sni_host.py items            print each registered item, one a line
    sni_host.py item             print the item's properties, NAME=VALUE, and
                                 IconFile=, the file its IconName names in its
                                 IconThemePath or the hicolor theme
    sni_host.py icon NAME        wait until the item's IconName is NAME
    sni_host.py layout           print its menu: LABEL|TYPE|TOGGLE|STATE, one
                                 item a line, mnemonics taken out
    sni_host.py toggle LABEL on|off   wait until that item's toggle is so
    sni_host.py click LABEL      send it the "clicked" event
    sni_host.py middle           a middle click on the icon (SecondaryActivate)

Several commands may follow one another: `icon clatterquill click Mute`.
Waits up to ten seconds for what it looks for; status 1 when it is not found.
"""
import glob
import os
import sys
import time

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
TIMEOUT = 10

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>"""


# ---- The watcher ----

def watch(log_path):
    log = open(log_path, "a", buffering=1)
    interface = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
    items = []              # "BUS-NAME/PATH", in the order they came
    hosts = {}              # bus name -> its name watch
    item_watches = {}       # item -> its name watch
    own_host = f"org.kde.StatusNotifierHost-{os.getpid()}"
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def emit(signal, args=None):
        bus.emit_signal(None, WATCHER_PATH, WATCHER, signal, args)

    def changed(name, value):
        bus.emit_signal(None, WATCHER_PATH, "org.freedesktop.DBus.Properties",
                        "PropertiesChanged",
                        GLib.Variant("(sa{sv}as)", (WATCHER, {name: value}, [])))

    def item_gone(item):
        if item not in items:
            return
        items.remove(item)
        Gio.bus_unwatch_name(item_watches.pop(item))
        log.write(f"unregistered {item}\n")
        emit("StatusNotifierItemUnregistered", GLib.Variant("(s)", (item,)))
        changed("RegisteredStatusNotifierItems", GLib.Variant("as", items))

    def register_item(sender, service):
        # The argument is a bus name (the item at the usual path) or an
        # object path on the caller's connection.
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        item = name + path
        if item in items:
            return
        items.append(item)
        item_watches[item] = Gio.bus_watch_name_on_connection(
            bus, name, Gio.BusNameWatcherFlags.NONE, None,
            lambda connection, gone: item_gone(item))
        log.write(f"registered {item}\n")
        bus.signal_subscribe(name, ITEM, "NewIcon", path, None, Gio.DBusSignalFlags.NONE,
                             lambda *ignored: log.write(f"new-icon {time.monotonic():.4f}\n"))
        emit("StatusNotifierItemRegistered", GLib.Variant("(s)", (item,)))
        changed("RegisteredStatusNotifierItems", GLib.Variant("as", items))

    def host_gone(name):
        if name in hosts:
            Gio.bus_unwatch_name(hosts.pop(name))
            if not hosts:
                emit("StatusNotifierHostUnregistered")
                changed("IsStatusNotifierHostRegistered", GLib.Variant("b", False))

    def register_host(name):
        if name in hosts:
            return
        first = not hosts
        hosts[name] = Gio.bus_watch_name_on_connection(
            bus, name, Gio.BusNameWatcherFlags.NONE, None,
            lambda connection, gone: host_gone(gone))
        if first:
            emit("StatusNotifierHostRegistered")
            changed("IsStatusNotifierHostRegistered", GLib.Variant("b", True))

    def on_call(connection, sender, path, interface_name, method, args, invocation):
        if method == "RegisterStatusNotifierItem":
            register_item(sender, args[0])
        else:
            register_host(args[0] if not args[0].startswith("/") else sender)
        invocation.return_value(None)

    def on_get(connection, sender, path, interface_name, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", bool(hosts))
        return GLib.Variant("i", 0)

    bus.register_object(WATCHER_PATH, interface, on_call, on_get, None)
    # This process is the host too: its name is owned before the watcher's,
    # so that no item ever sees a watcher without a host.
    owned = []

    def on_owned(connection, name):
        owned.append(name)
        if name == own_host:
            register_host(own_host)
            Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.NONE,
                                           on_owned, on_lost)
        else:
            log.write("ready\n")

    def on_lost(connection, name):
        sys.exit(f"lost the name {name}")

    Gio.bus_own_name_on_connection(bus, own_host, Gio.BusNameOwnerFlags.NONE, on_owned, on_lost)
    GLib.MainLoop().run()


# ---- The host's side: reading the item and working its menu ----

def call(bus, name, path, interface, method, args, reply):
    return bus.call_sync(name, path, interface, method, args, GLib.VariantType(reply),
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()


def registered(bus):
    value = call(bus, WATCHER, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
                 GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")), "(v)")[0]
    return list(value)


def the_item(bus):
    """(bus name, path) of the one registered item, waiting for it."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        items = registered(bus)
        if len(items) > 1:
            sys.exit(f"more than one item registered: {items}")
        if items:
            slash = items[0].index("/")
            return items[0][:slash], items[0][slash:]
        time.sleep(0.1)
    sys.exit("no item registered")


def properties(bus):
    name, path = the_item(bus)
    return call(bus, name, path, "org.freedesktop.DBus.Properties", "GetAll",
                GLib.Variant("(s)", (ITEM,)), "(a{sv})")[0]


def icon_file(props):
    """The file a panel would draw for IconName: first in the item's own
    IconThemePath, then in the hicolor theme of the XDG data directories."""
    data = [os.environ.get("XDG_DATA_HOME", os.path.expanduser("~/.local/share"))]
    data += os.environ.get("XDG_DATA_DIRS", "/usr/local/share:/usr/share").split(":")
    themes = [props["IconThemePath"]] if props.get("IconThemePath") else []
    themes += [os.path.join(directory, "icons") for directory in data if directory]
    for theme in themes:
        for pattern in ("hicolor/*/apps/", ""):
            for extension in ("svg", "png"):
                name = pattern + props["IconName"] + "." + extension
                found = sorted(glob.glob(os.path.join(theme, name)))
                if found:
                    return found[0]
    return ""


def menu_of(bus):
    name, _ = the_item(bus)
    return name, properties(bus)["Menu"]


def plain(label):
    return label.replace("__", "\0").replace("_", "").replace("\0", "_")


def menu_items(bus):
    """Each item of the menu's top level: (id, its properties)."""
    name, path = menu_of(bus)
    call(bus, name, path, MENU, "AboutToShow", GLib.Variant("(i)", (0,)), "(b)")
    _, layout = call(bus, name, path, MENU, "GetLayout",
                     GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    return [(child[0], child[1]) for child in layout[2]]


def layout_lines(bus):
    lines = []
    for _, props in menu_items(bus):
        if not props.get("visible", True):
            continue
        lines.append("|".join([plain(props.get("label", "")), props.get("type", "standard"),
                               props.get("toggle-type", ""),
                               str(props.get("toggle-state", -1))]))
    return lines


def find_item(bus, label):
    for number, props in menu_items(bus):
        if plain(props.get("label", "")) == label:
            return number, props
    sys.exit(f"the menu has no {label!r}: {layout_lines(bus)}")


def wait_until(what, test):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        if test():
            return
        time.sleep(0.1)
    sys.exit(f"still not {what} after {TIMEOUT} s")


def run(bus, command, args):
    if command == "items":
        for item in registered(bus):
            print(item)
    elif command == "item":
        props = properties(bus)
        for key, value in sorted(props.items()):
            if key != "IconPixmap":
                print(f"{key}={value}")
        print(f"IconFile={icon_file(props)}")
    elif command == "icon":
        wait_until(f"IconName={args[0]}", lambda: properties(bus)["IconName"] == args[0])
    elif command == "layout":
        for line in layout_lines(bus):
            print(line)
    elif command == "toggle":
        state = 1 if args[1] == "on" else 0
        wait_until(f"{args[0]} {args[1]}",
                   lambda: find_item(bus, args[0])[1].get("toggle-state") == state)
    elif command == "click":
        number, _ = find_item(bus, args[0])
        name, path = menu_of(bus)
        call(bus, name, path, MENU, "Event",
             GLib.Variant("(isvu)", (number, "clicked", GLib.Variant("i", 0), int(time.time()))),
             "()")
    elif command == "middle":
        name, path = the_item(bus)
        call(bus, name, path, ITEM, "SecondaryActivate", GLib.Variant("(ii)", (0, 0)), "()")


ARITY = {"items": 0, "item": 0, "icon": 1, "layout": 0, "toggle": 2, "click": 1, "middle": 0}


def main():
    words = sys.argv[1:]
    if words[:1] == ["watch"] and len(words) == 2:
        watch(words[1])
        return
    commands = []
    while words:
        command = words.pop(0)
        if command not in ARITY or len(words) < ARITY[command]:
            sys.exit(__doc__)
        commands.append((command, words[:ARITY[command]]))
        words = words[ARITY[command]:]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    for command, args in commands:
        run(bus, command, args)


if __name__ == "__main__":
    main()
