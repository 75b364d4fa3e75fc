#!/usr/bin/python3
"""A stand-in for the desktop's notification daemon: org.freedesktop.Notifications.

Every Notify call is appended to the log file as one JSON line
{"id", "app_name", "replaces_id", "app_icon", "summary", "body", "actions",
"hints" (their keys only), "expire_timeout"}. CloseNotification answers with
the NotificationClosed signal, as a real daemon does.

Prints "ready" on stdout once the name is owned; ends cleanly on SIGTERM or
SIGINT.

    notification_daemon.py --log FILE
"""
import argparse
import json
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/>
      <arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/>
      <arg name="spec_version" type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""


class Daemon:
    def __init__(self, log_path):
        self.log_path = log_path
        self.next_id = 1

    def on_bus(self, connection, _name):
        info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
        connection.register_object(PATH, info, self.on_call, None, None)

    def on_call(self, connection, _sender, _path, _iface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body", "actions"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("velnor-fake-notifications", "velnor", "1", "1.2")))
        elif method == "Notify":
            app_name, replaces_id, app_icon, summary, body, actions, hints, expire = params.unpack()
            ident = replaces_id or self.next_id
            if not replaces_id:
                self.next_id += 1
            record = {"id": ident, "app_name": app_name, "replaces_id": replaces_id,
                      "app_icon": app_icon, "summary": summary, "body": body,
                      "actions": list(actions), "hints": sorted(hints.keys()),
                      "expire_timeout": expire}
            with open(self.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(record, ensure_ascii=False) + "\n")
            invocation.return_value(GLib.Variant("(u)", (ident,)))
        elif method == "CloseNotification":
            (ident,) = params.unpack()
            invocation.return_value(None)
            # Reason 3: closed by a call to CloseNotification.
            connection.emit_signal(None, PATH, NAME, "NotificationClosed", GLib.Variant("(uu)", (ident, 3)))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    open(args.log, "a").close()

    loop = GLib.MainLoop()
    daemon = Daemon(args.log)

    def lost(_connection, _name):
        print("notification_daemon: could not own " + NAME, file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE,
                     daemon.on_bus, lambda *_: print("ready", flush=True), lost)
    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signum, lambda: (loop.quit(), False)[1])
    loop.run()


if __name__ == "__main__":
    main()
