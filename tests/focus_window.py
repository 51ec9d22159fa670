#!/usr/bin/python3
"""A window of another app for the tests of clatterquill-tray's silence: its
window class is "Cqfocus", and it holds a plain entry ("Plain") and a
password entry ("Password"). Writes "ready WINDOW-ID" (hex) to the file named
by its argument once it is on screen; on Wayland, where it has no X window,
"ready wayland", its app id being "cqfocus" too."""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GLib  # noqa: E402

GLib.set_prgname("cqfocus")  # before GTK starts: the window class comes from it
from gi.repository import GdkX11, Gtk  # noqa: E402,F401 (GdkX11 gives get_xid)


def main():
    window = Gtk.Window(title="cqfocus")
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    for name, visible in (("Plain", True), ("Password", False)):
        entry = Gtk.Entry()
        entry.set_visibility(visible)
        entry.get_accessible().set_name(name)
        box.pack_start(entry, False, False, 0)
    window.add(box)
    window.connect("destroy", Gtk.main_quit)

    def on_mapped(widget, event):
        window = widget.get_window()
        with open(sys.argv[1], "a") as log:
            if hasattr(window, "get_xid"):
                log.write(f"ready 0x{window.get_xid():x}\n")
            else:
                log.write("ready wayland\n")
        return False

    window.connect("map-event", on_mapped)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
