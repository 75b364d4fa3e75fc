#!/usr/bin/python3
"""A stand-in for a file manager that drags files out: a small GTK window whose
whole area is a drag source offering the given files as text/uri-list.

Once the window is on screen it prints one line
    ready X Y
with the root coordinates of the middle of the drag area, then one line per
drag event ("begin", "data-get", "end", "failed <result>"). A test presses the
first mouse button there with xdotool, moves the pointer onto the target
window in a few steps and releases it. Ends on SIGTERM, SIGINT or when its
standard input closes.

    file_drag_source.py [--at X,Y] FILE...
"""
import argparse
import os
import signal
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

SIZE = 120


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--at", default="1500,100")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    x, y = (int(v) for v in args.at.split(","))
    uris = [GLib.filename_to_uri(os.path.abspath(path), None) for path in args.files]

    window = Gtk.Window(title="velnor-drag-source")
    window.set_decorated(False)
    window.set_default_size(SIZE, SIZE)
    window.move(x, y)
    area = Gtk.EventBox()
    area.add(Gtk.Label(label="\n".join(os.path.basename(p) for p in args.files)))
    window.add(area)

    area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    area.drag_source_add_uri_targets()

    def say(text):
        print(text, flush=True)

    area.connect("drag-begin", lambda *_: say("begin"))
    area.connect("drag-end", lambda *_: say("end"))
    area.connect("drag-failed", lambda _w, _c, result: say(f"failed {result.value_nick}") or False)

    def data_get(_widget, _context, selection, _info, _time):
        selection.set_uris(uris)
        say("data-get")

    area.connect("drag-data-get", data_get)

    def mapped(*_):
        # Wait for the server to place the window before telling where it is.
        def report():
            gdk_window = window.get_window()
            if gdk_window is None:
                return True
            _, ox, oy = gdk_window.get_origin()
            say(f"ready {ox + SIZE // 2} {oy + SIZE // 2}")
            return False
        GLib.timeout_add(100, report)

    window.connect("map-event", mapped)
    window.connect("destroy", lambda *_: Gtk.main_quit())
    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signum, lambda: (Gtk.main_quit(), False)[1])
    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IOCondition.HUP,
                      lambda *_: (Gtk.main_quit(), False)[1])
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
