"""End to end: requests a stranger sends and then leaves waiting do not keep a
member out. Two device processes in one group over loopback; a stranger on
other loopback addresses keeps 70 requests open to B, more than B serves at
once, renewing each one as B ends it:
- probes from 127.0.0.2, each naming a connect-back port there that accepts
  and never answers;
- sealed envelopes naming the direct group of B and A (both ids are public,
  so B's check of the head passes), announcing 4 MiB - 1 bytes and stalling
  after 1 KiB, spread over 127.0.0.2 to 127.0.0.9.
Throughout each attack a text copied on A reaches B within 10 s, checked
several times as the attack goes on: after each new connect-back (so over
more than one probe deadline of 5 s), and after the stranger has renewed as
many envelopes as it holds.

Usage: stranger_door_e2e.py PATH_TO_qf_device_harness"""
import hashlib
import json
import os
import select
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from two_devices import copy, paste, two_devices, wait_for  # noqa: E402

HARNESS = sys.argv[1]
HELD = 70  # more than the listener's cap of 64
ARRIVAL_S = 10
CHECKS = 4
RENEW_GAP_S = 0.1  # a place B ends at once is asked for again at most this often
ENVELOPE_ANNOUNCED = (4 << 20) - 1
ENVELOPE_SENT = 1024


def frame(message, payload_bytes=0):
    """A frame's head and JSON section: magic, version, JSON length, payload
    length, then the JSON; the payload, if any, is the caller's to send."""
    body = json.dumps(message, separators=(",", ":")).encode()
    return b"MRLC" + bytes([2]) + struct.pack(">IQ", len(body), payload_bytes) + body


def direct_group(first, second):
    """The id of the direct group of two devices, from their ids."""
    low, high = sorted([first, second])
    return "dm-" + hashlib.sha256(("qf-direct-id-1|" + low + "|" + high).encode()).hexdigest()[:32]


def ended(s):
    """True once B has ended the connection (an answer, then the end, or a
    reset); what B answered is read and dropped."""
    r, _, _ = select.select([s], [], [], 0)
    if not r:
        return False
    try:
        while True:
            r, _, _ = select.select([s], [], [], 0)
            if not r:
                return False
            if s.recv(65536) == b"":
                return True
    except OSError:
        return True


class Stranger:
    """Keeps HELD requests open to `port`, opened by `open_one(i)` (a socket
    with its request sent), renewing each one as B ends it, until stop()."""

    def __init__(self, open_one):
        self.open_one = open_one
        self.renewed = 0
        self.failures = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=30)
        assert not self._thread.is_alive(), "the stranger did not stop"

    def _open(self, i):
        try:
            return self.open_one(i)
        except OSError:
            self.failures += 1
            return None

    def _run(self):
        slots = [self._open(i) for i in range(HELD)]
        opened = [time.monotonic()] * HELD
        while not self._stop.is_set():
            now = time.monotonic()
            for i, s in enumerate(slots):
                if s is not None and not ended(s):
                    continue
                if s is not None:
                    s.close()
                    slots[i] = None
                if now - opened[i] < RENEW_GAP_S:
                    continue
                slots[i] = self._open(i)
                opened[i] = now
                self.renewed += 1
            self._stop.wait(0.01)
        for s in slots:
            if s is not None:
                s.close()


