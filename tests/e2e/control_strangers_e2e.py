"""End to end: what a program on this computer that lacks the token can make
a device hold through its control channel (device harnesses and their real
control channels on 127.0.0.1, with the product's limits and timings):
- 64 connections each send one line without the token, are answered
  "bad token" and then stay silent: an agent's call, tried again whenever it
  finds no place, is answered within 40 s;
- 4 connections send a 64 MiB line `[0,0,...]` without the token at once:
  the device's peak stays within 600 MiB of what it held before;
- 4 connections each send a line without the token, then 64 MiB of a second
  line that never ends: they are closed once their limit has passed, and
  the device then holds at most 64 MiB more than before;
- 16 connections send a 64 MiB line that is one JSON string of escaped
  backslashes, without the token, at once, and do not read: the device's
  peak stays within 600 MiB of what it held before, 10 s after the last
  line it holds at most 64 MiB more, an agent's call made every half second
  meanwhile is answered each time, and each reply, read at last, is short;
- on a second device, at the same time: 64 connections without the token
  each send `{}` every 20 s and read each answer: an agent's call is
  answered at 40, 70 and 100 s (the connections' time runs out at 30 s,
  however often they speak);
- an agent's request of 60 MiB with the token (the agent channel's send)
  is still answered (its text past an agent message's 8 MiB, refused), and
  one of 8 MiB is sent; their times are printed, not checked.

Usage: control_strangers_e2e.py PATH_TO_qf_device_harness"""
import json
import os
import select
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
NO_TOKEN = b'{"error":"bad request: missing field `token`","ok":false}\n'
STRING_LINES = 16
HOLD_AFTER_S = 10     # when what the string lines left is measured
EXCERPT_CHARS = 64    # what a fault quotes of a text at most
PERIODIC = 64         # connections that speak every PERIOD_S
PERIOD_S = 20
AGENT_AT_S = (40, 70, 100)
AGENT_RETRY_S = 5     # an agent's call finding no place is tried again this long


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


def agent_call_until_placed(port, token, within_s):
    """An agent's "status" call: one whose connection finds no place is
    closed unanswered at once, and it tries again, as a tool call would be
    asked for again, for up to `within_s`. The reply, or None."""
    began = time.monotonic()
    reply = agent_call(port, token, "status")
    while reply is None and time.monotonic() - began < within_s:
        time.sleep(0.2)
        reply = agent_call(port, token, "status")
    return reply


def check_silent_strangers(port, token):
    strangers = []
    for _ in range(SILENT):
        s = connect(port)
        s.sendall(STRANGER_LINE)
        assert read_line(s, 10) == BAD_TOKEN
        strangers.append(s)
    began = time.monotonic()
    reply = agent_call_until_placed(port, token, AGENT_WITHIN_S)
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


