#!/usr/bin/python3
"""Answers the GNOME portal's "Remote desktop" permission dialogs through the
accessibility bus, as a user's click would.

    answer_portal_dialogs.py share|cancel SECONDS [COUNT]

"share" ticks "Allow remote interaction" (without it "Share" stays greyed
out) and presses "Share"; "cancel" presses "Cancel". Looks twice a second for
up to SECONDS; stops after COUNT dialogs (default: keeps answering). Prints one
line per dialog answered. Each look runs in a process of its own: the
accessibility registry's list of applications is read once per process, and
the portal's dialog process joins it only when it shows its first dialog."""
import subprocess
import sys
import time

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


def answer_once(choice):
    """Answers the dialog on screen, if there is one; True when it did."""
    import pyatspi

    widgets = [w for app in pyatspi.Registry.getDesktop(0) if app is not None and app.name == APP
               for w in nodes(app) if w.getRoleName() in ("push button", "button", "check box")]
    # GTK names a button by its mnemonic and its label ("_Share Share").
    wanted = "Share" if choice == "share" else "Cancel"
    button = next((w for w in widgets if w.getRoleName() != "check box" and wanted in label(w).split()), None)
    if button is None:
        return False
    if choice == "share":
        for box in widgets:
            if box.getRoleName() == "check box" and "remote interaction" in label(box) \
                    and not box.getState().contains(pyatspi.STATE_CHECKED):
                box.queryAction().doAction(0)
                time.sleep(0.2)
    button.queryAction().doAction(0)
    return True


def main(args):
    if args and args[0] == "--once":
        sys.exit(0 if answer_once(args[1]) else 3)
    if len(args) < 2 or args[0] not in ("share", "cancel"):
        sys.exit("usage: answer_portal_dialogs.py share|cancel SECONDS [COUNT]")
    choice, seconds = args[0], float(args[1])
    count = int(args[2]) if len(args) > 2 else None
    answered = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and (count is None or answered < count):
        look = subprocess.run([sys.executable, __file__, "--once", choice], capture_output=True, text=True,
                              timeout=30, check=False)
        if look.returncode == 0:
            answered += 1
            print("answered %s at %.3f" % (choice, time.time()), flush=True)
            time.sleep(1.0)
            continue
        if look.returncode != 3:  # the dialog may go away while it is read
            print("retrying: %s" % look.stderr.strip()[-300:], flush=True)
        time.sleep(0.5)
    sys.exit(0 if count is None or answered >= count else 1)


if __name__ == "__main__":
    main(sys.argv[1:])
