#!/usr/bin/python3
"""Plays the tray host's part towards the items that status_notifier_watcher.py
has registered: reads their properties and menu, sends Activate (the left-button
release) and dbusmenu Event(id, "clicked", ...) on a menu item.

As a library:  Tray().wait_for_item(); tray.click("Esci"); tray.activate()
As a program:  tray.py items | props | menu | activate | click LABEL_OR_ID
"""
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
TIMEOUT_MS = 5000


class TrayError(Exception):
    pass


class MenuEntry:
    def __init__(self, ident, props, children):
        self.id = ident
        self.props = props
        self.children = children

    @property
    def label(self):
        return self.props.get("label", "")

    @property
    def enabled(self):
        return self.props.get("enabled", True)

    @property
    def visible(self):
        return self.props.get("visible", True)

    @property
    def kind(self):
        return self.props.get("type", "standard")

    def walk(self):
        yield self
        for child in self.children:
            yield from child.walk()


def _unpack_layout(value):
    ident, props, children = value
    return MenuEntry(ident, dict(props), [_unpack_layout(c) for c in children])


class Tray:
    def __init__(self, connection=None):
        self.bus = connection or Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def _call(self, name, path, iface, method, params=None, reply=None):
        try:
            result = self.bus.call_sync(name, path, iface, method, params,
                                        GLib.VariantType.new(reply) if reply else None,
                                        Gio.DBusCallFlags.NONE, TIMEOUT_MS, None)
        except GLib.Error as error:
            raise TrayError(f"{iface}.{method} on {name}{path}: {error.message}") from error
        return result.unpack() if result is not None else None

    def items(self):
        (value,) = self._call(WATCHER_NAME, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", (WATCHER_NAME, "RegisteredStatusNotifierItems")),
                              "(v)")
        return list(value)

    def wait_for_item(self, deadline_s=20.0):
        """The first registered item whose owner is on the bus, as (bus name, path)."""
        end = time.monotonic() + deadline_s
        while True:
            try:
                for entry in self.items():
                    slash = entry.index("/")
                    name, path = entry[:slash], entry[slash:]
                    if self._has_owner(name):
                        return name, path
            except TrayError:
                pass
            if time.monotonic() > end:
                raise TrayError("no tray item registered")
            time.sleep(0.1)

    def _has_owner(self, name):
        (owned,) = self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "NameHasOwner", GLib.Variant("(s)", (name,)), "(b)")
        return owned

    def _item(self, item):
        return item or self.wait_for_item()

    def props(self, item=None):
        name, path = self._item(item)
        (props,) = self._call(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                              GLib.Variant("(s)", (ITEM_IFACE,)), "(a{sv})")
        return props

    def activate(self, item=None, x=0, y=0):
        name, path = self._item(item)
        self._call(name, path, ITEM_IFACE, "Activate", GLib.Variant("(ii)", (x, y)))

    def secondary_activate(self, item=None, x=0, y=0):
        name, path = self._item(item)
        self._call(name, path, ITEM_IFACE, "SecondaryActivate", GLib.Variant("(ii)", (x, y)))

    def _menu_path(self, item):
        name, _ = item
        menu = self.props(item).get("Menu")
        if not menu:
            raise TrayError("the tray item exports no menu")
        return name, menu

    def menu(self, item=None):
        item = self._item(item)
        name, menu_path = self._menu_path(item)
        _revision, layout = self._call(name, menu_path, MENU_IFACE, "GetLayout",
                                       GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        return _unpack_layout(layout)

    def find(self, label_or_id, item=None):
        root = self.menu(item)
        for entry in root.walk():
            if entry is root:
                continue
            if entry.label == label_or_id or str(entry.id) == str(label_or_id):
                return entry
        raise TrayError(f"no menu item {label_or_id!r}; labels: "
                        + ", ".join(repr(e.label) for e in root.walk() if e is not root))

    def click(self, label_or_id, item=None):
        item = self._item(item)
        entry = self.find(label_or_id, item)
        name, menu_path = self._menu_path(item)
        self._call(name, menu_path, MENU_IFACE, "AboutToShow", GLib.Variant("(i)", (0,)))
        self._call(name, menu_path, MENU_IFACE, "Event",
                   GLib.Variant("(isvu)", (entry.id, "clicked", GLib.Variant("i", 0),
                                           int(time.time()) & 0xFFFFFFFF)))
        return entry


def main(argv):
    tray = Tray()
    command = argv[1] if len(argv) > 1 else "items"
    if command == "items":
        print("\n".join(tray.items()))
    elif command == "props":
        for key, value in sorted(tray.props().items()):
            print(f"{key}: {value!r}")
    elif command == "menu":
        root = tray.menu()
        for entry in root.walk():
            if entry is not root:
                print(f"{entry.id}\t{entry.label}\tenabled={entry.enabled}\ttype={entry.kind}")
    elif command == "activate":
        tray.activate()
    elif command == "click" and len(argv) > 2:
        tray.click(argv[2])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except TrayError as error:
        print(f"tray: {error}", file=sys.stderr)
        sys.exit(1)
