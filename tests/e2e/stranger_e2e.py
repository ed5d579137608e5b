"""End to end: what a stranger on the network can do to a device. Two
device processes in one group over loopback; a stranger on other loopback
addresses (127.0.0.2, 127.0.0.3) that has proved nothing:
- holds more idle connections to B than B serves at once; a text copied on
  A still reaches B;
- opens 8 connections, each announcing a 256 MiB clip in the clear and
  streaming zeros after it; B's memory stays within 64 MiB of what it held
  idle (its peak, read from /proc);
- sends probes from 127.0.0.2 to 127.0.0.9 for 30 s, each naming a port on
  its own address where B's connect-back is answered at once with a frame
  announcing 256 MiB, streamed until B ends the connection, and a new probe
  follows each answer: B's peak stays within 64 MiB of its idle memory, and
  a text copied on A reaches B meanwhile.

Usage: stranger_e2e.py PATH_TO_qf_device_harness"""
import os
import select
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stranger_door_e2e import Listening, connect_from as connect_probe, frame  # noqa: E402
from two_devices import copy, paste, reset_peak, two_devices, vm_field, wait_for  # noqa: E402

HARNESS = sys.argv[1]
ARRIVAL_S = 20
IDLE_CONNECTIONS = 80  # more than the listener's cap of 64
ANNOUNCED = 256 << 20
RSS_ALLOWANCE = 64 << 20
PROBE_SOURCES = ["127.0.0.%d" % i for i in range(2, 10)]
PROBING_S = 30


