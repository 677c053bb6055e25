#!/usr/bin/python3
"""Asks the window named argv[1] to close, as a window manager would: waits for it with
xdotool, then sends it WM_DELETE_WINDOW through the X protocol (Xvfb runs no manager)."""
import subprocess
import sys

from Xlib import X, display, protocol

window_id = int(subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", sys.argv[1]],
                               check=True, capture_output=True, text=True).stdout.split()[0])
d = display.Display()
window = d.create_resource_object("window", window_id)
protocols = d.intern_atom("WM_PROTOCOLS")
delete = d.intern_atom("WM_DELETE_WINDOW")
event = protocol.event.ClientMessage(window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
window.send_event(event, event_mask=X.NoEventMask)
d.sync()
