"""Every benchmark of the main road in one table: each row with its figure,
what it is compared with in the same run, and the goal. Run by `make bench`
(inside scripts/with-test-env.sh: the devices get displays and a network of
their own):

  scripts/with-test-env.sh /usr/bin/python3 bench/bench_table.py build

Figures on a shared machine are noisy: each is a percentile or a ratio of
many runs, printed, never asserted. BENCH_QUICK=1 runs fewer copies.
"""
import contextlib
import json
import threading
import os
import struct
import subprocess
import sys
import time
import tempfile
import urllib.parse
import uuid
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support", "device_harness"))
from harness_client import Device  # noqa: E402
from picture_files import flat_png  # noqa: E402
from two_devices import (TreePeak, copy, devices_in_group, reset_peak, start_display, tree_bytes,  # noqa: E402
                         two_devices, vm_field, wait_for)
from x_clipboard import ClipboardReader  # noqa: E402

QUICK = os.environ.get("BENCH_QUICK") == "1"
TEXT_COPIES = 40 if QUICK else 200
PICTURE_COPIES = 5 if QUICK else 20
REPETITIONS = 3 if QUICK else 5
FILE_BYTES = 50 << 20
FILE_COPIES = 1 if QUICK else 3
GROUP_FILE_BYTES = 100 << 20
GROUP_RECEIVERS = 4
CATCH_UP_MEMBERS = 8
CATCH_UP_FILES = 6  # of 25 MiB: the 150 MiB a catch-up answer carries at most
CATCH_UP_FILE_BYTES = 25 << 20
MIB = 1 << 20
BUILD = "build"

rows = []  # (what, figure, comparison, goal, met)
figures = {}  # figures one row keeps for another's comparison


def row(what, figure, comparison, goal, met):
    rows.append((what, figure, comparison, goal, "yes" if met else "NO"))


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p))]


def png_bytes(width, height, seed):
    """An RGBA PNG of noise: it does not compress, so width*height*4 is about
    its size."""
    raw = bytearray()
    rnd = seed
    for _ in range(height):
        raw.append(0)
        line = bytearray(width * 4)
        for i in range(0, len(line), 4):
            rnd = (rnd * 1103515245 + 12345) & 0x7FFFFFFF
            line[i:i + 4] = struct.pack("<I", rnd | 0xFF000000)
        raw += line

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 1)) + \
        chunk(b"IEND", b"")


def png_size(data):
    if not data or len(data) < 24 or data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", data[16:24])


def clipboard_rows(harness):
    with two_devices(harness) as (a, b, disp_a, disp_b, root):
        # B's clipboard is read through one X connection kept for the whole
        # run, each time B takes the clipboard; the time runs from the copy
        # on A (the copying program has handed it over) to the content on B.
        reader = ClipboardReader(disp_b)
        try:
            clipboard_roads(a, b, disp_a, root, reader)
        finally:
            reader.close()


