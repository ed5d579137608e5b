"""Nick accounts across processes: two devices and the test relay (which
checks the proof of work, the signatures and the reserved nicks), each its
own process. A creates a nick and gets its 12-word phrase; the account is in
A's settings and its snapshot without the seed; B looks the nick up and
finds it, and B's attempt to create the same nick is refused as taken.

Usage: nick_e2e.py PATH_TO_qf_device_harness PATH_TO_qf_test_relay"""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "device_harness"))
from harness_client import Device  # noqa: E402
import relay_harness_e2e as relay_e2e  # noqa: E402

HARNESS, RELAY = sys.argv[1], sys.argv[2]
POW_BITS = "8"  # both sides: creation stays quick
CALL_LIMIT_S = 30
TAKEN = "Этот ник уже занят — выберите другой."
RESERVED = "Этот ник зарезервирован — выберите другой."


def device_on_relay(root, name, addr, fingerprint):
    home = os.path.join(root, name)
    device = Device(HARNESS, home, extra_args=("--pow-bits", POW_BITS))
    data_dir = device.ready["data_dir"]
    device.finish("quit")
    relay_e2e.point_at_relay(data_dir, addr, fingerprint)
    device = Device(HARNESS, home, extra_args=("--pow-bits", POW_BITS))
    relay_e2e.wait_relay(device, {"enabled": True, "connected": True, "addr": addr, "error": None},
                         "%s's connection" % name)
    return device, data_dir


def call(device, cmd, args):
    reply, _ = device.call(cmd, args, timeout=CALL_LIMIT_S)
    return reply


def with_two_devices(body):
    """Starts the test relay and two devices "a" and "b" on it, runs
    body(a, a_dir, b, b_dir), then ends them all cleanly; on a failure the
    processes are killed and their stderr shown."""
    relay_e2e.RELAY = RELAY
    relay = None
    devices = []
    with tempfile.TemporaryDirectory() as root, tempfile.TemporaryFile() as relay_err:
        try:
            relay, announced = relay_e2e.start_relay(relay_err, args=("--pow-bits", POW_BITS))
            addr = "127.0.0.1:%d" % announced["port"]
            a, a_dir = device_on_relay(root, "a", addr, announced["fingerprint"])
            devices.append(a)
            b, b_dir = device_on_relay(root, "b", addr, announced["fingerprint"])
            devices.append(b)

            body(a, a_dir, b, b_dir)

            for device in devices:
                device.finish("quit")
            devices = []
            relay.stdin.close()
            assert relay.wait(timeout=10) == 0
            relay = None
        finally:
            relay_e2e.kill_leftovers(devices, relay, relay_err)


def nick_steps(a, a_dir, b, _b_dir):
    reply = call(b, "nick_create", {"nick": "alice"})
    assert not reply["ok"] and reply["error"] == RESERVED, reply

    reply = call(a, "nick_create", {"nick": "@Marta"})
    assert reply["ok"], reply
    phrase = reply["result"]
    assert len(phrase.split(" ")) == 12, phrase
    with open(os.path.join(a_dir, "config.json"), encoding="utf-8") as f:
        account = json.load(f)["account"]
    assert account["nick"] == "marta" and account["synced"] is True and len(account["devices"]) == 1, account
    state, _ = a.call("get_state")
    view = state["result"]["account"]
    assert view["nick"] == "marta" and view["devices"][0]["this"] is True, view
    assert account["seed"] not in json.dumps(state), "the seed never reaches the page"

    reply = call(b, "nick_lookup", {"nick": "marta"})
    assert reply["ok"] and reply["result"] == {"nick": "marta", "found": True, "inactive": False}, reply
    reply = call(b, "nick_create", {"nick": "marta"})
    assert not reply["ok"] and reply["error"] == TAKEN, reply


def main():
    with_two_devices(nick_steps)
    print("nick e2e: ok")


if __name__ == "__main__":
    main()
