#!/usr/bin/env python3
"""A clipboard manager as the freedesktop convention describes one, on python-xlib.

It owns CLIPBOARD_MANAGER. Asked to convert it to SAVE_TARGETS, it reads every target the
clipboard's owner offers, answers the request, prints "saved:<targets, comma-separated>"
and from then on owns CLIPBOARD itself, serving the saved copies. Prints "managing" once
it runs; ends with its standard input.
"""
import select
import sys
import time

from Xlib import X, Xatom, display
from Xlib.protocol import event

d = display.Display()
window = d.screen().root.create_window(0, 0, 1, 1, 0, 0)
atom = d.intern_atom
CLIPBOARD, MANAGER, SAVE, TARGETS = atom("CLIPBOARD"), atom("CLIPBOARD_MANAGER"), atom("SAVE_TARGETS"), atom("TARGETS")
HOLD = atom("MANAGER_COPY")
SKIP = {TARGETS, SAVE, atom("MULTIPLE"), atom("TIMESTAMP")}
window.set_selection_owner(MANAGER, X.CurrentTime)
d.sync()
saved = {}


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def fetch(target):
    """Converts CLIPBOARD to `target` and waits for the answer (a minute at most, against a hang)."""
    window.convert_selection(CLIPBOARD, target, HOLD, X.CurrentTime)
    d.flush()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        while d.pending_events():
            e = d.next_event()
            if e.type == X.SelectionNotify and e.target == target:
                if e.property == X.NONE:
                    return None
                prop = window.get_full_property(HOLD, X.AnyPropertyType, sizehint=1 << 24)
                window.delete_property(HOLD)
                return prop
        select.select([d], [], [], 0.01)
    return None


def reply(request, prop):
    notify = event.SelectionNotify(time=request.time, requestor=request.requestor, selection=request.selection,
                                   target=request.target, property=prop)
    request.requestor.send_event(notify)
    d.flush()


def save(request):
    targets = fetch(TARGETS)
    names = []
    for target in (targets.value if targets else []):
        if target in SKIP:
            continue
        prop = fetch(target)
        if prop is not None:
            saved[target] = prop
            names.append(d.get_atom_name(target))
    reply(request, request.property if request.property != X.NONE else SAVE)
    window.set_selection_owner(CLIPBOARD, X.CurrentTime)
    d.sync()
    say("saved:" + ",".join(names))


def serve(request):
    prop = request.property if request.property != X.NONE else request.target
    if request.target == TARGETS:
        request.requestor.change_property(prop, Xatom.ATOM, 32, [TARGETS] + list(saved))
    elif request.target in saved:
        copy = saved[request.target]
        request.requestor.change_property(prop, copy.property_type, copy.format, copy.value)
    else:
        prop = X.NONE
    reply(request, prop)


say("managing")
while True:
    readable, _, _ = select.select([d, sys.stdin], [], [], 1.0)
    if sys.stdin in readable and not sys.stdin.readline():
        break
    while d.pending_events():
        e = d.next_event()
        if e.type == X.SelectionRequest and e.selection == MANAGER and e.target == SAVE:
            save(e)
        elif e.type == X.SelectionRequest and e.selection == CLIPBOARD:
            serve(e)
