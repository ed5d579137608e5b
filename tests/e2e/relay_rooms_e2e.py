"""Two devices that share no network meet through the relay: A and B each
live in a network namespace of their own, joined by a veth pair only to
the relay's namespace R, which forwards nothing. Each device is a
device-harness process with its own data folder and its own X display (in
its namespace). B joins A's group by its code through the relay's pairing
room; then a text copied with xclip on A's display is pasted with xclip on
B's display.

The namespaces are made by scripts/test.d/75-relay-netns.sh, which passes
them in the environment: QF_NS_A, QF_NS_B, QF_NS_R, and the relay's
address as each device reaches it, QF_RELAY_IP_A and QF_RELAY_IP_B.

Usage: relay_rooms_e2e.py PATH_TO_qf_device_harness PATH_TO_qf_test_relay"""
import json
import os
import select
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "device_harness"))
from harness_client import Device  # noqa: E402

HARNESS, RELAY = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
NS = {"a": os.environ["QF_NS_A"], "b": os.environ["QF_NS_B"], "r": os.environ["QF_NS_R"]}
RELAY_IP = {"a": os.environ["QF_RELAY_IP_A"], "b": os.environ["QF_RELAY_IP_B"]}
# Deadlines bound only failure.
START_LIMIT_S = 20
LINK_LIMIT_S = 30
JOIN_LIMIT_S = 120
CLIP_LIMIT_S = 60


def in_ns(ns, argv):
    return ["ip", "netns", "exec", ns] + argv


def wrapper(root, ns):
    """An executable that runs the harness inside `ns` (the harness client
    starts the path it is given with its own arguments)."""
    path = os.path.join(root, "harness-" + ns)
    with open(path, "w") as f:
        f.write('#!/bin/sh\nexec ip netns exec %s %s "$@"\n' % (ns, HARNESS))
    os.chmod(path, stat.S_IRWXU)
    return path


def read_line(proc, what):
    buf = b""
    deadline = time.monotonic() + START_LIMIT_S
    while b"\n" not in buf:
        left = deadline - time.monotonic()
        assert left > 0, what + " did not start"
        r, _, _ = select.select([proc.stdout], [], [], left)
        if r:
            chunk = os.read(proc.stdout.fileno(), 4096)
            assert chunk, what + " ended at start"
            buf += chunk
    return buf.split(b"\n", 1)[0]


def start_relay(err_file):
    proc = subprocess.Popen(in_ns(NS["r"], [RELAY, "--bind", "0.0.0.0"]), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=err_file)
    return proc, json.loads(read_line(proc, "the test relay"))


def start_display(ns):
    """A private Xvfb display inside `ns`; returns (process, ":N")."""
    r, w = os.pipe()
    proc = subprocess.Popen(in_ns(ns, ["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-noreset"]),
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    deadline = time.monotonic() + START_LIMIT_S
    while not number.endswith(b"\n"):
        assert time.monotonic() < deadline, "Xvfb did not start"
        chunk = os.read(r, 16)
        assert chunk, "Xvfb ended at start"
        number += chunk
    os.close(r)
    return proc, ":" + number.decode().strip()


def copy(ns, display, data):
    subprocess.run(in_ns(ns, ["xclip", "-selection", "clipboard", "-i"]), input=data,
                   env=dict(os.environ, DISPLAY=display), check=True, timeout=10,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def paste(ns, display):
    try:
        out = subprocess.run(in_ns(ns, ["xclip", "-selection", "clipboard", "-o"]),
                             env=dict(os.environ, DISPLAY=display), capture_output=True, timeout=10)
    except subprocess.TimeoutExpired:
        return None
    return out.stdout if out.returncode == 0 else None


def wait_for(predicate, timeout, what, pause=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(pause)


def point_at_relay(data_dir, addr, fingerprint):
    path = os.path.join(data_dir, "config.json")
    with open(path, encoding="utf-8") as f:
        config = json.load(f)
    config.update(relay_enabled=True, relay_addr=addr, relay_fingerprint=fingerprint)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False)


def relay_connected(device):
    reply, _ = device.call("get_state")
    assert reply["ok"], reply
    return reply["result"]["relay"]["connected"]


def main():
    relay = None
    displays = []
    devices = []
    with tempfile.TemporaryDirectory() as root, tempfile.TemporaryFile() as relay_err:
        try:
            relay, announced = start_relay(relay_err)
            for name in "ab":
                displays.append(start_display(NS[name]))
            for name, (_, display) in zip("ab", displays):
                # A first start makes the device's settings; stopped, they
                # are pointed at the relay as this namespace reaches it.
                harness = wrapper(root, NS[name])
                home = os.path.join(root, name)
                env = dict(os.environ, DISPLAY=display)
                device = Device(harness, home, env=env)
                data_dir = device.ready["data_dir"]
                device.finish("quit")
                point_at_relay(data_dir, "%s:%d" % (RELAY_IP[name], announced["port"]), announced["fingerprint"])
                devices.append(Device(harness, home, env=env))
            a, b = devices
            for device in devices:
                wait_for(lambda: relay_connected(device), LINK_LIMIT_S, "the relay connection")

            reply, _ = a.call("create_group", {"name": "Через сервер"})
            assert reply["ok"], reply
            reply, _ = a.call("invite_to_group", {"groupId": reply["result"]})
            assert reply["ok"], reply
            reply, _ = b.call("join_group", {"code": reply["result"]["code"]}, timeout=JOIN_LIMIT_S)
            assert reply == {"id": None, "cmd": "join_group", "ok": True, "result": "Через сервер"}, reply

            text = "через сервер, без общей сети".encode()
            copy(NS["a"], displays[0][1], text)
            wait_for(lambda: paste(NS["b"], displays[1][1]) == text, CLIP_LIMIT_S, "the text on B's display")

            for device in devices:
                device.finish("quit")
            devices = []
            relay.stdin.close()
            rc = relay.wait(timeout=10)
            relay_err.seek(0)
            assert rc == 0, "test relay exit code %d, stderr:\n%s" % (rc, relay_err.read().decode(errors="replace"))
            relay = None
        finally:
            for device in devices:
                device.proc.kill()
                device.proc.wait()
                sys.stderr.write("device stderr:\n" + device.err.decode(errors="replace"))
            if relay is not None:
                relay.kill()
                relay.wait()
            for proc, _ in displays:
                proc.terminate()
                proc.wait(timeout=10)
    print("relay rooms e2e: ok")


if __name__ == "__main__":
    main()
