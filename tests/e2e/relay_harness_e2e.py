"""A device and the test relay as separate processes: a device whose stored
settings name the relay (address and certificate pin) connects to it at
start-up; set_relay_enabled switches the connection off (the session ends,
the switch is saved) and on again (it reconnects). Both processes end
cleanly.

Usage: relay_harness_e2e.py PATH_TO_qf_device_harness PATH_TO_qf_test_relay"""
import json
import os
import select
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "device_harness"))
from harness_client import Device  # noqa: E402

HARNESS, RELAY = sys.argv[1], sys.argv[2]
# Deadlines bound only failure.
START_LIMIT_S = 20
LINK_LIMIT_S = 30


def start_relay(err_file, prefix=(), args=()):
    """Runs the test relay (after `prefix`, e.g. a network namespace's
    `ip netns exec`, with `args`); returns (process, its announcement
    line)."""
    proc = subprocess.Popen(list(prefix) + [RELAY] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=err_file)
    buf = b""
    deadline = time.monotonic() + START_LIMIT_S
    while b"\n" not in buf:
        left = deadline - time.monotonic()
        assert left > 0, "the test relay did not announce its port"
        r, _, _ = select.select([proc.stdout], [], [], left)
        if r:
            chunk = os.read(proc.stdout.fileno(), 4096)
            assert chunk, "the test relay ended at start"
            buf += chunk
    return proc, json.loads(buf.split(b"\n", 1)[0])


def kill_leftovers(devices, relay, relay_err=None):
    """After a failed run: kills the devices and the relay still running and
    shows what they wrote to standard error (None entries are skipped)."""
    for device in devices:
        if device is None:
            continue
        device.proc.kill()
        device.proc.wait()
        sys.stderr.write("device stderr:\n" + device.err.decode(errors="replace"))
    if relay is not None:
        relay.kill()
        relay.wait()
        if relay_err is not None:
            relay_err.seek(0)
            sys.stderr.write("relay stderr:\n" + relay_err.read().decode(errors="replace"))


def point_at_relay(data_dir, addr, fingerprint):
    """Writes the relay's address and pin into a stopped device's settings."""
    path = os.path.join(data_dir, "config.json")
    with open(path, encoding="utf-8") as f:
        config = json.load(f)
    config.update(relay_enabled=True, relay_addr=addr, relay_fingerprint=fingerprint)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False)


def relay_state(device):
    """The "relay" object of get_state, and whether a state change was
    reported while asking."""
    reply, events = device.call("get_state")
    assert reply["ok"], reply
    return reply["result"]["relay"], any(e["event"] == "state-changed" for e in events)


def wait_relay(device, want, what):
    """Asks for the state after each reported state change until its relay
    object equals `want`."""
    deadline = time.monotonic() + LINK_LIMIT_S
    while True:
        relay, changed = relay_state(device)
        if relay == want:
            return
        left = deadline - time.monotonic()
        assert left > 0, "timed out waiting for %s; last relay state %r" % (what, relay)
        try:
            while not changed:
                event = device.line(timeout=deadline - time.monotonic())
                assert "event" in event, event
                changed = event["event"] == "state-changed"
        except AssertionError as e:
            raise AssertionError("waiting for %s: %s; last relay state %r" % (what, e, relay)) from None


def saved_switch(data_dir):
    with open(os.path.join(data_dir, "config.json"), encoding="utf-8") as f:
        return json.load(f)["relay_enabled"]


def main():
    relay = None
    device = None
    with tempfile.TemporaryDirectory() as root, tempfile.TemporaryFile() as relay_err:
        try:
            relay, announced = start_relay(relay_err)
            addr = "127.0.0.1:%d" % announced["port"]

            # A first start makes the device's settings; stopped, they are
            # pointed at the relay.
            home = os.path.join(root, "device")
            device = Device(HARNESS, home)
            data_dir = device.ready["data_dir"]
            device.finish("quit")
            device = None
            point_at_relay(data_dir, addr, announced["fingerprint"])

            device = Device(HARNESS, home)
            connected = {"enabled": True, "connected": True, "addr": addr, "error": None}
            wait_relay(device, connected, "the connection at start-up")

            reply, _ = device.call("set_relay_enabled", {"enabled": False})
            assert reply["ok"] and reply["result"] is None, reply
            assert saved_switch(data_dir) is False
            wait_relay(device, {"enabled": False, "connected": False, "addr": addr, "error": None},
                       "the connection to end once switched off")

            reply, _ = device.call("set_relay_enabled", {"enabled": True})
            assert reply["ok"] and reply["result"] is None, reply
            assert saved_switch(data_dir) is True
            wait_relay(device, connected, "the connection after switching on")

            device.finish("quit")
            device = None
            relay.stdin.close()
            rc = relay.wait(timeout=10)
            relay_err.seek(0)
            assert rc == 0, "test relay exit code %d, stderr:\n%s" % (rc, relay_err.read().decode(errors="replace"))
            relay = None
        finally:
            kill_leftovers([device], relay)
    print("relay harness e2e: ok")


if __name__ == "__main__":
    main()
