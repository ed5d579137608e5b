"""Reads a display's clipboard for the benchmarks through one X connection
kept open for the whole run (python3-xlib): a figure then measures the
device, not the start of a clipboard program for every look, and a look is
made when the clipboard's owner changes, not after a fixed pause."""
import select
import time

from Xlib import X, display as xdisplay
from Xlib.ext import xfixes


class ClipboardReader:
    """Asks the clipboard's owner for its content in one target, taking
    large content in the increments the owner hands out."""

    def __init__(self, display_name):
        self.d = xdisplay.Display(display_name)
        self.win = self.d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent,
                                                      event_mask=X.PropertyChangeMask)
        self.clipboard = self.d.intern_atom("CLIPBOARD")
        self.incr = self.d.intern_atom("INCR")
        self.prop = self.d.intern_atom("QF_BENCH_PASTE")
        self.d.xfixes_query_version()
        self.xfixes_event = self.d.query_extension("XFIXES").first_event
        self.d.xfixes_select_selection_input(self.win, self.clipboard, xfixes.XFixesSetSelectionOwnerNotifyMask)
        self.owner_changes = 0
        self.d.sync()

    def close(self):
        self.d.close()

    def _next(self, deadline):
        """The next event, counting owner changes on the way; None at the
        deadline."""
        while not self.d.pending_events():
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            select.select([self.d.fileno()], [], [], left)
        ev = self.d.next_event()
        if ev.type == self.xfixes_event:
            self.owner_changes += 1
        return ev

    def _event(self, kind, deadline):
        while True:
            ev = self._next(deadline)
            if ev is None or ev.type == kind:
                return ev

    def read(self, target="UTF8_STRING", timeout=10.0):
        """The content as bytes, or None when there is no owner or it does
        not offer `target`."""
        deadline = time.monotonic() + timeout
        self.win.delete_property(self.prop)
        self.win.convert_selection(self.clipboard, self.d.intern_atom(target), self.prop, X.CurrentTime)
        self.d.flush()
        ev = self._event(X.SelectionNotify, deadline)
        if ev is None or ev.property == X.NONE:
            return None
        reply = self.win.get_full_property(self.prop, X.AnyPropertyType, sizehint=1 << 20)
        self.win.delete_property(self.prop)
        self.d.flush()
        if reply is None:
            return None
        if reply.property_type != self.incr:
            return bytes(reply.value) if reply.format == 8 else None
        # Increments: deleting the property asked for the next piece; an
        # empty piece ends the content.
        out = bytearray()
        while True:
            ev = self._event(X.PropertyNotify, deadline)
            if ev is None:
                return None
            if ev.atom != self.prop or ev.state != X.PropertyNewValue:
                continue
            piece = self.win.get_full_property(self.prop, X.AnyPropertyType, sizehint=1 << 20)
            self.win.delete_property(self.prop)
            self.d.flush()
            if piece is None:
                return None
            if not piece.value:
                return bytes(out)
            out += bytes(piece.value)

    def wait_for(self, accept, target, timeout, what, recheck=0.1):
        """Reads the content each time the clipboard's owner changes until
        `accept(content)` holds; returns how long that took. A look is also
        made after `recheck` seconds without a change, for content that
        changed under the same owner (files still being written)."""
        began = time.monotonic()
        deadline = began + timeout
        while True:
            seen = self.owner_changes
            if accept(self.read(target, timeout=max(deadline - time.monotonic(), 0.1))):
                return time.monotonic() - began
            assert time.monotonic() < deadline, "timed out waiting for " + what
            # An owner change while reading already calls for another look.
            look = min(deadline, time.monotonic() + recheck)
            while self.owner_changes == seen and self._next(look) is not None:
                pass
