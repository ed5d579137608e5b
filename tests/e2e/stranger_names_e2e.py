"""End to end: strangers that say hello with names no device has. Two
device processes in one group over loopback; strangers on other loopback
addresses (127.0.0.2 to 127.0.0.9), which have proved nothing, say hello
to B as 300 made-up devices, each named with 1,048,000 bytes (about the
most a request's head carries). Once every hello is answered (B answers
after it has recorded the sender, so the answers prove the hellos were
taken; what B holds only shrinks from there):
- B holds at most 32 MiB more than it did idle (of the 300 MiB of names
  it read), and its peak on the way stayed within 128 MiB of that;
- B's window state (get_state) is answered within 1 s and is under 1 MiB,
  its nearby devices named with at most 64 characters;
- the window was told of the strangers a few times a second at most, not
  once per hello;
- a text copied on A still reaches B.

Usage: stranger_names_e2e.py PATH_TO_qf_device_harness"""
import json
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from two_devices import copy, paste, reset_peak, two_devices, vm_field, wait_for  # noqa: E402

HARNESS = sys.argv[1]
HELLOS = 300
NAME_BYTES = 1_048_000
SOURCES = ["127.0.0.%d" % i for i in range(2, 10)]
# What B holds after the flood is mostly memory the allocator keeps for
# reuse: each thread that read a 1 MiB head keeps its freed buffers. On 2
# cores that came to +12 to +17 MiB for the build before these checks too;
# a device that kept the names would hold some 300 MiB.
HELD_ALLOWANCE = 32 << 20
PEAK_ALLOWANCE = 128 << 20
STATE_LIMIT = 1 << 20
STATE_WAIT_S = 1.0
# The product's least time between two strangers' "state-changed" events.
STRANGER_PERIOD_S = 0.3
OTHER_NEWS = 10
ARRIVAL_S = 20


def hello_frame(device_id, name, hello_port=1):
    """A hello frame in the clear: magic, version, JSON length, payload
    length (none), then the JSON."""
    body = json.dumps({"type": "hello", "device": {"id": device_id, "name": name, "platform": "linux"},
                       "port": hello_port}, separators=(",", ":")).encode()
    return b"MRLC" + bytes([2]) + struct.pack(">IQ", len(body), 0) + body


def read_exactly(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        assert chunk, "the device closed before its answer was whole"
        out += chunk
    return out


def say_hello(source, port, device_id, name, hello_port=1):
    """One hello from `source` naming `hello_port` as its listener's;
    returns the type of the device's answer."""
    return exchange(source, port, hello_frame(device_id, name, hello_port))["type"]


def exchange(source, port, request):
    """One request from `source`; returns the device's answer (its JSON)."""
    with socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0)) as s:
        s.sendall(request)
        head = read_exactly(s, 17)
        assert head[:4] == b"MRLC", head
        json_len, payload_len = struct.unpack(">IQ", head[5:])
        answer = json.loads(read_exactly(s, json_len))
        read_exactly(s, payload_len)
        return answer


def flood(port):
    """HELLOS made-up devices, one sender thread per source address."""
    name = "n" * NAME_BYTES
    answers = []
    lock = threading.Lock()
    failures = []

    def sender(k):
        try:
            for i in range(k, HELLOS, len(SOURCES)):
                kind = say_hello(SOURCES[k], port, "f0000000-0000-4000-8000-%012d" % i, name)
                with lock:
                    answers.append(kind)
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            failures.append(repr(e))

    threads = [threading.Thread(target=sender, args=(k,)) for k in range(len(SOURCES))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=240)
        assert not t.is_alive(), "a stranger's sender did not end"
    assert not failures, failures
    return answers


def main():
    with two_devices(HARNESS) as (a, b, disp_a, disp_b, root):
        port = b.ready["listen_port"]
        # Whatever B said before the flood is read, so what follows is its.
        b.events_for(0.2)
        idle_rss = vm_field(b.proc.pid, "VmRSS")
        reset_peak(b.proc.pid)

        began = time.monotonic()
        answers = flood(port)
        flood_s = time.monotonic() - began
        assert answers == ["hello"] * HELLOS, answers[:5]
        held = vm_field(b.proc.pid, "VmRSS")
        peak = vm_field(b.proc.pid, "VmHWM")
        assert held - idle_rss <= HELD_ALLOWANCE, "B holds %d MiB more than idle (%d MiB)" % (
            (held - idle_rss) >> 20, idle_rss >> 20)
        assert peak - idle_rss <= PEAK_ALLOWANCE, "B peaked %d MiB above idle (%d MiB)" % (
            (peak - idle_rss) >> 20, idle_rss >> 20)

        # The 1 s bounds a failure: the reply must come within it.
        asked = time.monotonic()
        b.send({"cmd": "get_state", "id": "s"})
        reply, events = b.reply(timeout=STATE_WAIT_S)
        state_s = time.monotonic() - asked
        assert reply["ok"], reply
        state_bytes = len(json.dumps(reply["result"], ensure_ascii=False).encode())
        assert state_bytes < STATE_LIMIT, "get_state is %d bytes" % state_bytes
        nearby = reply["result"]["nearby"]
        strangers = [p for p in nearby if p["id"].startswith("f0000000-")]
        assert 0 < len(strangers) <= 256, len(strangers)
        assert all(p["name"] == "n" * 64 and p["source"] == "hello" for p in strangers), strangers[0]

        # Every "state-changed" the flood caused has been written by now: each
        # was emitted before the answer to its hello.
        # (A few more come from the members' own news meanwhile.)
        told = sum(1 for e in events if e["event"] == "state-changed")
        assert told <= 2 + flood_s / STRANGER_PERIOD_S + OTHER_NEWS, "%d state-changed in %.1f s" % (told, flood_s)

        text = "a member's copy after the strangers' names"
        copy(disp_a, text.encode())
        wait_for(lambda: paste(disp_b) == text.encode(), ARRIVAL_S, "the text on B")
    print("stranger names: ok (B idle %d MiB, +%d MiB held, +%d MiB peak; get_state %d bytes in %.3f s; "
          "%d state-changed in %.1f s)" % (idle_rss >> 20, (held - idle_rss) >> 20, (peak - idle_rss) >> 20,
                                            state_bytes, state_s, told, flood_s))


if __name__ == "__main__":
    main()
