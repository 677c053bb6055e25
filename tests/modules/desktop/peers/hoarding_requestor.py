#!/usr/bin/env python3
"""A client that asks the CLIPBOARD owner for UTF8_STRING N times, each time from a window
of its own, and never takes what it is given, on python-xlib.

usage: hoarding_requestor.py N
Once every request is answered it prints "incr <answers announcing an incremental
transfer> refused <requests refused> other <any other answer>". A line "leave" on its
standard input destroys all its windows; it prints "left" once the server has done so.
Ends with its standard input.
"""
import sys

from Xlib import X, display

n = int(sys.argv[1])
d = display.Display()
root = d.screen().root
CLIPBOARD, UTF8, INCR = d.intern_atom("CLIPBOARD"), d.intern_atom("UTF8_STRING"), d.intern_atom("INCR")
windows = []
for i in range(n):
    w = root.create_window(0, 0, 1, 1, 0, 0)
    windows.append(w)
    w.convert_selection(CLIPBOARD, UTF8, d.intern_atom(f"HOARD_{i}"), X.CurrentTime)
d.sync()
incr = refused = other = 0
while incr + refused + other < n:
    e = d.next_event()
    if e.type != X.SelectionNotify:
        continue
    if e.property == X.NONE:
        refused += 1
        continue
    reply = e.requestor.get_property(e.property, X.AnyPropertyType, 0, 1)
    if reply is not None and reply.property_type == INCR:
        incr += 1
    else:
        other += 1
print(f"incr {incr} refused {refused} other {other}", flush=True)
for line in sys.stdin:
    if line.strip() == "leave":
        for w in windows:
            w.destroy()
        d.sync()
        print("left", flush=True)