def connect_from(source, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def closed_by_peer(s):
    """True once the device has closed the connection (nothing is ever
    sent to the stranger but an end or a reset)."""
    r, _, _ = select.select([s], [], [], 0)
    if not r:
        return False
    try:
        return s.recv(4096) == b""
    except OSError:
        return True


def clip_head():
    """The head of a clip frame in the clear announcing ANNOUNCED payload
    bytes: magic, version, JSON length, payload length, then the JSON."""
    body = ('{"type":"clip","from":{"id":"e0000000-0000-4000-8000-00000000000e","name":"stranger",'
            '"platform":"linux"},"meta":{"id":"e1000000-0000-4000-8000-00000000000e","kind":"text",'
            '"created_at":0,"sha256":"%s","width":null,"height":null}}' % ("0" * 64))
    body = body.encode()
    return b"MRLC" + bytes([2]) + struct.pack(">IQ", len(body), ANNOUNCED) + body


def stream_zeros(port, outcomes, i):
    """One connection: the head, then zeros until the announced size is
    sent or the device cuts the connection."""
    s = connect_from("127.0.0.3", port)
    zeros = bytes(1 << 20)
    sent = 0
    try:
        s.sendall(clip_head())
        while sent < ANNOUNCED:
            s.sendall(zeros)
            sent += len(zeros)
        outcomes[i] = "sent all"
    except OSError as e:
        outcomes[i] = "cut after %d MiB: %s" % (sent >> 20, e.strerror)
    finally:
        s.close()


class StreamingBack(Listening):
    """A port on `source` where B's connect-backs land: each is answered at
    once with a frame announcing ANNOUNCED bytes, streamed until B ends the
    connection."""

    def __init__(self, source):
        self.answered = 0
        self.streamed = 0  # bytes written beyond the heads, in all
        self.head = frame({"type": "hello", "device": {"id": "e0000000-0000-4000-8000-00000000000f", "name": "back",
                                                       "platform": "linux"}, "port": 1}, ANNOUNCED)
        self.zeros = bytes(1 << 20)
        super().__init__((source, 0))

    def serve(self, conn):
        self.answered += 1
        conn.sendall(self.head)
        sent = 0
        while sent < ANNOUNCED and not self.stopping():
            conn.sendall(self.zeros)
            sent += len(self.zeros)
            self.streamed += len(self.zeros)


def probing(source, port, back, stop, counts):
    """Probes from `source` naming `back`'s port, a new one after each
    answer, until `stop`."""
    probe = frame({"type": "probe", "port": back.port})
    while not stop.is_set():
        try:
            with connect_probe(source, port) as s:
                s.sendall(probe)
                while s.recv(65536):
                    pass
            counts[source] = counts.get(source, 0) + 1
        except OSError:
            counts["failed"] = counts.get("failed", 0) + 1


def connect_backs_streamed(disp_a, disp_b, port, pid):
    """PROBING_S of probes from every source while a text copied on A must
    reach B; returns (idle RSS, peak, probes answered, MiB streamed)."""
    reset_peak(pid)
    idle_rss = vm_field(pid, "VmRSS")
    backs = [StreamingBack(source) for source in PROBE_SOURCES]
    stop = threading.Event()
    counts = {}
    probers = [threading.Thread(target=probing, args=(source, port, back, stop, counts))
               for source, back in zip(PROBE_SOURCES, backs)]
    began = time.monotonic()
    try:
        for t in probers:
            t.start()
        wait_for(lambda: all(back.answered > 0 for back in backs), 30, "a connect-back to every source")
        text = "a member's copy while connect-backs stream"
        copy(disp_a, text.encode())
        wait_for(lambda: paste(disp_b) == text.encode(), ARRIVAL_S, "the text on B while connect-backs stream")
        time.sleep(max(0.0, PROBING_S - (time.monotonic() - began)))  # the attack's length, not a wait for it
    finally:
        stop.set()
        for t in probers:
            t.join(timeout=60)
        for back in backs:
            back.close()
    assert not any(t.is_alive() for t in probers), "a prober did not stop"
    peak = vm_field(pid, "VmHWM")
    answered = sum(back.answered for back in backs)
    streamed = sum(back.streamed for back in backs) >> 20
    assert peak - idle_rss <= RSS_ALLOWANCE, "B grew from %d MiB idle to a peak of %d MiB (%d connect-backs, " \
        "%d MiB written towards B)" % (idle_rss >> 20, peak >> 20, answered, streamed)
    return idle_rss, peak, answered, streamed


def main():
    with two_devices(HARNESS) as (a, b, disp_a, disp_b, root):
        port = b.ready["listen_port"]

        # The stranger holds every place it is given, and sends nothing.
        idle = [connect_from("127.0.0.2", port) for _ in range(IDLE_CONNECTIONS)]
        # B has taken all of them by the time those over its cap are closed.
        wait_for(lambda: sum(closed_by_peer(s) for s in idle) >= IDLE_CONNECTIONS - 64, 30,
                 "the connections over B's cap closed")
        text = "a member's copy past the stranger's connections"
        copy(disp_a, text.encode())
        wait_for(lambda: paste(disp_b) == text.encode(), ARRIVAL_S, "the text on B")
        for s in idle:
            s.close()

        # Announced payloads of a kind B never takes in the clear.
        # B's peak counts from here on.
        reset_peak(b.proc.pid)
        idle_rss = vm_field(b.proc.pid, "VmRSS")
        outcomes = [None] * 8
        streams = [threading.Thread(target=stream_zeros, args=(port, outcomes, i)) for i in range(8)]
        for t in streams:
            t.start()
        for t in streams:
            t.join(timeout=240)
            assert not t.is_alive(), "a stranger's stream did not end"
        peak = vm_field(b.proc.pid, "VmHWM")
        assert peak - idle_rss < RSS_ALLOWANCE, "B grew from %d MiB idle to a peak of %d MiB (%s)" % (
            idle_rss >> 20, peak >> 20, outcomes)
        assert all(o.startswith("cut") for o in outcomes), outcomes

        # B still serves its member.
        later = "a later copy"
        copy(disp_a, later.encode())
        wait_for(lambda: paste(disp_b) == later.encode(), ARRIVAL_S, "the later text on B")

        back_idle, back_peak, answered, streamed = connect_backs_streamed(disp_a, disp_b, port, b.proc.pid)
    print("stranger: ok (B idle %d MiB, peak %d MiB; with connect-backs streaming: idle %d MiB, peak %d MiB, "
          "%d connect-backs in %d s, %d MiB written towards B)" % (
              idle_rss >> 20, peak >> 20, back_idle >> 20, back_peak >> 20, answered, PROBING_S, streamed))


if __name__ == "__main__":
    main()
