"""End to end: a copy of a member's envelope, sent again by a stranger,
proves nothing. Three device processes in one group over loopback. C quits,
and the test listens at C's address in its place: what A sends there is a
member's transfer captured on the network (the peer port is plain TCP). A
text of 6 MiB copied on A reaches the place as one sealed envelope, which B,
a member of the same group, opens as A's. From 127.0.0.2 a stranger then
sends its first MiB on 70 connections, more than B serves at once, and
nothing more, renewing each one as B ends it. B opens one copy (it has not
seen that envelope) and refuses every other one while that one is under way,
and every copy after it ended, so a text copied on A reaches B within 10 s
at every check, one about every 10 s for as long as the replay goes on.

Usage: stranger_replay_e2e.py PATH_TO_qf_device_harness [SECONDS]
(SECONDS of replay, 40 by default; 170 keeps it up past B's read deadline
of 120 s, after which the copy B opened has ended too.)"""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stranger_door_e2e import Stranger, connect_from, frame  # noqa: E402
from two_devices import copy, devices_in_group, paste, wait_for  # noqa: E402

HARNESS = sys.argv[1]
REPLAY_S = float(sys.argv[2]) if len(sys.argv) > 2 else 40.0
CHECK_EVERY_S = 10.0
ARRIVAL_S = 10
CAPTURE_S = 30
CAPTURED_TEXT = 6 << 20
REPLAYED = 1 << 20


def read_exactly(s, n):
    out = bytearray()
    while len(out) < n:
        chunk = s.recv(min(n - len(out), 1 << 20))
        if not chunk:
            raise EOFError("the sender closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return bytes(out)


class Capture:
    """Listens at C's address once C has quit: reads every frame A sends
    there, answers each with an ack, and keeps the first whose payload is
    over 6 MiB (the copied text's envelope)."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.sock.settimeout(0.1)
        self.envelope = None
        self.frames = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.start()

    def _run(self):
        ok = frame({"type": "ack", "ok": True, "error": None})
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            try:
                conn.settimeout(30)
                head = read_exactly(conn, 17)
                json_len, payload_len = struct.unpack(">IQ", head[5:])
                whole = head + read_exactly(conn, json_len + payload_len)
                self.frames += 1
                if self.envelope is None and payload_len > CAPTURED_TEXT and b'"sealed"' in whole[17:17 + json_len]:
                    self.envelope = whole
                conn.sendall(ok)
            except (OSError, EOFError):
                pass
            finally:
                conn.close()

    def close(self):
        self._stop.set()
        self._thread.join(timeout=30)
        self.sock.close()


def main():
    with devices_in_group(HARNESS, 3) as (devices, displays, root):
        a, b, c = devices
        disp_a, disp_b = displays[0], displays[1]
        port = b.ready["listen_port"]

        # C goes, and its address is the test's: A keeps sending there.
        c_port = c.ready["listen_port"]
        c.finish("quit")
        devices.remove(c)
        capture = Capture(c_port)
        try:
            text = os.urandom(CAPTURED_TEXT // 2).hex()
            copy(disp_a, text.encode())
            wait_for(lambda: capture.envelope is not None, CAPTURE_S, "A's envelope of the text at C's address")
            wait_for(lambda: paste(disp_b) == text.encode(), CAPTURE_S, "the text on B")
        finally:
            capture.close()
        copied = capture.envelope[:REPLAYED]

        def open_copy(_):
            s = connect_from("127.0.0.2", port)
            s.sendall(copied)
            return s

        took = []
        with Stranger(open_copy) as stranger:
            wait_for(lambda: stranger.renewed >= 70 - 64, 30, "B's cap reached by the copies")
            began = time.monotonic()
            n = 0
            while True:
                note = "a member's copy %d past the copied envelopes" % n
                asked = time.monotonic()
                copy(disp_a, note.encode())
                wait_for(lambda: paste(disp_b) == note.encode(), ARRIVAL_S,
                         "copy %d on B at %.0f s of the replay (%d copies sent)" % (n, asked - began, stranger.renewed))
                took.append(time.monotonic() - asked)
                b.events_for(0)  # what B told meanwhile, read so its output never fills
                n += 1
                if time.monotonic() - began >= REPLAY_S:
                    break
                # The next check a while on: the replay's length, not a wait for it.
                time.sleep(max(0.0, began + n * CHECK_EVERY_S - time.monotonic()))
            replayed_s = time.monotonic() - began
    print("stranger replay: ok (%d copies of A's %d MiB envelope's first MiB over %.0f s; B's copies in %s s)" % (
        stranger.renewed, len(capture.envelope) >> 20, replayed_s, ", ".join("%.2f" % t for t in took)))


if __name__ == "__main__":
    main()