def clipboard_roads(a, b, disp_a, root, reader):
    # Short texts.
    times = []
    for i in range(TEXT_COPIES):
        text = ("latency %d %s" % (i, uuid.uuid4())).encode()
        copy(disp_a, text)
        times.append(reader.wait_for(lambda got: got == text, "UTF8_STRING", 30, "copy %d on B" % i) * 1000)
        a.events_for(0)
        b.events_for(0)
    p50, p99 = percentile(times, 0.5), percentile(times, 0.99)
    short_p50 = p50
    row("copy -> pastable, short text (%d copies)" % TEXT_COPIES,
        "p50 %.0f ms, p99 %.0f ms, max %.0f ms" % (p50, p99, max(times)),
        "was p50 252 ms (250 ms poll)", "p50 <= 40, p99 <= 100 ms", p50 <= 40 and p99 <= 100)

    # 1 MB pictures, each of its own size so B's clipboard tells them apart.
    times = []
    for i in range(PICTURE_COPIES):
        w, h = 512 + i, 512
        picture = png_bytes(w, h, i + 1)
        copy(disp_a, picture, target="image/png")
        times.append(reader.wait_for(lambda got: png_size(got) == (w, h), "image/png", 60,
                                     "picture %d on B" % i) * 1000)
        a.events_for(0)
        b.events_for(0)
    p50, p99 = percentile(times, 0.5), percentile(times, 0.99)
    row("copy -> pastable, 1 MB picture (%d copies)" % PICTURE_COPIES,
        "p50 %.0f ms, p99 %.0f ms, max %.0f ms" % (p50, p99, max(times)),
        "short text p50 %.0f ms" % short_p50, "p50 <= 120, p99 <= 250 ms", p50 <= 120 and p99 <= 250)

    # 50 MiB files, each from the copy of the list on A to the file whole on
    # B's disk and listed on B's clipboard; the median of FILE_COPIES, read
    # against one SHA-256 stream over the same bytes in the same run (A must
    # checksum the whole file before its first byte leaves, B checks it while
    # the bytes arrive: two such passes one after the other are the floor).
    clipfiles = os.path.join(root, "b", "app.marlicot.desktop", "clipfiles")
    src = os.path.join(root, "big")
    os.makedirs(src)
    paths = []
    for i in range(FILE_COPIES):
        paths.append(os.path.join(src, "big-%d.bin" % i))
        with open(paths[-1], "wb") as f:
            f.write(os.urandom(FILE_BYTES))
    idle = {d: vm_field(d.proc.pid, "VmRSS") for d in (a, b)}
    for d in (a, b):
        reset_peak(d.proc.pid)
    times = []
    for path in paths:
        def arrived(listed):
            if not listed:
                return False
            got = [urllib.parse.unquote(u[len("file://"):]) for u in listed.decode().split("\r\n") if u]
            if len(got) != 1 or not got[0].startswith(clipfiles) or not got[0].endswith(os.path.basename(path)):
                return False
            return os.path.getsize(got[0]) == FILE_BYTES
        copy(disp_a, ("file://%s\r\n" % urllib.parse.quote(path)).encode(), target="text/uri-list")
        times.append(reader.wait_for(arrived, "text/uri-list", 120, "the 50 MiB file on B"))
        a.events_for(0)
        b.events_for(0)
    peaks = {d: (vm_field(d.proc.pid, "VmHWM") - idle[d]) / FILE_BYTES for d in (a, b)}
    took = percentile(times, 0.5)
    rate = FILE_BYTES / took / 1e6
    sha = mbps(frame_results()["BM_Sha256/52428800"])
    row("50 MiB file clip A -> B end to end (median of %d)" % len(times), "%.0f MB/s (%.2f s)" % (rate, took),
        "%.2fx one SHA-256 stream (%.0f MB/s)" % (rate / sha, sha), ">= 0.4x SHA-256", rate / sha >= 0.4)
    row("  peak RSS above idle, sender / receiver", "%.2fx / %.2fx payload" % (peaks[a], peaks[b]),
        "idle %.1f / %.1f MB" % (idle[a] / 1e6, idle[b] / 1e6), "<= 1.5x each",
        peaks[a] <= 1.5 and peaks[b] <= 1.5)


