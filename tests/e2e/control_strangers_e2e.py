"""End to end: what a program on this computer that lacks the token can make
a device hold through its control channel (a device harness and its real
control channel on 127.0.0.1, with the product's limits):
- 64 connections each send one line without the token, are answered
  "bad token" and then stay silent: an agent's call, tried again whenever it
  finds no place, is answered within 40 s;
- 4 connections send a 64 MiB line `[0,0,...]` without the token at once:
  the device's peak stays within 600 MiB of what it held before;
- 4 connections each send a line without the token, then 64 MiB of a second
  line that never ends: they are closed once their limit has passed, and
  the device then holds at most 64 MiB more than before;
- an agent's request of 60 MiB with the token (the agent channel's send)
  is still answered; its time is printed, not checked.

Usage: control_strangers_e2e.py PATH_TO_qf_device_harness"""
import json
import os
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "device_harness"))
from harness_client import Device  # noqa: E402
from two_devices import reset_peak, vm_field  # noqa: E402

HARNESS = sys.argv[1]
MIB = 1 << 20
SILENT = 64           # the channel's connection cap
AGENT_WITHIN_S = 40   # the line limit is 30 s
LINE = 64 * MIB       # the longest line the channel takes
PEAK_ALLOWANCE = 600 * MIB
HELD_ALLOWANCE = 64 * MIB
STRANGER_LINE = b'{"method":"status","token":"not the token"}\n'
BAD_TOKEN = b'{"error":"bad token","ok":false}\n'
NOT_A_REQUEST = b'{"error":"bad request: invalid type: sequence, expected struct Request","ok":false}\n'


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_line(s, timeout):
    """The next line (LF included), or None when the connection ended first."""
    s.settimeout(timeout)
    data = b""
    while not data.endswith(b"\n"):
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            return None
        if not chunk:
            return None
        data += chunk
    return data


def closed_within(s, timeout):
    """True once the device has closed the connection, within `timeout`."""
    s.settimeout(timeout)
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def agent_call(port, token, method, params=None, timeout=10):
    """One request with the token on a connection of its own; the reply
    object, or None when the device closed the connection unanswered."""
    request = {"method": method, "token": token}
    if params is not None:
        request["params"] = params
    try:
        s = connect(port)
    except OSError:
        return None
    with s:
        try:
            s.sendall(json.dumps(request, separators=(",", ":")).encode() + b"\n")
        except OSError:
            return None
        line = read_line(s, timeout)
    return json.loads(line) if line else None


def check_silent_strangers(port, token):
    strangers = []
    for _ in range(SILENT):
        s = connect(port)
        s.sendall(STRANGER_LINE)
        assert read_line(s, 10) == BAD_TOKEN
        strangers.append(s)
    began = time.monotonic()
    # An agent whose connection finds no place is closed unanswered at
    # once; it tries again, as a tool call would be asked for again.
    reply = None
    while reply is None and time.monotonic() - began < AGENT_WITHIN_S:
        reply = agent_call(port, token, "status")
        if reply is None:
            time.sleep(0.5)
    answered_s = time.monotonic() - began
    for s in strangers:
        s.close()
    print("64 silent connections after bad token: the agent's call answered after %.1f s" % answered_s
          if reply else "64 silent connections after bad token: the agent's call not answered in %d s"
          % AGENT_WITHIN_S)
    assert reply is not None, "the agent's call must be answered within %d s" % AGENT_WITHIN_S
    assert reply.get("ok") is True, reply


def check_long_lines(device, port):
    line = b"[" + b"0," * ((LINE - 3) // 2) + b"0]\n"
    assert len(line) <= LINE + 1
    pid = device.proc.pid
    before = vm_field(pid, "VmRSS")
    reset_peak(pid)
    replies = [None] * 4

    def one(i):
        with connect(port) as s:
            s.settimeout(120)
            s.sendall(line)
            replies[i] = read_line(s, 120)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(180)
    peak = vm_field(pid, "VmHWM") - before
    print("4 lines of 64 MiB without the token at once: peak +%.0f MiB" % (peak / MIB))
    assert replies == [NOT_A_REQUEST] * 4, replies
    assert peak <= PEAK_ALLOWANCE, "peak +%d MiB" % (peak // MIB)


def check_unfinished_lines(device, port):
    pid = device.proc.pid
    before = vm_field(pid, "VmRSS")
    unfinished = b"[" + b"0," * (LINE // 2 - 1) + b"0"
    assert len(unfinished) == LINE
    conns = []
    sent = [0] * 4

    def one(i):
        s = conns[i]
        s.settimeout(120)
        try:
            s.sendall(unfinished)
            sent[i] = len(unfinished)
        except OSError:
            pass  # closed by the device while sending

    for _ in range(4):
        s = connect(port)
        s.sendall(STRANGER_LINE)
        assert read_line(s, 10) == BAD_TOKEN
        conns.append(s)
    began = time.monotonic()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert sent == [len(unfinished)] * 4, "the device took every byte of the unfinished lines"
    held_while = vm_field(pid, "VmRSS") - before
    closed = [closed_within(s, max(0.1, 60 - (time.monotonic() - began))) for s in conns]
    closed_s = time.monotonic() - began
    # A connection's end comes a moment before its task has let go of its
    # line: the figure may take that moment to come down.
    held = vm_field(pid, "VmRSS") - before
    deadline = time.monotonic() + 10
    while all(closed) and held > HELD_ALLOWANCE and time.monotonic() < deadline:
        time.sleep(0.1)
        held = vm_field(pid, "VmRSS") - before
    for s in conns:
        s.close()
    print("4 unfinished lines of 64 MiB without the token: +%.0f MiB while sent, closed after %.1f s, "
          "+%.0f MiB afterwards" % (held_while / MIB, closed_s, held / MIB) if all(closed) else
          "4 unfinished lines of 64 MiB without the token: +%.0f MiB, still open after 60 s" % (held / MIB))
    assert all(closed), "unfinished lines must be closed once their limit has passed"
    assert held <= HELD_ALLOWANCE, "+%d MiB held" % (held // MIB)


def check_agent_long_request(port, token):
    text = "x" * (60 * MIB)
    began = time.monotonic()
    reply = agent_call(port, token, "send", {"channel": "e2e", "text": text}, timeout=120)
    took = time.monotonic() - began
    assert reply is not None and reply.get("ok") is True, reply
    print("an agent's 60 MiB request with the token: answered in %.2f s" % took)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as root:
        device = Device(HARNESS, os.path.join(root, "device"))
        try:
            reply, _ = device.call("set_agent_access", {"enabled": True})
            assert reply["ok"], reply
            with open(os.path.join(root, "device", "app.marlicot.desktop", "control.json")) as f:
                info = json.load(f)
            port, token = info["port"], info["token"]
            for check in (lambda: check_silent_strangers(port, token),
                          lambda: check_long_lines(device, port),
                          lambda: check_unfinished_lines(device, port),
                          lambda: check_agent_long_request(port, token)):
                try:
                    check()
                except AssertionError as e:
                    failures.append(str(e))
                    print("FAILED: %s" % e)
        finally:
            device.finish("quit")
    assert not failures, failures
    print("control strangers e2e: ok")


if __name__ == "__main__":
    main()
