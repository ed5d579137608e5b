"""An independent mDNS stack for the namespace test: announces a service of
our type and checks how our device's announcement looks on the wire. It
stays announced until our device's "done" marker appears in SIGNAL_DIR (our
device has resolved this service), then withdraws, which our device must
see.

Usage: zeroconf_peer.py OWN_ADDR OWN_ID EXPECTED_ID EXPECTED_NAME EXPECTED_PORT SIGNAL_DIR
"""
import os
import socket
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf

TYPE = "_marlicot._tcp.local."


def main():
    own_addr, own_id, want_id, want_name, want_port, signal_dir = sys.argv[1:7]
    zc = Zeroconf(interfaces=[own_addr], ip_version=IPVersion.V4Only)
    info = ServiceInfo(
        TYPE,
        f"{own_id}.{TYPE}",
        addresses=[socket.inet_aton(own_addr)],
        port=47999,
        properties={"id": own_id, "name": "Python peer", "platform": "test", "v": "2"},
        server="python-peer.local.",
    )
    zc.register_service(info)

    names = []

    class Listener:
        def add_service(self, zc_, type_, name):
            names.append(name)

        def update_service(self, zc_, type_, name):
            pass

        def remove_service(self, zc_, type_, name):
            pass

    ServiceBrowser(zc, TYPE, Listener())
    want_full = f"{want_id}.{TYPE}"
    deadline = time.time() + 25
    while want_full not in names and time.time() < deadline:
        time.sleep(0.2)
    if want_full not in names:
        print(f"zeroconf: {want_full} not found; saw {names}", file=sys.stderr)
        return 1
    found = zc.get_service_info(TYPE, want_full, timeout=5000)
    if found is None:
        print("zeroconf: could not resolve our service", file=sys.stderr)
        return 1
    # The raw TXT record: entries must come in this order.
    entries = []
    raw = found.text
    i = 0
    while i < len(raw):
        n = raw[i]
        entries.append(raw[i + 1 : i + 1 + n].decode())
        i += 1 + n
    want_entries = [f"id={want_id}", f"name={want_name}", "platform=linux", "v=2"]
    problems = []
    if entries != want_entries:
        problems.append(f"TXT {entries} != {want_entries}")
    if found.port != int(want_port):
        problems.append(f"port {found.port} != {want_port}")
    if found.server != f"marlicot-{want_id[:8]}.local.":
        problems.append(f"host {found.server}")
    if not found.parsed_addresses():
        problems.append("no address")
    if problems:
        print("zeroconf: " + "; ".join(problems), file=sys.stderr)
        return 1
    # Stay announced until the other side has resolved us.
    done = os.path.join(signal_dir, want_id + ".done")
    deadline = time.time() + 50
    while not os.path.exists(done) and time.time() < deadline:
        time.sleep(0.05)
    if not os.path.exists(done):
        print("zeroconf: our device never resolved this service", file=sys.stderr)
        return 1
    zc.unregister_service(info)
    zc.close()
    print("zeroconf: our announcement checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
