#!/usr/bin/python3
"""Drives clatterquill-tray's preferences window and tray menu as a user of
assistive technology would: through the accessibility tree (at-spi2).

    tray_drive.py window                 wait until the window shows
    tray_drive.py check NAME on|off      set a check box
    tray_drive.py value NAME N           move a slider
    tray_drive.py select NAME ITEM       choose an item of a combo box
    tray_drive.py menu ITEM              activate an item of the open tray menu
    tray_drive.py press NAME             click a button
    tray_drive.py items NAME             print the items of a combo box, one a line;
                                         "heading: ITEM" for one that cannot be chosen
    tray_drive.py answer BUTTON          print the text of the alert that shows, then
                                         click its button BUTTON
    tray_drive.py state                  print each control's state, one a line
    tray_drive.py width                  print the window's width in pixels
    tray_drive.py click ROLE NAME        do the first action of a node: "toggle button" "Add pack…"
    tray_drive.py popup NAME             open the list of a combo box and close it again
    tray_drive.py y NAME                 print where a node of that name is, from the top
    tray_drive.py chooser-folder         print the folder the file chooser shows (its path
                                         bar's chosen button), then cancel the chooser
    tray_drive.py menu-state             print the open tray menu's Mute item
    tray_drive.py focus APP NAME         give the keyboard focus to the node NAME
                                         of the application APP

Several commands may follow one another: `check Mute on value Gain 20`.
Waits up to ten seconds for what it looks for; status 1 when it is not found.
"""
import sys
import time

import pyatspi

APP = "clatterquill-tray"
ARITY = {"window": 0, "check": 2, "value": 2, "select": 2, "menu": 1, "press": 1, "state": 0,
         "menu-state": 0, "focus": 2, "items": 1, "answer": 1, "width": 0, "click": 2,
         "chooser-folder": 0, "popup": 1, "y": 1}


def app(name=APP):
    for candidate in pyatspi.Registry.getDesktop(0):
        if candidate is not None and candidate.name == name:
            return candidate
    return None


def find(role, name, showing=True, application=APP):
    """The first node with that role (any role for None) and name (any name for None)."""
    root = app(application)
    if root is None:
        return None

    def match(node):
        return (node is not None and (role is None or node.getRoleName() == role)
                and (name is None or node.name == name)
                and (not showing or node.getState().contains(pyatspi.STATE_SHOWING)))

    return pyatspi.findDescendant(root, match)


def wait_for(role, name, showing=True, application=APP):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        node = find(role, name, showing, application)
        if node is not None:
            return node
        time.sleep(0.1)
    sys.exit(f"no {role} {name!r} of {application} showing")


def checked(node):
    return node.getState().contains(pyatspi.STATE_CHECKED)


def run(command, args):
    if command == "window":
        wait_for("frame", "clatterquill preferences")
    elif command == "check":
        box = wait_for("check box", args[0])
        if checked(box) != (args[1] == "on"):
            box.queryAction().doAction(0)
    elif command == "value":
        wait_for("slider", args[0]).queryValue().currentValue = float(args[1])
    elif command == "select":
        combo = wait_for("combo box", args[0])
        items = [item.name for item in combo[0]]
        if args[1] not in items:
            sys.exit(f"{args[0]} offers no {args[1]!r}: {items}")
        combo.querySelection().selectChild(items.index(args[1]))
    elif command == "menu":
        item = wait_for("check menu item", args[0]) if args[0] == "Mute" else \
            wait_for("menu item", args[0])
        item.queryAction().doAction(0)
    elif command == "focus":
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            root = app(args[0])
            node = root and pyatspi.findDescendant(
                root, lambda n: n is not None and n.name == args[1])
            if node is not None and node.queryComponent().grabFocus():
                return
            time.sleep(0.1)
        sys.exit(f"cannot focus {args[1]!r} of {args[0]}")
    elif command == "items":
        for item in wait_for("combo box", args[0])[0]:
            enabled = item.getState().contains(pyatspi.STATE_SENSITIVE)
            print(item.name if enabled else f"heading: {item.name}")
    elif command == "answer":
        alert = wait_for("alert", None)
        for label in pyatspi.findAllDescendants(
                alert, lambda n: n is not None and n.getRoleName() == "label"):
            print(label.name)
        button = pyatspi.findDescendant(
            alert, lambda n: n is not None and n.getRoleName() == "push button"
            and n.name == args[0])
        if button is None:
            sys.exit(f"the alert has no button {args[0]!r}")
        button.queryAction().doAction(0)
    elif command == "press":
        wait_for("push button", args[0]).queryAction().doAction(0)
    elif command == "width":
        frame = wait_for("frame", "clatterquill preferences")
        print(frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).width)
    elif command == "click":
        wait_for(args[0], args[1]).queryAction().doAction(0)
    elif command == "popup":
        combo = wait_for("combo box", args[0])
        combo.queryAction().doAction(0)
        time.sleep(0.3)
        combo.queryAction().doAction(0)
    elif command == "y":
        print(wait_for(None, args[0]).queryComponent().getExtents(pyatspi.DESKTOP_COORDS).y)
    elif command == "chooser-folder":
        chooser = wait_for("file chooser", None)
        deadline = time.monotonic() + 10
        shown = None
        while shown is None and time.monotonic() < deadline:
            shown = pyatspi.findDescendant(
                chooser, lambda n: n is not None and n.getRoleName() == "toggle button"
                and checked(n) and n.getState().contains(pyatspi.STATE_SHOWING))
            time.sleep(0.1)
        print(shown.name if shown else "")
        wait_for("push button", "Cancel").queryAction().doAction(0)
    elif command == "menu-state":
        item = wait_for("check menu item", "Mute")
        print(f"Mute={'on' if checked(item) else 'off'}")
    elif command == "state":
        frame = wait_for("frame", "clatterquill preferences")
        for node in pyatspi.findAllDescendants(frame, lambda n: n is not None):
            role = node.getRoleName()
            if role == "check box":
                print(f"{node.name}={'on' if checked(node) else 'off'}")
            elif role == "slider":
                print(f"{node.name}={int(node.queryValue().currentValue)}")
            elif role == "combo box":
                selection = node.querySelection()
                chosen = selection.getSelectedChild(0) if selection.nSelectedChildren else None
                print(f"{node.name}={chosen.name if chosen else ''}")
                if node.description:
                    print(f"{node.name}, about it={node.description}")
            elif role == "text" and node.name == "Silent apps":
                print(f"{node.name}={node.queryText().getText(0, -1)}")
            if role in ("text", "combo box") and \
                    not node.getState().contains(pyatspi.STATE_SENSITIVE):
                print(f"{node.name}, usable=off")
            elif role == "push button" and node.name == "Mute key":
                print(f"Mute key={node.description}")
            elif role == "push button" and node.name == "Add a silent key":
                print(f"Silent keys={node.description}")
            elif role == "push button" and node.name == "Remove":
                enabled = node.getState().contains(pyatspi.STATE_SENSITIVE)
                print(f"Remove={'on' if enabled else 'off'}")
            elif role == "label" and node.name.endswith(".") and \
                    node.getState().contains(pyatspi.STATE_SHOWING):
                print(f"note={node.name}")  # the captions are no sentences


def main():
    words = sys.argv[1:]
    while words:
        command = words.pop(0)
        if command not in ARITY or len(words) < ARITY[command]:
            sys.exit(__doc__)
        args, words = words[:ARITY[command]], words[ARITY[command]:]
        run(command, args)
        time.sleep(0.05)  # the program's main loop takes the change first


if __name__ == "__main__":
    main()
