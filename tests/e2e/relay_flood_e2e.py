"""A relay that turns on a device: it stops reading the device's connection
and queues 100,000 deliveries to it, each from a made-up sender with a
sealed envelope of a made-up group, every one of which the device must
refuse. The device (a device-harness process with the product's periods)
must meanwhile stay within 64 MiB of its idle size, its whole process tree
counted, and answer get_state within 1 s; once the relay cuts the session
it must be back near idle; and a quit in the middle of another such flood
must end the process within 5 s. Each row prints what the run measured.

Usage: relay_flood_e2e.py PATH_TO_qf_device_harness PATH_TO_qf_test_relay"""
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "device_harness"))
from harness_client import Device, read_line  # noqa: E402
from relay_harness_e2e import kill_leftovers, point_at_relay, start_relay  # noqa: E402
from two_devices import wait_for  # noqa: E402

HARNESS = sys.argv[1]
PRODUCT = "{}"
FLOOD = 100_000
MIB = 1 << 20
# What the issue allows the flood to cost, and how fast the device must
# still answer and quit.
GROWTH_LIMIT = 64 * MIB
STATE_LIMIT_S = 1.0
QUIT_LIMIT_S = 5.0
# Near idle once the session is gone: what freed memory the allocator keeps
# for later is no growth the relay can cause again.
BACK_LIMIT = 16 * MIB
# Deadlines bound only failure.
LINK_LIMIT_S = 30
COMMAND_LIMIT_S = 60
DRAIN_LIMIT_S = 300


def row(name, figure):
    print("relay flood row: %s: %s" % (name, figure), flush=True)


def tree_rss(pid):
    """Resident bytes of the process and all its descendants."""
    total = 0
    todo = [pid]
    while todo:
        p = todo.pop()
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    todo.extend(int(c) for c in f.read().split())
        except (FileNotFoundError, ProcessLookupError):
            continue
    return total


class Relay:
    """The test relay process and its command lines (see its main.cc)."""

    def __init__(self, err_file):
        self.proc, self.announced = start_relay(err_file)
        self.buf = b""

    def command(self, line, may_fail=False):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        answer, self.buf = read_line(self.proc.stdout, self.buf, COMMAND_LIMIT_S)
        answer = json.loads(answer)
        assert answer["ok"] or may_fail, (line, answer)
        return answer

    def unwritten(self, device_id):
        """Deliveries still queued for the device's session; 0 once the
        session has ended (the device's writer gave up on a relay that
        reads nothing, which a slow machine may reach before the end of
        the flood)."""
        answer = self.command("unwritten %s" % device_id, may_fail=True)
        return answer["unwritten"] if answer["ok"] else 0


def timed_state(device):
    """get_state's answer and how long it took."""
    began = time.monotonic()
    reply, _ = device.call("get_state", timeout=60)
    took = time.monotonic() - began
    assert reply["ok"], reply
    return reply["result"], took


def harness_tasks(device):
    reply, _ = device.call("state", timeout=60)
    assert reply["ok"], reply
    return reply["result"]["tasks"]


def connected(device):
    return timed_state(device)[0]["relay"]["connected"]


def main():
    relay = None
    device = None
    with tempfile.TemporaryDirectory() as root, tempfile.TemporaryFile() as relay_err:
        try:
            relay = Relay(relay_err)
            addr = "127.0.0.1:%d" % relay.announced["port"]
            home = os.path.join(root, "device")
            device = Device(HARNESS, home, timings=PRODUCT)
            data_dir = device.ready["data_dir"]
            device.finish("quit")
            device = None
            point_at_relay(data_dir, addr, relay.announced["fingerprint"])

            device = Device(HARNESS, home, timings=PRODUCT)
            device_id = device.ready["device_id"]
            wait_for(lambda: connected(device), LINK_LIMIT_S, "the relay connection")
            idle_tasks = harness_tasks(device)
            idle = 0
            for _ in range(5):
                timed_state(device)
                idle = max(idle, tree_rss(device.proc.pid))
            row("idle process tree", "%.1f MiB, %d tasks" % (idle / MIB, idle_tasks))

            # The flood, watched until the relay has written all of it.
            relay.command("flood %s %d" % (device_id, FLOOD))
            peak = idle
            slowest = 0.0
            most_tasks = idle_tasks
            began = time.monotonic()
            while True:
                peak = max(peak, tree_rss(device.proc.pid))
                _, took = timed_state(device)
                slowest = max(slowest, took)
                most_tasks = max(most_tasks, harness_tasks(device))
                left = relay.unwritten(device_id)
                if left == 0:
                    break
                assert time.monotonic() - began < DRAIN_LIMIT_S, "%d deliveries still unwritten" % left
                time.sleep(0.1)
            drained = time.monotonic() - began
            row("flood of %d deliveries, read through in" % FLOOD, "%.1f s" % drained)
            row("flood, process tree at its peak", "+%.1f MiB over idle" % ((peak - idle) / MIB))
            row("flood, slowest get_state", "%.3f s" % slowest)
            row("flood, most tasks", "%d (%d idle)" % (most_tasks, idle_tasks))
            assert peak - idle <= GROWTH_LIMIT, "the process tree grew by %.1f MiB" % ((peak - idle) / MIB)
            assert slowest <= STATE_LIMIT_S, "get_state took %.3f s" % slowest

            # The relay cuts the session (unless it has ended already): what
            # it left goes with it.
            relay.command("cut %s" % device_id, may_fail=True)
            wait_for(lambda: harness_tasks(device) <= idle_tasks and connected(device), LINK_LIMIT_S,
                     "the device back at its idle tasks and connected again")
            after = tree_rss(device.proc.pid)
            row("after the session was cut", "+%.1f MiB over idle, %d tasks" % ((after - idle) / MIB,
                                                                             harness_tasks(device)))
            assert after - idle <= BACK_LIMIT, "still %.1f MiB over idle" % ((after - idle) / MIB)

            # A quit while the next flood is being read: once the device has
            # read a tenth of it.
            relay.command("flood %s %d" % (device_id, FLOOD))
            wait_for(lambda: relay.unwritten(device_id) < FLOOD * 9 // 10, DRAIN_LIMIT_S,
                     "the device reading the second flood", pause=0.05)
            began = time.monotonic()
            device.send({"cmd": "quit"})
            device.proc.wait(timeout=60)
            quit_took = time.monotonic() - began
            row("quit during a flood", "%.2f s" % quit_took)
            assert device.proc.returncode == 0, "exit code %d, stderr:\n%s" % (
                device.proc.returncode, device.err.decode(errors="replace"))
            assert quit_took <= QUIT_LIMIT_S, "the quit took %.2f s" % quit_took
            device = None

            relay.proc.stdin.close()
            rc = relay.proc.wait(timeout=10)
            relay_err.seek(0)
            assert rc == 0, "test relay exit code %d, stderr:\n%s" % (rc, relay_err.read().decode(errors="replace"))
            relay = None
        finally:
            kill_leftovers([device], relay.proc if relay is not None else None, relay_err)
    print("relay flood e2e: ok")


if __name__ == "__main__":
    main()