def connect_from(source, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    return s


def read_exactly(s, n):
    out = bytearray()
    while len(out) < n:
        chunk = s.recv(min(n - len(out), 1 << 20))
        if not chunk:
            raise EOFError("the sender closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return bytes(out)


class Listening:
    """A socket listening on `address` (a port a device has just left may be
    taken) whose connections a thread of its own hands to `serve(conn)`, one
    at a time, closing each after, until close()."""

    def __init__(self, address):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(address)
        self.sock.listen(64)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.start()

    def stopping(self):
        return self._stop.is_set()

    def _run(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            try:
                self.serve(conn)
            except (OSError, EOFError, ValueError):
                pass  # the other side ended it, or sent no frame
            finally:
                conn.close()

    def close(self):
        self._stop.set()
        self._thread.join(timeout=30)
        self.sock.close()


class FrameListener(Listening):
    """Reads one frame on each connection and hands it to `take(message,
    whole)`, its head's JSON section decoded and all of its bytes; then
    answers an ack ok when `answer`, else closes the connection unanswered
    (as a device that has gone away and whose address fails)."""

    def __init__(self, address, take, answer=True):
        self.take = take
        self.answer = answer
        self.ok = frame({"type": "ack", "ok": True, "error": None})
        super().__init__(address)

    def serve(self, conn):
        conn.settimeout(30)
        head = read_exactly(conn, 17)
        json_len, payload_len = struct.unpack(">IQ", head[5:])
        whole = head + read_exactly(conn, json_len + payload_len)
        self.take(json.loads(whole[17:17 + json_len]), whole)
        if self.answer:
            conn.sendall(self.ok)


class SilentListener:
    """A port on 127.0.0.2 that accepts connections and never answers: where
    the stranger's probes ask B to connect back."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.2", 0))
        self.sock.listen(128)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
                self.accepted.append(conn)
            except socket.timeout:
                pass

    def close(self):
        self._stop.set()
        self._thread.join(timeout=10)
        for conn in self.accepted:
            conn.close()
        self.sock.close()


def member_copies_arrive(disp_a, disp_b, what, open_one, progress):
    """While a stranger keeps HELD requests opened by `open_one` open, a text
    copied on A is pasted on B within ARRIVAL_S, CHECKS times, each after
    `progress(stranger)` has seen the attack go on; a line of figures."""
    took = []
    with Stranger(open_one) as stranger:
        # B has served every place it had: the requests it could not take
        # were ended and asked for again.
        wait_for(lambda: stranger.renewed >= HELD - 64, 30, "B's cap reached by the " + what)
        for n in range(CHECKS):
            if n:
                progress(stranger)
            text = "a member's copy %d past the stranger's %s" % (n, what)
            began = time.monotonic()
            copy(disp_a, text.encode())
            wait_for(lambda: paste(disp_b) == text.encode(), ARRIVAL_S,
                     "copy %d on B while the stranger holds %s (%d renewed)" % (n, what, stranger.renewed))
            took.append(time.monotonic() - began)
    return "%s: copies in %s s, %d renewed" % (what, ", ".join("%.2f" % t for t in took), stranger.renewed)


def main():
    with two_devices(HARNESS) as (a, b, disp_a, disp_b, root):
        port = b.ready["listen_port"]
        figures = []

        silent = SilentListener()
        probe = frame({"type": "probe", "port": silent.port})

        def open_probe(_):
            s = connect_from("127.0.0.2", port)
            s.sendall(probe)
            return s
        def next_connect_back(_):
            # The probe served before has ended: its deadline ran out.
            seen = len(silent.accepted)
            wait_for(lambda: len(silent.accepted) > seen, 30, "B's next connect-back")
        try:
            figures.append(member_copies_arrive(disp_a, disp_b, "probes", open_probe, next_connect_back))
            figures.append("%d connect-backs" % len(silent.accepted))
        finally:
            silent.close()

        envelope = frame({"type": "sealed", "group": direct_group(a.ready["device_id"], b.ready["device_id"]),
                          "from": a.ready["device_id"]}, ENVELOPE_ANNOUNCED) + bytes(ENVELOPE_SENT)

        def open_envelope(i):
            s = connect_from("127.0.0.%d" % (2 + i % 8), port)
            s.sendall(envelope)
            return s
        def places_renewed(stranger):
            seen = stranger.renewed
            wait_for(lambda: stranger.renewed >= seen + HELD, 30, "the stranger's envelopes renewed")
        figures.append(member_copies_arrive(disp_a, disp_b, "stalled envelopes", open_envelope, places_renewed))
    print("stranger door: ok (%s)" % "; ".join(figures))


if __name__ == "__main__":
    main()
