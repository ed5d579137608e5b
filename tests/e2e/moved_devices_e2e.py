"""End to end: two devices that both moved find each other again. Two
device processes in one group over loopback; both quit and start again on
the same data folders but on other peer ports (as after new leases or on
another network: each holds only dead addresses of the other where the
other proved itself). B's user adds A by its new address, as one does when
discovery does not reach it: that probe is a hello in the clear, so each
side now knows the other's new address only from something anyone could
have said. Each greets the other there, each proves itself there, and a
text copied on either display is pasted on the other.

Usage: moved_devices_e2e.py PATH_TO_qf_device_harness"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "device_harness"))
from harness_client import Device  # noqa: E402
from two_devices import copy, devices_in_group, learn_address, member_online, paste, wait_for  # noqa: E402

HARNESS = sys.argv[1]
FOUND_S = 30  # bounds the failure: with 50 ms presence rounds it takes well under a second


def unused_ports(count):
    """Ports on loopback that nothing listens on now, none of them alike."""
    sockets = []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        sockets.append(s)
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


def main():
    with devices_in_group(HARNESS, 2) as (devices, displays, root):
        a, b = devices
        disp_a, disp_b = displays
        before = {a.ready["listen_port"], b.ready["listen_port"]}
        copy(disp_a, b"before the move")
        wait_for(lambda: paste(disp_b) == b"before the move", FOUND_S, "A's text on B before the move")

        for device in (a, b):
            device.finish("quit")
        devices.clear()
        ports = [p for p in unused_ports(4) if p not in before][:2]
        for home, display, port in zip(("a", "b"), displays, ports):
            devices.append(Device(HARNESS, os.path.join(root, home), env=dict(os.environ, DISPLAY=display),
                                  extra_args=("--peer-port", str(port))))
        a, b = devices
        assert [a.ready["listen_port"], b.ready["listen_port"]] == ports, (a.ready, b.ready)

        began = time.monotonic()
        learn_address(b, a)
        # A copy made before the two have found each other goes to the
        # other's dead address and is not kept: wait until each shows the
        # other online (from the other's own sealed greeting) before copying.
        a_id, b_id = a.ready["device_id"], b.ready["device_id"]
        wait_for(lambda: member_online(a, b_id) and member_online(b, a_id), FOUND_S, "each online on the other",
                 pause=0.05)
        found_s = time.monotonic() - began
        copy(disp_a, b"A after the move")
        wait_for(lambda: paste(disp_b) == b"A after the move", FOUND_S, "A's text on B after the move")
        copy(disp_b, b"B after the move")
        wait_for(lambda: paste(disp_a) == b"B after the move", FOUND_S, "B's text on A after the move")
    print("moved devices: ok (both on new ports; each online on the other %.2f s after B's user added A's "
          "address; A's text on B and B's text on A)" % found_s)


if __name__ == "__main__":
    main()
