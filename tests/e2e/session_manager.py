#!/usr/bin/python3
# Plays the GNOME session manager on the session bus of an end-to-end run, then becomes the
# program: python-dbusmock answers RegisterClient with a client object whose signals the test
# emits (QueryEndSession, EndSession) and Inhibit with numbered cookies, logging every call to
# LOG.
#
#   session_manager.py LOG PROGRAM [ARG...]
import os
import subprocess
import sys
import time

import dbus

NAME = "org.gnome.SessionManager"
PATH = "/org/gnome/SessionManager"
CLIENT = "/org/gnome/SessionManager/Client1"
MOCK = "org.freedesktop.DBus.Mock"


def main(argv):
    if len(argv) < 3:
        print("usage: session_manager.py LOG PROGRAM [ARG...]", file=sys.stderr)
        return 2
    log, program = argv[1], argv[2:]
    mock = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "-l", log, NAME, PATH, NAME])
    bus = dbus.SessionBus()
    deadline = time.monotonic() + 60
    while not bus.name_has_owner(NAME):
        if time.monotonic() > deadline or mock.poll() is not None:
            print("the session manager's stand-in did not start", file=sys.stderr)
            return 1
        time.sleep(0.1)
    manager = bus.get_object(NAME, PATH)
    manager.AddMethods("", [
        ("RegisterClient", "ss", "o",
         "self.AddObject('%s', 'org.gnome.SessionManager.ClientPrivate', {}, "
         "[('EndSessionResponse', 'bs', '', '')]); ret = dbus.ObjectPath('%s')" % (CLIENT, CLIENT)),
        ("UnregisterClient", "o", "", ""),
        ("Inhibit", "susu", "u", "self.cookies = getattr(self, 'cookies', 0) + 1; ret = self.cookies"),
        ("Uninhibit", "u", "", ""),
        ("IsInhibited", "u", "b", "ret = False"),
    ], dbus_interface=MOCK)
    os.execv(program[0], program)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
