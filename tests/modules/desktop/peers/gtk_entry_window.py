#!/usr/bin/env python3
"""Two GTK windows as another application: "target" holds an entry, "other" a button.

Prints "ready:<target xid> <other xid>" once both are mapped. Commands on stdin, one a
line: "text" prints "text:<the entry's text>", "close" destroys the target window,
"geometry" prints "geometry:<x> <y> <width> <height>" (the entry on screen),
"focus-other" presents the other window. End of input quits.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GdkX11, GLib, Gtk  # noqa: E402,F401

target = Gtk.Window(title="paste-target")
target.set_default_size(320, 60)
target.move(40, 40)
entry = Gtk.Entry()
target.add(entry)
other = Gtk.Window(title="paste-other")
other.set_default_size(200, 60)
other.move(600, 300)
other.add(Gtk.Button(label="elsewhere"))
shown = set()


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def on_map(window, _event):
    shown.add(window)
    if len(shown) == 2:
        say("ready:%d %d" % (target.get_window().get_xid(), other.get_window().get_xid()))
    return False


def on_input(channel, condition):
    line = channel.readline()
    if not line:
        Gtk.main_quit()
        return False
    command = line.strip()
    if command == "text":
        say("text:" + entry.get_text())
    elif command == "close":
        target.destroy()
        say("closed:")
    elif command == "geometry":
        origin = entry.get_window().get_origin()
        alloc = entry.get_allocation()
        say("geometry:%d %d %d %d" % (origin.x, origin.y, alloc.width, alloc.height))
    elif command == "focus-other":
        other.present()
    return True


for w in (target, other):
    w.connect("map-event", on_map)
    w.show_all()
GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.IO_IN | GLib.IO_HUP, on_input)
Gtk.main()
