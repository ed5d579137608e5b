"""Two devices side by side for end-to-end runs: each a device-harness
process with its own data folder and its own X display (so each has a
clipboard of its own), joined into one group by an invitation code over
loopback. Also the small clipboard tools the runs use (xclip)."""
import contextlib
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "device_harness"))
from harness_client import Device  # noqa: E402


def start_display(prefix=()):
    """A private Xvfb display (started after `prefix`, e.g. a network
    namespace's `ip netns exec`); returns (process, ":N")."""
    r, w = os.pipe()
    proc = subprocess.Popen(list(prefix) + ["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-noreset"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    deadline = time.monotonic() + 20
    while not number.endswith(b"\n"):
        assert time.monotonic() < deadline, "Xvfb did not start"
        chunk = os.read(r, 16)
        assert chunk, "Xvfb ended at start"
        number += chunk
    os.close(r)
    return proc, ":" + number.decode().strip()


def copy(display, data, target=None, prefix=()):
    """Puts `data` (bytes) on the display's clipboard through xclip, which
    keeps serving it from the background until another owner takes over."""
    args = list(prefix) + ["xclip", "-selection", "clipboard", "-i"]
    if target:
        args += ["-t", target]
    subprocess.run(args, input=data, env=dict(os.environ, DISPLAY=display), check=True, timeout=10,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def paste(display, target=None, prefix=()):
    """The display's clipboard content as bytes, or None when there is none
    (or not in that target)."""
    args = list(prefix) + ["xclip", "-selection", "clipboard", "-o"]
    if target:
        args += ["-t", target]
    try:
        out = subprocess.run(args, env=dict(os.environ, DISPLAY=display), capture_output=True, timeout=10)
    except subprocess.TimeoutExpired:
        return None
    return out.stdout if out.returncode == 0 else None


def learn_address(device, other):
    """Discovery is off on loopback: `device` learns the address of `other`
    by hand (its own loopback address when it has one)."""
    address = getattr(other, "address", "127.0.0.1")
    reply, _ = device.call("add_peer", {"address": "%s:%d" % (address, other.ready["listen_port"])})
    assert reply["ok"], reply


def member_online(device, member_id):
    """Whether `device` shows the member `member_id` online in one of its groups."""
    reply, _ = device.call("get_state", timeout=10)
    assert reply["ok"], reply
    return any(m["online"] for g in reply["result"]["groups"] for m in g["members"] if m["id"] == member_id)


def vm_field(pid, field):
    """A /proc/<pid>/status figure in bytes (VmRSS, VmHWM)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def reset_peak(pid):
    # Writing 5 to clear_refs resets the peak resident size to the current one.
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def _status_bytes(pid, fields):
    """Figures of /proc/<pid>/status in bytes, each 0 when absent; None once
    the process is gone."""
    out = dict.fromkeys(fields, 0)
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                key = line.split(":", 1)[0]
                if key in out:
                    out[key] = int(line.split()[1]) * 1024
    except OSError:
        return None
    return out


def descendants(pid):
    """The processes below `pid` (its picture decoders, for a device)."""
    found = []
    todo = [pid]
    while todo:
        parent = todo.pop()
        try:
            for task in os.listdir("/proc/%d/task" % parent):
                with open("/proc/%d/task/%s/children" % (parent, task)) as f:
                    kids = [int(k) for k in f.read().split()]
                found += kids
                todo += kids
        except OSError:
            continue
    return found


def memfd_bytes(pid):
    """What the memfds a process holds keep in memory (the pictures a device
    hands its decoders and their results), from the files' own block
    counts: memory no process's resident size shows once it is unmapped."""
    total = 0
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return 0
    for fd in fds:
        path = "/proc/%d/fd/%s" % (pid, fd)
        try:
            if os.readlink(path).startswith("/memfd:"):
                total += os.stat(path).st_blocks * 512
        except OSError:
            continue
    return total


def _exe(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return None


def tree_bytes(pid):
    """The memory a device's process tree holds now: each process's private
    and file-backed resident pages, and the shared memory of the device's
    memfds counted once (a decoder's mapping of them is left out of its
    resident size, so nothing counts twice). A child still running the
    device's own program is one started but not yet replaced by its program:
    it shares the device's pages (vfork), so it counts for nothing."""
    total = 0
    own = _exe(pid)
    for p in [pid] + descendants(pid):
        if p != pid and _exe(p) == own:
            continue
        figures = _status_bytes(p, ("RssAnon", "RssFile"))
        if figures:
            total += figures["RssAnon"] + figures["RssFile"]
    return total + memfd_bytes(pid)


class TreePeak:
    """Samples tree_bytes(pid) every few milliseconds on a thread of its own
    while the `with` block runs; `peak()` is the most seen above the figure
    at its start (decoders come and go within a picture, so the device's own
    peak misses them)."""

    def __init__(self, pid, interval=0.003):
        import threading
        self.pid = pid
        self.interval = interval
        self.idle = tree_bytes(pid)
        self.most = self.idle
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.most = max(self.most, tree_bytes(self.pid))
            self._stop.wait(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.most = max(self.most, tree_bytes(self.pid))

    def peak(self):
        return max(self.most, tree_bytes(self.pid)) - self.idle


def wait_for(predicate, timeout, what, pause=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(pause)


@contextlib.contextmanager
def quitting(devices):
    """Yields the list `devices` for the body to fill; at the end every
    device still in it quits and must end cleanly, and after a failure they
    are killed."""
    try:
        yield devices
        for device in devices:
            device.finish("quit")
        devices.clear()
    finally:
        for device in devices:
            device.proc.kill()
            device.proc.wait()


@contextlib.contextmanager
def devices_in_group(harness, count, own_addresses=False):
    """Yields (devices, displays, root): `count` devices, each with its own
    display and its data folder named "a", "b", ... under `root`, members of
    one group that the first created and each other joined by a code of its
    own; each device's `group_id` names that group. With `own_addresses`,
    each device makes its connections from a loopback address of its own
    (127.0.0.1, 127.0.0.2, ...; its `address`), as devices on a network do:
    each is then a sender of its own to the others."""
    displays = []
    with tempfile.TemporaryDirectory() as root:
        try:
            for _ in range(count):
                displays.append(start_display())
            with quitting([]) as devices:
                for i, (name, (_, display)) in enumerate(zip("abcdefghijklmnopqrstuvwxyz", displays)):
                    env = dict(os.environ, DISPLAY=display)
                    address = "127.0.0.%d" % (i + 1)
                    extra = ("--address", address) if own_addresses else ()
                    devices.append(Device(harness, os.path.join(root, name), env=env, extra_args=extra))
                    if own_addresses:
                        devices[-1].address = address
                first = devices[0]
                reply, _ = first.call("create_group", {"name": "Проверка"})
                assert reply["ok"], reply
                group_id = reply["result"]
                for other in devices[1:]:
                    learn_address(other, first)
                    reply, _ = first.call("invite_to_group", {"groupId": group_id})
                    assert reply["ok"], reply
                    reply, _ = other.call("join_group", {"code": reply["result"]["code"]}, timeout=60)
                    assert reply == {"id": None, "cmd": "join_group", "ok": True, "result": "Проверка"}, reply
                for device in devices:
                    device.group_id = group_id
                yield devices, [display for _, display in displays], root
        finally:
            for proc, _ in displays:
                proc.terminate()
                proc.wait(timeout=10)


@contextlib.contextmanager
def two_devices(harness):
    """Yields (a, b, display_a, display_b, root) with A and B members of one
    group that A created and B joined by its code; each device's `group_id`
    names that group."""
    with devices_in_group(harness, 2) as (devices, displays, root):
        yield devices[0], devices[1], displays[0], displays[1], root
