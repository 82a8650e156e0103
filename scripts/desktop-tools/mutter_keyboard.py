#!/usr/bin/python3
"""A keyboard of mutter's own (org.gnome.Mutter.RemoteDesktop, a session of the
compositor itself: no portal, no dialog), for the headless GNOME session of the
tests.

    mutter_keyboard.py [--hold] KEY...

Each KEY is an XKB keysym name, pressed and released ("Shift_L", "Escape"),
"+name"/"-name" to press or release alone, or "sleep=SECONDS". With --hold the
keyboard stays plugged in until the process is stopped: mutter gives the seat a
keyboard only once a device of it has sent a key, and no window has the
keyboard focus before that, which a real desktop never shows."""
import signal
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib  # noqa: E402

BUS_NAME = "org.gnome.Mutter.RemoteDesktop"
SESSION = "org.gnome.Mutter.RemoteDesktop.Session"


def call(bus, path, interface, method, args=None, reply=None):
    return bus.call_sync(BUS_NAME, path, interface, method, args,
                         GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE, 30000, None)


def keysym(name):
    value = Gdk.keyval_from_name(name)
    if value in (0, 0xFFFFFF):
        sys.exit("mutter_keyboard: no keysym named %r" % name)
    return value


def main(args):
    hold = "--hold" in args
    keys = [a for a in args if a != "--hold"]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    session = call(bus, "/org/gnome/Mutter/RemoteDesktop", BUS_NAME, "CreateSession", None, "(o)").unpack()[0]
    call(bus, session, SESSION, "Start")

    def send(name, pressed):
        call(bus, session, SESSION, "NotifyKeyboardKeysym", GLib.Variant("(ub)", (keysym(name), pressed)))

    for key in keys:
        if key.startswith("sleep="):
            time.sleep(float(key[6:]))
        elif key[0] in "+-":
            send(key[1:], key[0] == "+")
        else:
            send(key, True)
            send(key, False)
        print("sent", key, flush=True)
    if hold:
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        print("holding", flush=True)
        while True:
            time.sleep(3600)
    call(bus, session, SESSION, "Stop")


if __name__ == "__main__":
    main(sys.argv[1:])
