#!/usr/bin/python3
"""Answers the GNOME portal's "Remote desktop" permission dialogs through the
accessibility bus, as a user's click would.

    answer_portal_dialogs.py share|cancel SECONDS [COUNT]

"share" ticks "Allow remote interaction" (without it "Share" stays greyed
out) and presses "Share"; "cancel" presses "Cancel". Looks twice a second for
up to SECONDS; stops after COUNT dialogs (default: keeps answering). Prints one
line per dialog answered."""
import sys
import time

import pyatspi

APP = "xdg-desktop-portal-gnome"


def nodes(node, depth=0):
    yield node
    if depth > 40:
        return
    for i in range(min(node.childCount, 500)):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from nodes(child, depth + 1)


def label(node):
    return (node.name or "").replace("_", "")


def press(node):
    action = node.queryAction()
    action.doAction(0)


def portal_widgets():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.name == APP:
            yield from nodes(app)


def answer_one(choice):
    widgets = [w for w in portal_widgets() if w.getRoleName() in ("push button", "button", "check box")]
    button = next((w for w in widgets if label(w) == ("Share" if choice == "share" else "Cancel")
                   and w.getState().contains(pyatspi.STATE_SHOWING)), None)
    if button is None:
        return False
    if choice == "share":
        for box in widgets:
            if box.getRoleName() == "check box" and "remote interaction" in label(box) \
                    and not box.getState().contains(pyatspi.STATE_CHECKED):
                press(box)
                time.sleep(0.2)
    press(button)
    return True


def main(args):
    choice, seconds = args[0], float(args[1])
    count = int(args[2]) if len(args) > 2 else None
    if choice not in ("share", "cancel"):
        sys.exit("usage: answer_portal_dialogs.py share|cancel SECONDS [COUNT]")
    answered = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and (count is None or answered < count):
        try:
            if answer_one(choice):
                answered += 1
                print("answered %s at %.3f" % (choice, time.time()), flush=True)
                time.sleep(1.0)
                continue
        except Exception as error:  # the dialog may go away while it is read
            print("retrying: %s" % error, flush=True)
        time.sleep(0.5)
    sys.exit(0 if count is None or answered >= count else 1)


if __name__ == "__main__":
    main(sys.argv[1:])
