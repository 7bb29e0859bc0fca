"""A stand-in logind on a private system bus (DBUS_SYSTEM_BUS_ADDRESS), for the end-to-end suites.

It owns org.freedesktop.login1 and answers what the program asks of it: GetSessionByPID and
GetSession with one session's path, and Inhibit with one end of a pipe, whose other end it
watches. It says on standard output, one line each, "ready", "inhibit <what>|<who>|<why>|<mode>"
when a lock is taken and "released" once every holder has closed it; a line "shutdown" on standard
input emits PrepareForShutdown(true).

Run with Debian's python3 (python3-dbus, python3-gi).
"""

import os

import dbus
import dbus.service
from gi.repository import GLib

from bus_standin import say, serve

MANAGER = "org.freedesktop.login1.Manager"
SESSION = "/org/freedesktop/login1/session/e2e"


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/login1")

    @dbus.service.method(MANAGER, in_signature="u", out_signature="o")
    def GetSessionByPID(self, pid):
        return SESSION

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o")
    def GetSession(self, name):
        return SESSION

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        read_end, write_end = os.pipe()
        GLib.io_add_watch(read_end, GLib.IO_HUP, self._released)
        say(f"inhibit {what}|{who}|{why}|{mode}")
        handed = dbus.types.UnixFd(write_end)  # a copy goes to the caller
        os.close(write_end)
        return handed

    def _released(self, fd, condition):
        say("released")
        os.close(fd)
        return False

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForShutdown(self, start):
        pass


def main():
    def command(manager, line):
        if line == "shutdown":
            manager.PrepareForShutdown(True)

    serve("DBUS_SYSTEM_BUS_ADDRESS", "org.freedesktop.login1", Manager, command)


if __name__ == "__main__":
    main()
