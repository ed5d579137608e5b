"""Updates end to end: a device process whose trusted update key is the test
relay's (a test-only argument of the device harness) and whose settings name
the relay process. With an offer for "windows" only, check_update finds no
update. With a newer offer for "linux" (a small shell script signed by the
relay), check_update raises "update-available" for the window "main";
install_update answers null, the script runs from the private folder in the
device's runtime folder (it writes a marker into the test's folder) and the
device process exits with code 0 a moment later.

Usage: update_e2e.py PATH_TO_qf_device_harness PATH_TO_qf_test_relay"""
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "device_harness"))
from harness_client import Device  # noqa: E402
from relay_harness_e2e import kill_leftovers, point_at_relay, start_relay  # noqa: E402

HARNESS, RELAY = sys.argv[1], sys.argv[2]
# Deadlines bound only failure.
LINK_LIMIT_S = 30
EXIT_LIMIT_S = 20


def wait_connected(device):
    deadline = time.monotonic() + LINK_LIMIT_S
    while True:
        reply, _ = device.call("get_state")
        assert reply["ok"], reply
        if reply["result"]["relay"]["connected"]:
            return
        assert time.monotonic() < deadline, "not connected: %r" % reply["result"]["relay"]
        device.events_for(0.2)


def stop_relay(relay, err_file):
    relay.stdin.close()
    rc = relay.wait(timeout=10)
    err_file.seek(0)
    assert rc == 0, "test relay exit code %d, stderr:\n%s" % (rc, err_file.read().decode(errors="replace"))


def main():
    relay = None
    device = None
    with tempfile.TemporaryDirectory() as root, tempfile.TemporaryFile() as relay_err:
        try:
            run_dir = os.path.join(root, "run")
            os.mkdir(run_dir, 0o700)
            temp_dir = os.path.join(root, "tmp")
            os.mkdir(temp_dir, 0o700)
            env = dict(os.environ, XDG_RUNTIME_DIR=run_dir, TMPDIR=temp_dir)
            marker = os.path.join(root, "marker")
            script = os.path.join(root, "quillfern-0.15.0.sh")
            with open(script, "w") as f:
                f.write('#!/bin/sh\necho "$0 $#" > "%s.tmp"\nmv "%s.tmp" "%s"\n' % (marker, marker, marker))

            home = os.path.join(root, "device")
            first = Device(HARNESS, home, env=env)
            data_dir = first.ready["data_dir"]
            first.finish("quit")

            # An offer for another platform only: no update for this build.
            relay, announced = start_relay(relay_err, args=["--offer", "windows:9.0:" + script])
            point_at_relay(data_dir, "127.0.0.1:%d" % announced["port"], announced["fingerprint"])
            device = Device(HARNESS, home, env=env, extra_args=["--update-key", announced["update_key"]])
            wait_connected(device)
            reply, events = device.call("check_update", timeout=20)
            assert reply["ok"] and reply["result"] is None, reply
            assert not any(e["event"] == "update-available" for e in events), events
            device.finish("quit")
            device = None
            stop_relay(relay, relay_err)
            relay = None

            relay_err.seek(0)
            relay_err.truncate()
            relay, announced = start_relay(relay_err, args=["--offer", "linux:0.15.0:" + script])
            point_at_relay(data_dir, "127.0.0.1:%d" % announced["port"], announced["fingerprint"])
            device = Device(HARNESS, home, env=env, extra_args=["--update-key", announced["update_key"]])
            wait_connected(device)

            reply, events = device.call("check_update", timeout=20)
            assert reply["ok"], reply
            view = reply["result"]
            assert list(view) == ["version", "current", "notes", "size", "file_name"], view
            assert view["version"] == "0.15.0" and view["current"] == "0.14.3", view
            assert view["size"] == os.path.getsize(script) and view["file_name"] == "quillfern-0.15.0.sh", view
            offered = [e for e in events if e["event"] == "update-available"]
            assert len(offered) == 1 and offered[0]["target"] == "main" and offered[0]["payload"] == view, events

            reply, _ = device.call("install_update", timeout=20)
            assert reply["ok"] and reply["result"] is None, reply
            deadline = time.monotonic() + EXIT_LIMIT_S
            while not os.path.exists(marker):
                assert time.monotonic() < deadline, "the installer did not run"
                time.sleep(0.05)
            with open(marker) as f:
                started_as, args = f.read().split()
            expected = os.path.join(run_dir, "app.marlicot.desktop", "Quillfern-update", "quillfern-0.15.0.sh")
            assert started_as == expected, started_as
            assert args == "0", args
            assert (os.stat(expected).st_mode & 0o7777) == 0o700

            # The device ends by itself with code 0.
            while True:
                line = device.line(timeout=EXIT_LIMIT_S)
                if line == {"exit": 0}:
                    break
                assert "event" in line, line
            rc = device.proc.wait(timeout=EXIT_LIMIT_S)
            device.err_reader.join(timeout=5)
            err = device.err.decode(errors="replace")
            assert rc == 0, "device exit code %d, stderr:\n%s" % (rc, err)
            assert "update 0.15.0 downloaded to " + expected in err, err
            device = None
            stop_relay(relay, relay_err)
            relay = None
        finally:
            kill_leftovers([device], relay)
    print("update e2e: ok")


if __name__ == "__main__":
    main()
