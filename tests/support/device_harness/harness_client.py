"""A client for the device harness (qf_device_harness): starts one device
process and exchanges JSON lines with it. Used by the harness's own checks
and by the end-to-end tests."""
import base64
import json
import os
import select
import subprocess
import threading
import time


def read_line(stream, buf, timeout):
    """The next line of a process's output pipe, `buf` being what was read
    of it before and not used yet: (the line without its end, what follows
    it). Fails when no line comes within `timeout` or the pipe closes."""
    deadline = time.monotonic() + timeout
    while b"\n" not in buf:
        left = deadline - time.monotonic()
        assert left > 0, "no line within %.1f s" % timeout
        r, _, _ = select.select([stream], [], [], left)
        if r:
            chunk = os.read(stream.fileno(), 65536)
            assert chunk, "the process closed its output"
            buf += chunk
    line, rest = buf.split(b"\n", 1)
    return line, rest


class Device:
    def __init__(self, harness, home, timings='{"presence_period_ms": 50}', env=None, extra_args=()):
        self.home = home
        self.argv = [harness, "--data-home", home, "--no-discovery", "--timings", timings, *extra_args]
        self.env = env
        self._start()

    def _start(self):
        began = time.monotonic()
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=self.env)
        self.buf = b""
        # The device logs to standard error: read it all the time, so a full
        # pipe never blocks the device.
        self.err = bytearray()
        self.err_reader = threading.Thread(target=self._read_err, daemon=True)
        self.err_reader.start()
        # Events the device emits while it starts (the relay task publishes
        # its first status) come before the ready line.
        first = self.line(timeout=10)
        while "event" in first:
            first = self.line(timeout=10)
        self.ready = first["ready"]
        self.start_s = time.monotonic() - began
        assert self.ready is not None, "device did not start"

    def line(self, timeout=5.0):
        line, self.buf = read_line(self.proc.stdout, self.buf, timeout)
        return json.loads(line)

    def _read_err(self):
        for chunk in iter(lambda: self.proc.stderr.read1(65536), b""):
            self.err += chunk

    def events_for(self, seconds):
        """Every line the device writes within `seconds` (events only)."""
        events = []
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0 and b"\n" not in self.buf:
                return events
            if b"\n" not in self.buf:
                r, _, _ = select.select([self.proc.stdout], [], [], max(left, 0))
                if not r:
                    return events
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                assert chunk, "harness closed its output"
                self.buf += chunk
                continue
            line, self.buf = self.buf.split(b"\n", 1)
            obj = json.loads(line)
            assert "event" in obj, obj
            events.append(obj)

    def send(self, obj_or_text):
        text = obj_or_text if isinstance(obj_or_text, str) else json.dumps(obj_or_text, ensure_ascii=False)
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def call(self, cmd, args=None, id_=None, timeout=5.0, body=None, headers=None):
        """The reply line and the events before it. `body` (bytes, or a text
        sent as it is) makes it a raw-body command with `headers`."""
        msg = {"cmd": cmd}
        if args is not None:
            msg["args"] = args
        if body is not None:
            msg["body_b64"] = body if isinstance(body, str) else base64.b64encode(body).decode()
            msg["headers"] = headers or {}
        if id_ is not None:
            msg["id"] = id_
        self.send(msg)
        return self.reply(timeout)

    def reply(self, timeout=5.0):
        """The next reply line and the events the device wrote before it
        (a status change can come at any time)."""
        events = []
        while True:
            obj = self.line(timeout)
            if "event" in obj:
                events.append(obj)
                continue
            return obj, events

    def restart_requested(self, timeout=10.0):
        """Reads lines until the device reports that its shell was asked to
        restart the program; returns the other lines read meanwhile."""
        others = []
        while True:
            obj = self.line(timeout)
            if obj == {"restart": True}:
                return others
            others.append(obj)

    def start_again(self):
        """What the program's restart does, done by hand: waits for this
        process to end cleanly, then runs a new one with the same arguments
        on the same data folder."""
        rc = self.proc.wait(timeout=10)
        self.err_reader.join(timeout=5)
        err = self.err.decode(errors="replace")
        assert rc == 0, "exit code %d before the restart, stderr:\n%s" % (rc, err)
        assert "still running" not in err, err
        self.proc.stdin.close()
        self.proc.stdout.close()
        self._start()

    def finish(self, how):
        if how == "quit":
            reply, _ = self.call("quit")
            assert reply["ok"], reply
        else:
            self.proc.stdin.close()
        rc = self.proc.wait(timeout=10)
        self.err_reader.join(timeout=5)
        err = self.err.decode(errors="replace")
        assert rc == 0, "exit code %d, stderr:\n%s" % (rc, err)
        assert "still running" not in err, err
        assert "ERROR: AddressSanitizer" not in err and "LeakSanitizer" not in err, err
