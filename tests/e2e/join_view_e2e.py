"""End to end: the inviter's view of a device that has just joined by its
code. Device A creates a group; five others join it one after another,
each by a code of its own over loopback. From the moment a join is asked for
until A has had a request accepted by the new member, A's state snapshot
(what its window shows) is read again and again: the new member must never
carry the refusal of a device that does not hold the group yet.

Usage: join_view_e2e.py PATH_TO_qf_device_harness"""
import os
import select
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from two_devices import Device, learn_address, quitting  # noqa: E402

HARNESS = sys.argv[1]
NOT_MEMBER = "это устройство не состоит в этой группе"
GROUP = "Проверка"
# Deadlines bound only failure.
JOIN_LIMIT_S = 60


def member_view(device, group_id, member_id):
    """The member's entry in the device's state snapshot, or None."""
    reply, _ = device.call("get_state")
    assert reply["ok"], reply
    for group in reply["result"]["groups"]:
        if group["id"] == group_id:
            for member in group["members"]:
                if member["id"] == member_id:
                    return member
    return None


def last_request_accepted(device, peer_id):
    """Whether the device's last request to `peer_id` was accepted (its peer
    table, as the harness reports it)."""
    reply, _ = device.call("state")
    assert reply["ok"], reply
    return any(p["id"] == peer_id and p["last_ok"] is True for p in reply["result"]["peers"])


def reply_if_there(device):
    """The device's next reply line when one has arrived, else None (events
    before it are passed over)."""
    while b"\n" in device.buf or select.select([device.proc.stdout], [], [], 0)[0]:
        obj = device.line(timeout=5)
        if "event" not in obj:
            return obj
    return None


def join_and_watch(a, joiner, group_id):
    """Lets `joiner` join A's group by a fresh code; answers how often A's
    view of it was read."""
    reply, _ = a.call("invite_to_group", {"groupId": group_id})
    assert reply["ok"], reply
    joiner_id = joiner.ready["device_id"]
    joiner.send({"cmd": "join_group", "args": {"code": reply["result"]["code"]}})
    deadline = time.monotonic() + JOIN_LIMIT_S
    joined = None
    reads = 0
    # Until the joiner has answered and A's own request to it has been
    # accepted: by then any greeting A sent before the joiner stored the
    # group has had its answer.
    while joined is None or not last_request_accepted(a, joiner_id):
        seen = member_view(a, group_id, joiner_id)
        reads += 1
        assert seen is None or seen["last_error"] != NOT_MEMBER, \
            "read %d: A shows the new member refusing: %r" % (reads, seen)
        if joined is None:
            joined = reply_if_there(joiner)
        assert time.monotonic() < deadline, "the join and A's first accepted request to the joiner"
    assert joined == {"id": None, "cmd": "join_group", "ok": True, "result": GROUP}, joined
    seen = member_view(a, group_id, joiner_id)
    assert seen is not None and seen["online"] is True and seen["last_error"] is None, seen
    return reads


def main():
    with tempfile.TemporaryDirectory() as root, quitting([]) as devices:
        # One display for all: nothing here is copied. Greetings go out
        # every 50 ms (the harness's period), so a round may start at any
        # moment of a join.
        for name in "abcdef":
            devices.append(Device(HARNESS, os.path.join(root, name)))
        a = devices[0]
        reply, _ = a.call("create_group", {"name": GROUP})
        assert reply["ok"], reply
        group_id = reply["result"]
        for joiner in devices[1:]:
            learn_address(joiner, a)
            reads = join_and_watch(a, joiner, group_id)
            print("join view e2e: A's view of a new member read %d times" % reads)
    print("join view e2e: ok")


if __name__ == "__main__":
    main()
