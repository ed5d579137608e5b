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
import os
import stat
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "device_harness"))
from harness_client import Device  # noqa: E402
from relay_harness_e2e import kill_leftovers, point_at_relay, start_relay  # noqa: E402
from two_devices import copy, paste, start_display, wait_for  # noqa: E402

HARNESS = os.path.abspath(sys.argv[1])
NS = {"a": os.environ["QF_NS_A"], "b": os.environ["QF_NS_B"], "r": os.environ["QF_NS_R"]}
RELAY_IP = {"a": os.environ["QF_RELAY_IP_A"], "b": os.environ["QF_RELAY_IP_B"]}
# Deadlines bound only failure.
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


def relay_connected(device):
    reply, _ = device.call("get_state")
    assert reply["ok"], reply
    return reply["result"]["relay"]["connected"]


def main():
    relay = None
    displays = []
    setups = []
    devices = []
    with tempfile.TemporaryDirectory() as root, tempfile.TemporaryFile() as relay_err:
        try:
            relay, announced = start_relay(relay_err, in_ns(NS["r"], []), ["--bind", "0.0.0.0"])
            for name in "ab":
                displays.append(start_display(in_ns(NS[name], [])))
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
                setups.append((harness, home, env))
            # A opens its invitation (and the relay room) before B starts,
            # so the room is open well before B asks for it.
            a = Device(setups[0][0], setups[0][1], env=setups[0][2])
            devices.append(a)
            wait_for(lambda: relay_connected(a), LINK_LIMIT_S, "A's relay connection")
            reply, _ = a.call("create_group", {"name": "Через сервер"})
            assert reply["ok"], reply
            reply, _ = a.call("invite_to_group", {"groupId": reply["result"]})
            assert reply["ok"], reply
            code = reply["result"]["code"]
            b = Device(setups[1][0], setups[1][1], env=setups[1][2])
            devices.append(b)
            wait_for(lambda: relay_connected(b), LINK_LIMIT_S, "B's relay connection")
            reply, _ = b.call("join_group", {"code": code}, timeout=JOIN_LIMIT_S)
            assert reply == {"id": None, "cmd": "join_group", "ok": True, "result": "Через сервер"}, reply

            text = "через сервер, без общей сети".encode()
            copy(displays[0][1], text, prefix=in_ns(NS["a"], []))
            wait_for(lambda: paste(displays[1][1], prefix=in_ns(NS["b"], [])) == text, CLIP_LIMIT_S,
                     "the text on B's display", pause=0.1)

            for device in devices:
                device.finish("quit")
            devices = []
            relay.stdin.close()
            rc = relay.wait(timeout=10)
            relay_err.seek(0)
            assert rc == 0, "test relay exit code %d, stderr:\n%s" % (rc, relay_err.read().decode(errors="replace"))
            relay = None
        finally:
            kill_leftovers(devices, relay)
            for proc, _ in displays:
                proc.terminate()
                proc.wait(timeout=10)
    print("relay rooms e2e: ok")


if __name__ == "__main__":
    main()
