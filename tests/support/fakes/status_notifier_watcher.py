#!/usr/bin/python3
"""A stand-in for the desktop's tray host: org.kde.StatusNotifierWatcher.

It owns the watcher's name on the session bus, accepts every
RegisterStatusNotifierItem, claims that a host is present (items only show
themselves when one is) and keeps the list of registered items, dropping an
item when its owner leaves the bus. Each registration is appended to the log
file as one JSON line {"service": ..., "path": ..., "sender": ...}.

Prints "ready" on stdout once the name is owned; ends cleanly on SIGTERM or
SIGINT. Use tray.py to talk to the items it has seen.

    status_notifier_watcher.py --log FILE
"""
import argparse
import json
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem">
      <arg name="service" type="s" direction="in"/>
    </method>
    <method name="RegisterStatusNotifierHost">
      <arg name="service" type="s" direction="in"/>
    </method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
DEFAULT_ITEM_PATH = "/StatusNotifierItem"


class Watcher:
    def __init__(self, log_path):
        self.log_path = log_path
        self.items = []  # "busname/objectpath" strings, as the protocol lists them
        self.owner_watches = {}
        self.connection = None

    def on_bus(self, connection, _name):
        self.connection = connection
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        connection.register_object(WATCHER_PATH, info, self.on_call, self.on_get, None)

    def on_call(self, connection, sender, _path, _iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            # An item may register by object path; then its bus name is the sender.
            if service.startswith("/"):
                bus_name, path = sender, service
            else:
                bus_name, path = service, DEFAULT_ITEM_PATH
            entry = bus_name + path
            if entry not in self.items:
                self.items.append(entry)
                self.watch_owner(connection, bus_name, entry)
            with open(self.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps({"service": bus_name, "path": path, "sender": sender}) + "\n")
            invocation.return_value(None)
            connection.emit_signal(None, WATCHER_PATH, WATCHER_NAME,
                                   "StatusNotifierItemRegistered", GLib.Variant("(s)", (entry,)))
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_get(self, _connection, _sender, _path, _iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", self.items)
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def watch_owner(self, connection, bus_name, entry):
        def vanished(conn, _name):
            if entry in self.items:
                self.items.remove(entry)
                conn.emit_signal(None, WATCHER_PATH, WATCHER_NAME,
                                 "StatusNotifierItemUnregistered", GLib.Variant("(s)", (entry,)))
            watch = self.owner_watches.pop(entry, None)
            if watch is not None:
                Gio.bus_unwatch_name(watch)

        self.owner_watches[entry] = Gio.bus_watch_name_on_connection(
            connection, bus_name, Gio.BusNameWatcherFlags.NONE, None, vanished)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    open(args.log, "a").close()

    loop = GLib.MainLoop()
    watcher = Watcher(args.log)

    def acquired(_connection, _name):
        print("ready", flush=True)

    def lost(_connection, _name):
        print("status_notifier_watcher: could not own " + WATCHER_NAME, file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, WATCHER_NAME, Gio.BusNameOwnerFlags.NONE,
                     watcher.on_bus, acquired, lost)
    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signum, lambda: (loop.quit(), False)[1])
    loop.run()


if __name__ == "__main__":
    main()
