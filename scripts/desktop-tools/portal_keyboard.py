#!/usr/bin/python3
"""A plain client of the desktop's RemoteDesktop portal, keyboard only: the
user's other keyboard in the real-desktop tests, and the benchmarks' measure of
what the portal itself costs.

    portal_keyboard.py keys KEY...     press/release keys: "name" taps a keysym,
                                       "+name"/"-name" press or release it,
                                       "sleep=SECONDS" waits
    portal_keyboard.py type FILE       types the UTF-8 text of FILE, one key
                                       call at a time, each answered before
                                       the next (KEYS_IN_FLIGHT=N: N calls
                                       sent before their answers are awaited)

Before the first key it waits until it sees that the desktop's new keyboard
takes keys (SETTLE seconds, default 0.5, after a Shift tap). Prints the
session's answers and, for "type", "first key at T" (the monotonic clock's
seconds) and "typed N characters in S s", from the first key call to the last
answer; then keeps the session HOLD seconds (default 1)."""
import os
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib  # noqa: E402

PORTAL = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop"


class Session:
    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        self.sender = self.bus.get_unique_name()[1:].replace(".", "_")
        self.loop = GLib.MainLoop()
        self.tokens = 0
        created = self.request("CreateSession", lambda token: GLib.Variant(
            "(a{sv})", ({"handle_token": GLib.Variant("s", token),
                         "session_handle_token": GLib.Variant("s", "session" + token)},)))
        self.handle = created[1]["session_handle"]
        self.request("SelectDevices", lambda token: GLib.Variant(
            "(oa{sv})", (self.handle, {"handle_token": GLib.Variant("s", token), "types": GLib.Variant("u", 1)})))
        started = self.request("Start", lambda token: GLib.Variant(
            "(osa{sv})", (self.handle, "", {"handle_token": GLib.Variant("s", token)})))
        if started[0] != 0 or not started[1].get("devices", 0) & 1:
            sys.exit("portal_keyboard: the desktop refused the keyboard: %r" % (started,))
        print("granted at %.3f" % time.time(), flush=True)

    def request(self, method, parameters):
        self.tokens += 1
        token = "plain%d" % self.tokens
        path = "%s/request/%s/%s" % (PATH, self.sender, token)
        answer = {}

        def on_response(_connection, _sender, _path, _interface, _signal, values, *_):
            answer["value"] = values.unpack()
            self.loop.quit()

        subscription = self.bus.signal_subscribe(PORTAL, "org.freedesktop.portal.Request", "Response", path,
                                                 None, Gio.DBusSignalFlags.NONE, on_response)
        self.bus.call_sync(PORTAL, PATH, REMOTE_DESKTOP, method, parameters(token), None,
                           Gio.DBusCallFlags.NONE, -1, None)
        self.loop.run()
        self.bus.signal_unsubscribe(subscription)
        print(method, "->", answer["value"], flush=True)
        return answer["value"]

    def key(self, keysym, pressed):
        self.bus.call_sync(PORTAL, PATH, REMOTE_DESKTOP, "NotifyKeyboardKeysym", self.key_event(keysym, pressed),
                           None, Gio.DBusCallFlags.NONE, -1, None)

    def key_event(self, keysym, pressed):
        return GLib.Variant("(oa{sv}iu)", (self.handle, {}, keysym, 1 if pressed else 0))

    def keys_in_flight(self, events, in_flight):
        """Sends (keysym, pressed) events with up to `in_flight` unanswered."""
        pending = [0]

        def answered(connection, result, *_):
            connection.call_finish(result)
            pending[0] -= 1

        context = GLib.MainContext.default()
        for keysym, pressed in events:
            while pending[0] >= in_flight:
                context.iteration(True)
            pending[0] += 1
            self.bus.call(PORTAL, PATH, REMOTE_DESKTOP, "NotifyKeyboardKeysym", self.key_event(keysym, pressed),
                          None, Gio.DBusCallFlags.NONE, -1, None, answered)
        while pending[0]:
            context.iteration(True)


def keysym_of_name(name):
    value = Gdk.keyval_from_name(name)
    if value in (0, 0xFFFFFF):
        sys.exit("portal_keyboard: no keysym named %r" % name)
    return value


def keysym_of_character(character):
    if character == "\n":
        return 0xFF0D
    code = ord(character)
    return code if 0x20 <= code < 0x7F else 0x01000000 | code


def main(args):
    if len(args) < 2 or args[0] not in ("keys", "type"):
        sys.exit(__doc__)
    session = Session()
    session.key(0xFFE1, True)
    session.key(0xFFE1, False)
    time.sleep(float(os.environ.get("SETTLE", "0.5")))
    if args[0] == "keys":
        for key in args[1:]:
            if key.startswith("sleep="):
                time.sleep(float(key[6:]))
            elif key[0] in "+-":
                session.key(keysym_of_name(key[1:]), key[0] == "+")
            else:
                session.key(keysym_of_name(key), True)
                session.key(keysym_of_name(key), False)
        return
    with open(args[1], encoding="utf-8") as file:
        text = file.read()
    events = [(keysym_of_character(c), pressed) for c in text for pressed in (True, False)]
    in_flight = int(os.environ.get("KEYS_IN_FLIGHT", "1"))
    started = time.monotonic()
    print("first key at %.6f" % started, flush=True)
    if in_flight <= 1:
        for keysym, pressed in events:
            session.key(keysym, pressed)
    else:
        session.keys_in_flight(events, in_flight)
    print("typed %d characters in %.3f s" % (len(text), time.monotonic() - started), flush=True)
    time.sleep(float(os.environ.get("HOLD", "1")))


if __name__ == "__main__":
    main(sys.argv[1:])