def picture_memory_rows(harness):
    # One 11000 x 11000 picture copied on A and placed on B's clipboard: the
    # peak of B's process tree (its picture decoders included) above its
    # idle size while it places the picture (and makes its history entry),
    # against the picture's decoded size; and what B keeps once done.
    side = 11000
    decoded = side * side * 4
    picture = flat_png(side, side)
    with two_devices(harness) as (a, b, disp_a, disp_b, root):
        reader = ClipboardReader(disp_b)
        try:
            pid = b.proc.pid
            b.events_for(0.5)
            with TreePeak(pid) as tree:
                start = time.monotonic()
                copy(disp_a, picture, target="image/png")
                reader.wait_for(lambda got: png_size(got) == (side, side), "image/png", 120, "large picture on B")
                # The history entry (with its thumbnail) is the last step.
                history = os.path.join(root, "b", "app.marlicot.desktop", "history", "history.json")

                def listed():
                    with contextlib.suppress(OSError, ValueError), open(history) as f:
                        return any(e.get("kind") == "image" for e in json.load(f))
                    return False
                wait_for(listed, 120, "the picture in B's history")
                took = time.monotonic() - start
            peak = tree.peak()
            after = tree_bytes(pid) - tree.idle
        finally:
            reader.close()
    row("place one %dx%d PNG image clip (%d KB, %d MB decoded)" % (side, side, len(picture) // 1024, decoded // 10**6),
        "peak %.2f x decoded above idle (process tree), %d MB held after, %.1f s" % (peak / decoded, after // 10**6, took),
        "was 3.00 x, 486 MB resident after (unchanged build, same machine)", "peak <= 2 x, not the pixels kept twice",
        peak <= 2 * decoded and after < 2 * decoded)


def group_rows(harness):
    # One 100 MiB file posted into the chat of A's group, to every other
    # device of it: each gets its own sealing, made while it is written, so
    # what the sender holds does not grow with the number of members.
    with devices_in_group(harness, 1 + GROUP_RECEIVERS) as (devices, _displays, root):
        a = devices[0]
        path = os.path.join(root, "big.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(GROUP_FILE_BYTES))
        idle = vm_field(a.proc.pid, "VmRSS")
        reset_peak(a.proc.pid)
        began = time.monotonic()
        reply, _ = a.call("send_chat_paths", {"groupId": a.group_id, "paths": [path], "caption": ""})
        assert reply["ok"], reply

        def arrived(device):
            reply, _ = device.call("get_chat", {"groupId": a.group_id})
            return reply["ok"] and any(i["file_path"] for i in reply["result"])
        for device in devices[1:]:
            wait_for(lambda: arrived(device), 120, "the 100 MiB file on every device", pause=0.05)
        took = time.monotonic() - began
        peak = (vm_field(a.proc.pid, "VmHWM") - idle) / GROUP_FILE_BYTES
        figures["group_direct_peak"] = peak
        row("100 MiB chat file to a group of %d, sender peak RSS above idle" % GROUP_RECEIVERS,
            "%.2fx payload (%.1f s for all)" % (peak, took), "idle %.1f MB" % (idle / 1e6), "<= 1.5x", peak <= 1.5)
        for device in devices:
            device.events_for(0)


def relay_tools(build):
    """The relay helpers of the end-to-end tests (which read the harness and
    relay paths from their arguments when imported)."""
    saved = sys.argv
    sys.argv = [saved[0], os.path.join(build, "qf_device_harness"), os.path.join(build, "qf_test_relay")]
    try:
        import relay_harness_e2e
    finally:
        sys.argv = saved
    return relay_harness_e2e


@contextlib.contextmanager
def relay_namespaces():
    """Namespaces A and B, each joined by a veth pair only to R, which
    forwards nothing: devices in A and in B meet only through a relay in R.
    Yields ({"a": .., "b": .., "r": ..}, {"a": relay IP seen from A, "b": ..})."""
    tag = str(os.getpid())
    ns = {k: "qfbench-%s-%s" % (k, tag) for k in "abr"}

    def ip(*args):
        subprocess.run(["ip"] + list(args), check=True, timeout=30)
    try:
        for name in ns.values():
            ip("netns", "add", name)
        ip("-n", ns["a"], "link", "add", "wan0", "type", "veth", "peer", "name", "to-a", "netns", ns["r"])
        ip("-n", ns["b"], "link", "add", "wan0", "type", "veth", "peer", "name", "to-b", "netns", ns["r"])
        ip("-n", ns["a"], "addr", "add", "10.78.1.1/24", "dev", "wan0")
        ip("-n", ns["r"], "addr", "add", "10.78.1.2/24", "dev", "to-a")
        ip("-n", ns["b"], "addr", "add", "10.78.2.1/24", "dev", "wan0")
        ip("-n", ns["r"], "addr", "add", "10.78.2.2/24", "dev", "to-b")
        # Written directly: sysctl lives in /usr/sbin, off an ordinary user's PATH.
        subprocess.run(["ip", "netns", "exec", ns["r"], "sh", "-c", "echo 0 >/proc/sys/net/ipv4/ip_forward"],
                       check=True, timeout=30)
        for name in ns.values():
            ip("-n", name, "link", "set", "lo", "up")
        ip("-n", ns["a"], "link", "set", "wan0", "up")
        ip("-n", ns["b"], "link", "set", "wan0", "up")
        ip("-n", ns["r"], "link", "set", "to-a", "up")
        ip("-n", ns["r"], "link", "set", "to-b", "up")
        yield ns, {"a": "10.78.1.2", "b": "10.78.2.2"}
    finally:
        for name in ns.values():
            subprocess.run(["ip", "netns", "del", name], timeout=30)


class RelayWorld:
    """Devices that share no network: side "a" and side "b" each reach only
    the test relay, in namespace R. start(side, name) starts a device of that
    side (its data folder `name` under `root`) pointed at the relay, and
    returns it once its relay link is up; again(device) starts a device that
    quit once more, on its side, with the same folder."""

    def __init__(self, tools, harness, ns, relay_ip, announced, root):
        self.tools, self.harness, self.ns, self.relay_ip = tools, harness, ns, relay_ip
        self.announced, self.root = announced, root
        self.processes = []  # displays
        self.devices = []  # running

    def _wrapper(self, side):
        wrapper = os.path.join(self.root, "harness-" + side)
        if not os.path.exists(wrapper):
            with open(wrapper, "w") as f:
                f.write('#!/bin/sh\nexec ip netns exec %s %s "$@"\n' % (self.ns[side], os.path.abspath(self.harness)))
            os.chmod(wrapper, 0o700)
        return wrapper

    def start(self, side, name):
        display_proc, display = start_display(["ip", "netns", "exec", self.ns[side]])
        self.processes.append(display_proc)
        wrapper = self._wrapper(side)
        home = os.path.join(self.root, name)
        env = dict(os.environ, DISPLAY=display)
        first = Device(wrapper, home, env=env)
        data_dir = first.ready["data_dir"]
        first.finish("quit")
        self.tools.point_at_relay(data_dir, "%s:%d" % (self.relay_ip[side], self.announced["port"]),
                                  self.announced["fingerprint"])
        device = Device(wrapper, home, env=env)
        self.devices.append(device)
        self.wait_link(device)
        return device

    @staticmethod
    def wait_link(device):
        wait_for(lambda: device.call("get_state")[0]["result"]["relay"]["connected"], 30, "the relay link",
                 pause=0.05)

    def again(self, old):
        device = Device(old.argv[0], old.home, env=old.env)
        self.devices.append(device)
        return device

    def quit(self, device):
        self.devices.remove(device)
        device.finish("quit")


@contextlib.contextmanager
def relay_world(build, relay_args=()):
    """A RelayWorld; every device still running quits at the end (and is
    killed after a failure), the relay and the displays are stopped."""
    tools = relay_tools(build)
    harness = os.path.join(build, "qf_device_harness")
    in_ns = lambda name, argv: ["ip", "netns", "exec", name] + argv  # noqa: E731
    with relay_namespaces() as (ns, relay_ip), tempfile.TemporaryDirectory() as root, \
            tempfile.TemporaryFile() as relay_err:
        relay = None
        world = None
        try:
            relay, announced = tools.start_relay(relay_err, in_ns(ns["r"], []),
                                                 ["--bind", "0.0.0.0", "--ack-interval-ms", "0", "--answer-acks", "on"] +
                                                 list(relay_args))
            world = RelayWorld(tools, harness, ns, relay_ip, announced, root)
            yield world
            for device in list(world.devices):
                world.quit(device)
        finally:
            for device in world.devices if world else []:
                device.proc.kill()
                device.proc.wait()
            for proc in (world.processes if world else []) + ([relay] if relay else []):
                proc.kill()
                proc.wait()


def join_through_relay(a, group_id, member):
    reply, _ = a.call("invite_to_group", {"groupId": group_id})
    assert reply["ok"], reply
    code = reply["result"]["code"]
    # The invitation's room reaches the relay on A's link a moment after the
    # code is shown; on a busy machine the member may ask before it is there.
    for attempt in range(5):
        reply, _ = member.call("join_group", {"code": code}, timeout=120)
        if reply["ok"] or attempt == 4:
            break
        time.sleep(1)
    assert reply["ok"], reply


def members_online(a, group_id):
    state = a.call("get_state")[0]["result"]
    group = next(g for g in state["groups"] if g["id"] == group_id)
    return sum(1 for m in group["members"] if m["online"] and m["id"] != a.ready["device_id"])


def relay_group(world, count):
    """A on side "a" creates a group that `count` members on side "b" join
    through the relay; returns (a, group id, members) once every member is
    known to A (their greetings)."""
    a = world.start("a", "a")
    reply, _ = a.call("create_group", {"name": "Через сервер"})
    assert reply["ok"], reply
    group_id = reply["result"]
    members = []
    for i in range(count):
        member = world.start("b", "m%d" % i)
        join_through_relay(a, group_id, member)
        members.append(member)
    wait_for(lambda: members_online(a, group_id) >= count, 60, "the members online on A", pause=0.1)
    return a, group_id, members


def relay_group_rows(build):
    # The same 100 MiB chat file to a group of four, when the sender shares
    # no network with them and every copy crosses the relay: each takes the
    # relay whole, so the sender's memory is bounded by the large copies'
    # turns and by how many copies each turn holds.
    with relay_world(build) as world:
        a, group_id, receivers = relay_group(world, GROUP_RECEIVERS)
        path = os.path.join(world.root, "big.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(GROUP_FILE_BYTES))
        for d in world.devices:
            d.events_for(0)
        idle = vm_field(a.proc.pid, "VmRSS")
        reset_peak(a.proc.pid)
        began = time.monotonic()
        reply, _ = a.call("send_chat_paths", {"groupId": group_id, "paths": [path], "caption": ""}, timeout=60)
        assert reply["ok"], reply

        def arrived(device):
            reply, _ = device.call("get_chat", {"groupId": group_id}, timeout=30)
            return reply["ok"] and any(i["file_path"] and os.path.getsize(i["file_path"]) == GROUP_FILE_BYTES
                                       for i in reply["result"])
        for device in receivers:
            wait_for(lambda: arrived(device), 300, "the 100 MiB file on every member", pause=0.1)
        took = time.monotonic() - began
        peak = (vm_field(a.proc.pid, "VmHWM") - idle) / GROUP_FILE_BYTES
        direct = figures.get("group_direct_peak")
        row("100 MiB chat file to a group of %d through the relay, sender peak RSS above idle" % GROUP_RECEIVERS,
            "%.2fx payload (%.1f s for all)" % (peak, took),
            "direct road %s, idle %.1f MB" % ("%.2fx" % direct if direct is not None else "-", idle / 1e6),
            "<= 2.5x", peak <= 2.5)


def post_missed_files(a, group_id, root):
    """A posts the files the quitted members will miss; returns once A has
    stored them all."""
    paths = []
    for i in range(CATCH_UP_FILES):
        path = os.path.join(root, "missed-%d.bin" % i)
        with open(path, "wb") as f:
            f.write(os.urandom(CATCH_UP_FILE_BYTES))
        paths.append(path)
    reply, _ = a.call("send_chat_paths", {"groupId": group_id, "paths": paths, "caption": ""}, timeout=120)
    assert reply["ok"], reply
    wait_for(lambda: files_on(a, group_id) == CATCH_UP_FILES, 120, "the files stored on A", pause=0.05)
    a.events_for(0.5)


def files_on(device, group_id):
    reply, _ = device.call("get_chat", {"groupId": group_id}, timeout=30)
    assert reply["ok"], reply
    return sum(1 for i in reply["result"] if i["file_path"] and
               os.path.getsize(i["file_path"]) == CATCH_UP_FILE_BYTES)


def catch_up_measured(a, group_id, members, start_again, road, asker_row=True):
    """The members (quitted) start again at once, each through
    start_again(old device), and ask A for what they missed: A's memory,
    A's window meanwhile, and (with asker_row) one asker's memory while it
    stores its answer, as rows. Returns the members running again."""
    answer = CATCH_UP_FILES * CATCH_UP_FILE_BYTES
    idle = vm_field(a.proc.pid, "VmRSS")
    reset_peak(a.proc.pid)
    back = [None] * len(members)
    asker_idle = [0] * len(members)

    def start(i, old):
        back[i] = start_again(old)
        asker_idle[i] = vm_field(back[i].proc.pid, "VmRSS")
        reset_peak(back[i].proc.pid)
    starters = [threading.Thread(target=start, args=(i, m)) for i, m in enumerate(members)]
    began = time.monotonic()
    for t in starters:
        t.start()
    for t in starters:
        t.join()
    assert all(back), "a member did not start again"

    times = []
    done = set()
    deadline = time.monotonic() + 300
    next_look = 0.0
    n = 0
    while len(done) < len(back):
        assert time.monotonic() < deadline, "the members did not all catch up (%d of %d)" % (len(done), len(back))
        n += 1
        asked = time.monotonic()
        a.send({"cmd": "get_state", "id": n})
        reply, _ = a.reply(timeout=30)
        assert reply["id"] == n and reply["ok"], reply
        times.append((time.monotonic() - asked) * 1000)
        if time.monotonic() >= next_look:
            for i, m in enumerate(back):
                if i not in done and files_on(m, group_id) == CATCH_UP_FILES:
                    done.add(i)
            next_look = time.monotonic() + 0.25
        time.sleep(0.005)
    took = time.monotonic() - began
    peak = (vm_field(a.proc.pid, "VmHWM") - idle) / answer
    row("catch-up answers to %d members at once%s, A's peak RSS above idle" % (len(back), road),
        "%.2fx the answer (all caught up in %.1f s)" % (peak, took),
        "answer %.0f MiB, idle %.1f MB" % (answer / MIB, idle / 1e6), "<= 1.5x", peak <= 1.5)
    p50, p99 = percentile(times, 0.5), percentile(times, 0.99)
    row("  get_state on A while it answers (%d answers)" % len(times),
        "p50 %.1f ms, p99 %.1f ms, max %.1f ms" % (p50, p99, max(times)),
        "every member has all %d files" % CATCH_UP_FILES, "p99 <= 20, max <= 50 ms",
        p99 <= 20 and max(times) <= 50)
    asker = [(vm_field(m.proc.pid, "VmHWM") - asker_idle[i]) / answer for i, m in enumerate(back)]
    worst = max(asker)
    if not asker_row:
        return back
    row("  an asker storing its %.0f MiB answer, peak RSS above idle" % (answer / MIB),
        "%.2fx the answer (worst of %d)" % (worst, len(asker)),
        "median %.2fx" % percentile(asker, 0.5), "<= 1.5x", worst <= 1.5)
    return back


def catch_up_rows(harness):
    # After an outage every member of a busy group asks the same device for
    # what it missed, at the same moment: A holds 150 MiB of chat files the
    # eight others lack (posted while they were away) and answers all of
    # them at once when they come back, each as soon as A answers its
    # greeting.
    with devices_in_group(harness, 1 + CATCH_UP_MEMBERS) as (devices, _displays, root):
        a = devices[0]
        for m in devices[1:]:
            m.finish("quit")
        post_missed_files(a, a.group_id, root)
        devices[1:] = catch_up_measured(a, a.group_id, devices[1:],
                                        lambda old: Device(harness, old.home, env=old.env), "")
        for device in devices:
            device.events_for(0)


def relay_catch_up_rows(build):
    # The same outage when A shares no network with the others: every
    # request and every answer crosses the test relay, whose link writes one
    # frame at a time. The relay keeps nothing for the members while they
    # are away, so that all they missed comes in the answers.
    with relay_world(build, ["--queue-bytes", "0"]) as world:
        a, group_id, members = relay_group(world, CATCH_UP_MEMBERS)
        for m in members:
            world.quit(m)
        post_missed_files(a, group_id, world.root)
        # A starts afresh before they come back: the memory its allocator
        # kept from sealing the files for the relay (each send of them
        # failed, nobody being there) would otherwise serve the answers
        # unseen, above an idle figure that already holds it.
        world.quit(a)
        a = world.again(a)
        world.wait_link(a)
        a.events_for(0.5)
        catch_up_measured(a, group_id, members, world.again, " through the relay", asker_row=False)


def window_rows(harness):
    # The window's question "what is the state" asked over and over while a
    # 100 MiB chat file is being sent (asked of the sender) and while one is
    # being received (asked of the receiver): each answer's time, from the
    # question to its reply line.
    with two_devices(harness) as (a, b, _disp_a, _disp_b, root):
        files = os.path.join(root, "b", "app.marlicot.desktop", "chat", "files")
        assert os.path.isdir(files), files
        for side, asked in (("sent", a), ("received", b)):
            path = os.path.join(root, "window-%s.bin" % side)
            with open(path, "wb") as f:
                f.write(os.urandom(GROUP_FILE_BYTES))

            def on_b():
                return sum(1 for name in os.listdir(files)
                           if name.endswith("window-%s.bin" % side) and
                           os.path.getsize(os.path.join(files, name)) == GROUP_FILE_BYTES)
            a.send({"cmd": "send_chat_paths", "id": "post", "args": {
                "groupId": a.group_id, "paths": [path], "caption": ""}})
            times = []
            posted = False
            deadline = time.monotonic() + 120
            n = 0
            while not on_b() or (asked is a and not posted):
                assert time.monotonic() < deadline, "the 100 MiB file did not reach B"
                n += 1
                began = time.monotonic()
                asked.send({"cmd": "get_state", "id": n})
                while True:
                    reply, _ = asked.reply(timeout=30)
                    if reply["id"] == "post":
                        assert reply["ok"], reply
                        posted = True
                        continue
                    assert reply["id"] == n and reply["ok"], reply
                    break
                times.append((time.monotonic() - began) * 1000)
            if asked is b:
                # The post's own reply comes from A.
                while not posted:
                    reply, _ = a.reply(timeout=30)
                    posted = reply["id"] == "post"
            p50, p99 = percentile(times, 0.5), percentile(times, 0.99)
            row("get_state while a 100 MiB file is %s (%d answers)" % (side, len(times)),
                "p50 %.1f ms, p99 %.1f ms, max %.1f ms" % (p50, p99, max(times)), "-",
                "p99 <= 20, max <= 50 ms", p99 <= 20 and max(times) <= 50)
            a.events_for(0)
            b.events_for(0)


def gbench(binary):
    """Each benchmark's best of several repetitions: on a shared machine the
    other loads only ever slow a run down, so the fastest repetition is the
    closest to what the code costs, and ratios of two best figures do not
    depend on which of them happened to meet a busy moment."""
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_repetitions=%d" % REPETITIONS],
                         capture_output=True, check=True, timeout=1800)
    best = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        name = b.get("run_name", b["name"])
        if name not in best or b["bytes_per_second"] > best[name]["bytes_per_second"]:
            best[name] = b
    return best


def mbps(bench):
    return bench["bytes_per_second"] / 1e6


_frame_results = {}


def frame_results():
    """frame_bench's figures, measured once per run: the file clip row reads
    its SHA-256 stream from them too."""
    if not _frame_results:
        _frame_results.update(gbench(os.path.join(BUILD, "bench", "frame_bench")))
    return _frame_results


def frame_rows(build):
    r = frame_results()
    tcp, mem = mbps(r["BM_FrameOverLoopbackTcp/52428800"]), mbps(r["BM_FrameInMemory/52428800"])
    plain, sha = mbps(r["BM_PlainLoopbackTcp/52428800"]), mbps(r["BM_Sha256/52428800"])
    row("50 MiB frame over loopback TCP", "%.0f MB/s" % tcp, "plain TCP %.0f, SHA-256 %.0f MB/s" % (plain, sha),
        ">= 900 MB/s", tcp >= 900)
    row("50 MiB frame in memory (encode+decode)", "%.0f MB/s" % mem, "SHA-256 %.0f MB/s" % sha, ">= 1300 MB/s",
        mem >= 1300)


def json_rows(build):
    r = gbench(os.path.join(build, "bench", "json_bench"))
    for what, ours, theirs in (("typical headers", "BM_DecodeEncodeTypical_Ours", "BM_DecodeEncodeTypical_Nlohmann"),
                               ("1 MiB chat batch", "BM_DecodeEncodeBatch_Ours", "BM_DecodeEncodeBatch_Nlohmann")):
        ratio = mbps(r[ours]) / mbps(r[theirs])
        row("header codec, %s" % what, "%.0f MB/s" % mbps(r[ours]),
            "%.1fx nlohmann (%.0f MB/s)" % (ratio, mbps(r[theirs])), ">= 3x", ratio >= 3)
    for name in ("BM_ParseChatBatch", "BM_ParseLongEscapedString", "BM_ParseFlatNumbers"):
        small, large = mbps(r["%s/16384" % name]), mbps(r["%s/1048576" % name])
        # Linear: the speed per byte at 1 MiB within a quarter of that at 16 KiB.
        row("parse %s, 16 KiB -> 1 MiB" % name[len("BM_Parse"):], "%.0f -> %.0f MB/s" % (small, large),
            "1 MiB / 16 KiB = %.2f" % (large / small), "linear (>= 0.75)", large / small >= 0.75)


def start_rows(harness):
    starts_new, starts_old, rss = [], [], []
    with tempfile.TemporaryDirectory() as root:
        for i in range(5 if QUICK else 15):
            home = os.path.join(root, "d%d" % i)
            d = Device(harness, home)
            starts_new.append(d.start_s * 1000)
            rss.append(vm_field(d.proc.pid, "VmRSS"))
            d.finish("quit")
            d = Device(harness, home)
            starts_old.append(d.start_s * 1000)
            d.finish("quit")
    new, old, mem = percentile(starts_new, 0.5), percentile(starts_old, 0.5), percentile(rss, 0.5) / 1e6
    row("start -> ready, new / existing data folder", "p50 %.0f / %.0f ms" % (new, old),
        "was 13 ms", "<= 20 ms both, headless", new <= 20 and old <= 20)
    row("RSS after start (headless)", "%.1f MB" % mem, "was 12 MB", "<= 14 MB", mem <= 14)


def main():
    global BUILD
    build = BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
    harness = os.path.join(build, "qf_device_harness")
    load = os.getloadavg()
    for part in (lambda: clipboard_rows(harness), lambda: picture_memory_rows(harness), lambda: group_rows(harness), lambda: relay_group_rows(build),
                 lambda: catch_up_rows(harness), lambda: relay_catch_up_rows(build),
                 lambda: window_rows(harness), lambda: frame_rows(build),
                 lambda: json_rows(build), lambda: start_rows(harness)):
        try:
            part()
        except Exception as e:  # one failing part still leaves the others' rows
            rows.append(("(a part failed)", str(e)[:60], "", "", "NO"))
    header = ("what", "figure", "compared with (same run)", "goal", "met")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(5)]
    print("load average at start: %.1f %.1f %.1f on %d cores" % (load + (os.cpu_count(),)))
    for r in [header, tuple("-" * w for w in widths)] + rows:
        print(" | ".join(str(c).ljust(w) for c, w in zip(r, widths)))


if __name__ == "__main__":
    main()
