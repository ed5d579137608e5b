#!/usr/bin/env python3
"""Drops local files onto an X window as a file manager does.

Speaks the source side of the X drag-and-drop protocol (version 5) without a
pointer: announces a drag of a text/uri-list to the named top-level window,
moves it twice over the window's centre, drops it, and serves the file list
whenever the window asks for it. Exits 0 once the window reports the drop
finished and accepted.

    xdnd_drop.py WINDOW_NAME PATH...     (DISPLAY names the X server)
"""
import sys
import time
from urllib.parse import quote

from Xlib import X, display
from Xlib.protocol import event

DEADLINE_S = 20


def window_name(d, w):
    for prop in ("_NET_WM_NAME", "WM_NAME"):
        value = w.get_full_property(d.intern_atom(prop), X.AnyPropertyType)
        if value is not None:
            raw = value.value
            return raw.decode("utf-8", "replace") if isinstance(raw, bytes) else str(raw)
    return ""


def find_target(d, root, name):
    aware = d.intern_atom("XdndAware")
    for w in root.query_tree().children:
        attrs = w.get_attributes()
        if attrs.map_state != X.IsViewable:
            continue
        if w.get_full_property(aware, X.AnyPropertyType) is None:
            continue
        if window_name(d, w) == name:
            return w
    return None


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    name, paths = sys.argv[1], sys.argv[2:]
    d = display.Display()
    root = d.screen().root
    atom = d.intern_atom
    uri_list = atom("text/uri-list")
    selection = atom("XdndSelection")
    copy = atom("XdndActionCopy")

    end = time.monotonic() + DEADLINE_S
    target = None
    while target is None:
        target = find_target(d, root, name)
        if target is None:
            if time.monotonic() > end:
                print(f"no drop-aware window named {name!r}", file=sys.stderr)
                return 1
            time.sleep(0.1)

    source = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
    source.set_selection_owner(selection, X.CurrentTime)
    body = "".join("file://" + quote(p) + "\r\n" for p in paths).encode()

    geometry = target.get_geometry()
    centre = root.translate_coords(target, geometry.width // 2, geometry.height // 2)
    position = (centre.x << 16) | centre.y

    def send(kind, data):
        data = list(data) + [0] * (5 - len(data))
        target.send_event(event.ClientMessage(window=target, client_type=atom(kind), data=(32, data)))
        d.flush()

    send("XdndEnter", [source.id, 5 << 24, uri_list])
    send("XdndPosition", [source.id, 0, position, X.CurrentTime, copy])
    state = {"accepted": False, "status": 0, "finished": False, "dropped": False}

    while not state["finished"]:
        if time.monotonic() > end:
            print(f"the drop did not finish: {state}", file=sys.stderr)
            return 1
        if not d.pending_events():
            time.sleep(0.02)
            continue
        e = d.next_event()
        if e.type == X.SelectionRequest:
            # The window reads the file list; answer on the requestor's property.
            prop = e.property if e.property != X.NONE else e.target
            ok = e.target == uri_list
            if ok:
                e.requestor.change_property(prop, uri_list, 8, body)
            e.requestor.send_event(event.SelectionNotify(
                time=e.time, requestor=e.requestor, selection=e.selection, target=e.target,
                property=prop if ok else X.NONE))
            d.flush()
        elif e.type == X.ClientMessage:
            kind = d.get_atom_name(e.client_type)
            values = e.data[1]
            if kind == "XdndStatus":
                state["status"] += 1
                state["accepted"] = bool(values[1] & 1)
                if state["status"] == 1:
                    send("XdndPosition", [source.id, 0, position, X.CurrentTime, copy])
                elif not state["dropped"]:
                    if not state["accepted"]:
                        print("the window refused the drag", file=sys.stderr)
                        send("XdndLeave", [source.id])
                        return 1
                    state["dropped"] = True
                    send("XdndDrop", [source.id, 0, X.CurrentTime])
            elif kind == "XdndFinished":
                state["finished"] = True
                if not values[1] & 1:
                    print("the window did not accept the drop", file=sys.stderr)
                    return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
