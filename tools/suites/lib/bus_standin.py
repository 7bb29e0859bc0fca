"""What the suites' stand-ins of D-Bus services share: their lines on standard output, the bus
they own their name on, and the lines on standard input that make them speak.

Run with Debian's python3 (python3-dbus, python3-gi).
"""

import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib


def say(line):
    print(line, flush=True)


def serve(address_variable, name, make, command):
    """Owns `name` on the bus that the environment variable `address_variable` names, with the
    objects that make(bus) returns, says "ready", and hands every line of standard input, stripped,
    to command(objects, line) until standard input ends."""
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ[address_variable])
    owned = dbus.service.BusName(name, bus)
    objects = make(bus)

    def heard(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        command(objects, line.strip())
        return True

    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, heard)
    say("ready")
    loop.run()
    del owned
