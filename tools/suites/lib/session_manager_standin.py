"""A stand-in of the desktop's session manager on a private session bus (DBUS_SESSION_BUS_ADDRESS),
for the end-to-end suites.

It owns org.gnome.SessionManager and serves what a client of it uses: RegisterClient, which makes
one client object, and on that object EndSessionResponse; UnregisterClient. It says on standard
output, one line each, "ready", "register <app id>|<start-up id>" when a client registers,
"response <true|false>|<reason>" when a client answers, and "unregister". Lines on standard input
make it speak to every client as the session manager does: "query" emits QueryEndSession(0),
"end" EndSession(0), "cancel" CancelEndSession(), "stop" Stop().

Run with Debian's python3 (python3-dbus, python3-gi).
"""

import dbus
import dbus.service

from bus_standin import say, serve

MANAGER = "org.gnome.SessionManager"
CLIENT = "org.gnome.SessionManager.ClientPrivate"


class Client(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)

    @dbus.service.method(CLIENT, in_signature="bs", out_signature="")
    def EndSessionResponse(self, is_ok, reason):
        say(f"response {'true' if is_ok else 'false'}|{reason}")

    @dbus.service.signal(CLIENT, signature="u")
    def QueryEndSession(self, flags):
        pass

    @dbus.service.signal(CLIENT, signature="u")
    def EndSession(self, flags):
        pass

    @dbus.service.signal(CLIENT, signature="")
    def CancelEndSession(self):
        pass

    @dbus.service.signal(CLIENT, signature="")
    def Stop(self):
        pass


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/gnome/SessionManager")
        self.bus = bus
        self.clients = []

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def RegisterClient(self, app_id, startup_id):
        path = f"/org/gnome/SessionManager/Client{len(self.clients) + 1}"
        self.clients.append(Client(self.bus, path))
        say(f"register {app_id}|{startup_id}")
        return dbus.ObjectPath(path)

    @dbus.service.method(MANAGER, in_signature="o", out_signature="")
    def UnregisterClient(self, path):
        say("unregister")


def main():
    def command(manager, line):
        for client in manager.clients:
            if line == "query":
                client.QueryEndSession(0)
            elif line == "end":
                client.EndSession(0)
            elif line == "cancel":
                client.CancelEndSession()
            elif line == "stop":
                client.Stop()

    serve("DBUS_SESSION_BUS_ADDRESS", MANAGER, Manager, command)


if __name__ == "__main__":
    main()