def check_string_lines(device, port, token):
    line = b'"' + b"\\\\" * ((LINE - 3) // 2) + b'"\n'
    assert len(line) <= LINE + 1
    # The device's fault names the string by its start only.
    expected_error = ('bad request: invalid type: string "' + "\\\\" * EXCERPT_CHARS +
                      '\u2026", expected struct Request')
    pid = device.proc.pid
    before = vm_field(pid, "VmRSS")
    reset_peak(pid)
    conns = [connect(port) for _ in range(STRING_LINES)]
    sent = [False] * STRING_LINES
    agent_times = []
    agent_failures = []
    done = threading.Event()

    def one(i):
        try:
            conns[i].settimeout(120)
            conns[i].sendall(line)
            sent[i] = True
        except OSError:
            pass

    def agent():
        while not done.is_set():
            began = time.monotonic()
            reply = agent_call(port, token, "status")
            if reply is None or reply.get("ok") is not True:
                agent_failures.append(reply)
            agent_times.append(time.monotonic() - began)
            done.wait(0.5)

    agent_thread = threading.Thread(target=agent)
    agent_thread.start()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(STRING_LINES)]
    first_line = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(180)
    last_line = time.monotonic()
    time.sleep(HOLD_AFTER_S)
    held = vm_field(pid, "VmRSS") - before
    peak = vm_field(pid, "VmHWM") - before
    done.set()
    agent_thread.join(30)
    # The replies, read at last: they were written while no one read.
    replies = [read_line(s, 10) for s in conns]
    for s in conns:
        s.close()
    print("16 lines of 64 MiB, each one JSON string, without the token, never read: peak +%.0f MiB, "
          "+%.0f MiB %d s after the last line (sent %.1f s after the first); the agent answered %d times "
          "(the slowest in %.2f s), %d not; replies of %s bytes"
          % (peak / MIB, held / MIB, HOLD_AFTER_S, last_line - first_line,
             len(agent_times) - len(agent_failures), max(agent_times or [0]), len(agent_failures),
             sorted(set(len(r) if r else 0 for r in replies))))
    assert all(sent), "the device took every line"
    assert peak <= PEAK_ALLOWANCE, "peak +%d MiB" % (peak // MIB)
    assert held <= HELD_ALLOWANCE, "+%d MiB held %d s after the last line" % (held // MIB, HOLD_AFTER_S)
    assert not agent_failures, "the agent was not answered: %r" % agent_failures[:3]
    for r in replies:
        assert r is not None, "a reply was missing"
        assert json.loads(r) == {"error": expected_error, "ok": False}, r[:200]


def check_periodic_strangers(port, token, results):
    """Run on a device of its own, beside the other checks; what it finds
    goes into `results` (a list of failure texts)."""
    began = time.monotonic()
    closed_at = [None] * PERIODIC
    bad_replies = []
    stop = threading.Event()

    def stranger(i, s):
        tick = 0
        while not stop.is_set():
            try:
                s.sendall(b"{}\n")
                reply = read_line(s, 10)
            except OSError:
                reply = None
            if reply is None:
                closed_at[i] = time.monotonic() - began
                return
            if reply != NO_TOKEN:
                bad_replies.append(reply)
            tick += 1
            # Until the next line: the device's closing is seen when it comes.
            next_line = began + tick * PERIOD_S
            while not stop.is_set() and time.monotonic() < next_line:
                readable, _, _ = select.select([s], [], [], min(0.5, max(0, next_line - time.monotonic())))
                if readable:
                    try:
                        gone = s.recv(1) == b""
                    except OSError:
                        gone = True
                    if gone:
                        closed_at[i] = time.monotonic() - began
                        return
                    bad_replies.append(b"a line nobody asked for")
            if stop.is_set():
                return

    conns = [connect(port) for _ in range(PERIODIC)]
    threads = [threading.Thread(target=stranger, args=(i, s)) for i, s in enumerate(conns)]
    for t in threads:
        t.start()
    answered = []
    for at in AGENT_AT_S:
        time.sleep(max(0, began + at - time.monotonic()))
        tried = time.monotonic()
        reply = agent_call_until_placed(port, token, AGENT_RETRY_S)
        answered.append((at, reply is not None and reply.get("ok") is True, time.monotonic() - tried))
    stop.set()
    for t in threads:
        t.join(30)
    for s in conns:
        s.close()
    closed = [c for c in closed_at if c is not None]
    print("64 connections without the token, `{}` every %d s: %d closed, between %.1f and %.1f s; "
          "the agent %s" % (PERIOD_S, len(closed), min(closed or [0]), max(closed or [0]),
                            ", ".join("%s at %d s (%.2f s)" % ("answered" if ok else "NOT answered", at, took)
                                      for at, ok, took in answered)))
    if bad_replies:
        results.append("unexpected replies to `{}`: %r" % bad_replies[:3])
    for at, ok, _ in answered:
        if not ok:
            results.append("the agent's call at %d s was not answered" % at)


def check_agent_long_request(port, token):
    # A line of 60 MiB with the token is read whole and answered: its text
    # is past what an agent message may carry (8 MiB), so the answer is that
    # refusal; a text of exactly that size is sent.
    for size, expected in ((60 * MIB, {"ok": False, "error": "текст больше 8 МБ"}), (8 * MIB, None)):
        began = time.monotonic()
        reply = agent_call(port, token, "send", {"channel": "e2e", "text": "x" * size}, timeout=120)
        took = time.monotonic() - began
        if expected is None:
            assert reply is not None and reply.get("ok") is True, reply
        else:
            assert reply == expected, reply
        print("an agent's %d MiB request with the token: answered in %.2f s" % (size // MIB, took))


def main():
    failures = []
    with tempfile.TemporaryDirectory() as root:
        device = Device(HARNESS, os.path.join(root, "device"))
        second = Device(HARNESS, os.path.join(root, "second"))
        periodic = None
        try:
            infos = []
            for d, name in ((device, "device"), (second, "second")):
                reply, _ = d.call("set_agent_access", {"enabled": True})
                assert reply["ok"], reply
                with open(os.path.join(root, name, "app.marlicot.desktop", "control.json")) as f:
                    infos.append(json.load(f))
            port, token = infos[0]["port"], infos[0]["token"]
            # It takes the longest and waits most of its time: on a device
            # of its own, it runs beside the others.
            periodic_failures = []
            periodic = threading.Thread(
                target=check_periodic_strangers, args=(infos[1]["port"], infos[1]["token"], periodic_failures))
            periodic.start()
            for check in (lambda: check_silent_strangers(port, token),
                          lambda: check_long_lines(device, port),
                          lambda: check_unfinished_lines(device, port),
                          lambda: check_string_lines(device, port, token),
                          lambda: check_agent_long_request(port, token)):
                try:
                    check()
                except AssertionError as e:
                    failures.append(str(e))
                    print("FAILED: %s" % e)
            periodic.join(180)
            assert not periodic.is_alive(), "the periodic check did not end"
            for e in periodic_failures:
                failures.append(e)
                print("FAILED: %s" % e)
        finally:
            device.finish("quit")
            second.finish("quit")
    assert not failures, failures
    print("control strangers e2e: ok")


if __name__ == "__main__":
    main()
