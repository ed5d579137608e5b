"""End to end: what is copied on one device's display can be pasted on the
other's, through two device processes joined into one group over loopback.
Text, a picture and a file list travel; a copy its owner marked as a
password never leaves; nothing comes back to where it was copied.

Usage: clipboard_e2e.py PATH_TO_qf_device_harness"""
import os
import struct
import sys
import threading
import time
import urllib.parse
import uuid
import zlib

from Xlib import X, Xatom, display as xdisplay  # python3-xlib
from Xlib.protocol import event as xevent

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from two_devices import copy, paste, two_devices, wait_for  # noqa: E402

HARNESS = sys.argv[1]
ARRIVAL_S = 20


def png_bytes(width, height):
    """A small RGBA picture: a gradient, so every row differs."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(
        b"\0" + bytes(v for x in range(width) for v in (x * 6 % 256, y * 8 % 256, 90, 255)) for y in range(height))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def png_size(data):
    if not data or not data.startswith(b"\x89PNG\r\n\x1a\n") or data[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", data[16:24])


class SecretOwner:
    """Another program owning the clipboard with text its owner marked as a
    password (the desktop's password-manager hint)."""

    def __init__(self, display_name, text):
        self.d = xdisplay.Display(display_name)
        self.text = text.encode()
        self.win = self.d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        self.atoms = {n: self.d.intern_atom(n) for n in
                      ("CLIPBOARD", "TARGETS", "UTF8_STRING", "x-kde-passwordManagerHint")}
        self.stop = False
        self.win.set_selection_owner(self.atoms["CLIPBOARD"], X.CurrentTime)
        self.d.sync()
        assert self.d.get_selection_owner(self.atoms["CLIPBOARD"]) == self.win
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stop:
            while self.d.pending_events():
                ev = self.d.next_event()
                if ev.type != X.SelectionRequest:
                    continue
                prop = ev.property or ev.target
                if ev.target == self.atoms["TARGETS"]:
                    ev.requestor.change_property(prop, Xatom.ATOM, 32, [
                        self.atoms["TARGETS"], self.atoms["UTF8_STRING"], self.atoms["x-kde-passwordManagerHint"]])
                elif ev.target == self.atoms["UTF8_STRING"]:
                    ev.requestor.change_property(prop, self.atoms["UTF8_STRING"], 8, self.text)
                elif ev.target == self.atoms["x-kde-passwordManagerHint"]:
                    ev.requestor.change_property(prop, self.atoms["UTF8_STRING"], 8, b"secret")
                else:
                    prop = X.NONE
                ev.requestor.send_event(xevent.SelectionNotify(
                    time=ev.time, requestor=ev.requestor, selection=ev.selection, target=ev.target,
                    property=prop))
                self.d.flush()
            time.sleep(0.01)

    def close(self):
        self.stop = True
        self.thread.join(timeout=5)
        self.d.close()


def pet_events(events):
    return [e for e in events if e["event"] == "pet-event"]


def main():
    with two_devices(HARNESS) as (a, b, disp_a, disp_b, root):
        # Text, with letters outside ASCII.
        text = "из A в B %s ✓" % uuid.uuid4()
        copy(disp_a, text.encode())
        wait_for(lambda: paste(disp_b) == text.encode(), ARRIVAL_S, "the text on B")
        # B wrote it without sharing it again; that A heard nothing back is
        # checked at the end, once a later copy from B has reached A.
        assert paste(disp_a) == text.encode()

        # A picture.
        copy(disp_a, png_bytes(40, 30), target="image/png")
        wait_for(lambda: png_size(paste(disp_b, "image/png")) == (40, 30), ARRIVAL_S, "the picture on B")

        # A file list: the files land in B's received-files folder, and B's
        # clipboard lists them.
        src = os.path.join(root, "to-send")
        os.makedirs(src)
        contents = {"a.txt": b"first file\n", "b c.txt": b"\x00\x01 binary \xff" * 1000}
        for name, data in contents.items():
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
        uris = "".join("file://%s\r\n" % urllib.parse.quote(os.path.join(src, n)) for n in sorted(contents))
        copy(disp_a, uris.encode(), target="text/uri-list")
        clipfiles = os.path.join(root, "b", "app.marlicot.desktop", "clipfiles")

        def received_paths():
            listed = paste(disp_b, "text/uri-list")
            if not listed:
                return None
            paths = [urllib.parse.unquote(u[len("file://"):]) for u in listed.decode().split("\r\n") if u]
            return paths if paths and all(p.startswith(clipfiles) for p in paths) else None
        paths = wait_for(received_paths, ARRIVAL_S, "the file list on B")
        assert sorted(os.path.basename(p) for p in paths) == sorted(contents), paths
        for p in paths:
            with open(p, "rb") as f:
                assert f.read() == contents[os.path.basename(p)], p

        # A password copied on A never reaches B.
        secret = "пароль-%s" % uuid.uuid4()
        owner = SecretOwner(disp_a, secret)
        try:
            # A has looked at the new clipboard and decided by the time it
            # says it skipped it; a copy it sent would have been sent before.
            wait_for(lambda: b"skipping concealed clipboard item" in a.err, ARRIVAL_S,
                     "A to skip the concealed copy")
            # A later copy on A is sent after anything A sent before it: once
            # B has shown it, a concealed copy sent earlier would have
            # reached B too.
            later = "после пароля %s" % uuid.uuid4()
            copy(disp_a, later.encode())
        finally:
            owner.close()
        events = []

        def later_shown():
            events.extend(b.events_for(0.05))
            return any(e["payload"]["text"] == later for e in pet_events(events)) and paste(disp_b) == later.encode()
        wait_for(later_shown, ARRIVAL_S, "the later copy on B")
        assert not [e for e in pet_events(events) if secret in e["payload"]["text"]], "the concealed copy reached B"
        reply, _ = b.call("get_history")
        assert reply["ok"], reply
        history = [entry.get("text") for entry in reply["result"]]
        assert later in history and secret not in history, history

        # A copy on B reaches A. Had B shared the text it was given at the
        # start, it would have sent it long before this copy: A has received
        # this text only.
        back = "из B в A %s" % uuid.uuid4()
        copy(disp_b, back.encode())
        wait_for(lambda: paste(disp_a) == back.encode(), ARRIVAL_S, "B's copy on A")
        wait_for(lambda: b"received Text from" in a.err, ARRIVAL_S, "A's log of B's copy")
        assert a.err.count(b"received Text from") == 1, "the text came back to A"
    print("clipboard end to end: ok")


if __name__ == "__main__":
    main()
