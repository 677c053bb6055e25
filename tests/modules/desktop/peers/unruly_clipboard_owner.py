#!/usr/bin/env python3
"""A CLIPBOARD owner that answers the way no well-behaved program does, on python-xlib.

usage: unruly_clipboard_owner.py MODE
  trickle     announces an incremental answer, then sends one byte for each chunk taken,
              one every 0.3 s, and never ends it
  flood       announces an incremental answer of 4 GiB and sends a 60 KiB chunk for each
              chunk taken, for ever
  wrong-type  answers every text target with 32-bit integers
  bad-utf8    answers UTF8_STRING with ill-formed UTF-8
Offers UTF8_STRING in TARGETS. Prints "owned" once it owns the clipboard; a line "total"
on its standard input makes it print "total <bytes of content sent so far>". Ends with
its standard input.
"""
import select
import sys
import time

from Xlib import X, Xatom, display
from Xlib.protocol import event

mode = sys.argv[1]
d = display.Display()
window = d.screen().root.create_window(0, 0, 1, 1, 0, 0)
atom = d.intern_atom
CLIPBOARD, TARGETS, INCR, UTF8 = atom("CLIPBOARD"), atom("TARGETS"), atom("INCR"), atom("UTF8_STRING")
window.set_selection_owner(CLIPBOARD, X.CurrentTime)
d.sync()
CHUNK = b"A" * (60 * 1024)
sent = 0
waiting = {}  # (requestor window id, property) -> [requestor, time the last chunk was taken or None]


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def notify(request, prop):
    request.requestor.send_event(event.SelectionNotify(time=request.time, requestor=request.requestor,
                                                       selection=request.selection, target=request.target,
                                                       property=prop))
    d.flush()


def on_request(e):
    prop = e.property or e.target
    if e.target == TARGETS:
        e.requestor.change_property(prop, Xatom.ATOM, 32, [TARGETS, UTF8])
    elif mode == "wrong-type":
        e.requestor.change_property(prop, Xatom.INTEGER, 32, [0x41414141, 0xDEADBEEF, 0, 7])
    elif mode == "bad-utf8":
        e.requestor.change_property(prop, UTF8, 8, b"ok\xff\xfe\xc0\x80\xed\xa0\x80end")
    else:
        e.requestor.change_attributes(event_mask=X.PropertyChangeMask)
        e.requestor.change_property(prop, INCR, 32, [0xFFFFFFFF if mode == "flood" else 1000])
        waiting[(e.requestor.id, prop)] = [e.requestor, None]
    notify(e, prop)


say("owned")
while True:
    now = time.monotonic()
    for (wid, prop), state in waiting.items():
        if mode == "trickle" and state[1] is not None and now - state[1] >= 0.3:
            state[0].change_property(prop, UTF8, 8, b"a")
            sent += 1
            state[1] = None
    d.flush()
    readable, _, _ = select.select([d.fileno(), sys.stdin], [], [], 0.05)
    if sys.stdin in readable:
        line = sys.stdin.readline()
        if not line:
            break
        if line.strip() == "total":
            say(f"total {sent}")
    while d.pending_events():
        e = d.next_event()
        if e.type == X.SelectionRequest:
            on_request(e)
        elif e.type == X.PropertyNotify and e.state == X.PropertyDelete:
            state = waiting.get((e.window.id, e.atom))
            if state is None:
                continue
            if mode == "flood":
                state[0].change_property(e.atom, UTF8, 8, CHUNK)
                sent += len(CHUNK)
                d.flush()
            else:
                state[1] = time.monotonic()
