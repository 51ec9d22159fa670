#!/usr/bin/python3
"""A desktop notification server for the tests: owns
org.freedesktop.Notifications on the session bus and writes one line to
the file named by its argument for each notification, "SUMMARY | BODY",
after a first line "ready" once it owns the name."""
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  </interface>
</node>"""


def main():
    log = open(sys.argv[1], "a", buffering=1)
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    count = [0]

    def on_call(connection, sender, path, interface, method, args, invocation):
        if method == "Notify":
            count[0] += 1
            log.write(f"{args[3]} | {args[4]}\n")
            invocation.return_value(GLib.Variant("(u)", (count[0],)))
        else:
            invocation.return_value(GLib.Variant("(as)", (["body"],)))

    def on_bus(connection, name):
        connection.register_object("/org/freedesktop/Notifications", node.interfaces[0],
                                   on_call, None, None)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications",
                     Gio.BusNameOwnerFlags.NONE, on_bus,
                     lambda connection, name: log.write("ready\n"),
                     lambda connection, name: sys.exit("lost the name"))
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
