"""End to end: renaming a device restarts it, and the other device of its
group learns the new name from the renamed device's next greeting. Two
device processes joined into one group over loopback; the restart the
renamed device asks its shell for is carried out here, on the same data
folder, as the program's own restart does.

Usage: rename_e2e.py PATH_TO_qf_device_harness"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from two_devices import two_devices, wait_for  # noqa: E402

HARNESS = sys.argv[1]
NEW_NAME = "Кухня"


def member_seen_by(device, member_id):
    """The member entry for `member_id` in the first group of the device's
    state snapshot."""
    reply, _ = device.call("get_state")
    assert reply["ok"], reply
    for group in reply["result"]["groups"]:
        for member in group["members"]:
            if member["id"] == member_id:
                return member
    return None


def main():
    with two_devices(HARNESS) as (a, b, _display_a, _display_b, _root):
        a_id = a.ready["device_id"]
        old_name = a.ready["device_name"]
        assert member_seen_by(b, a_id)["device_name"] == old_name

        # A blank name is refused and nothing restarts.
        reply, _ = a.call("set_device_name", {"name": " \u00a0 "})
        assert reply["ok"] is False and reply["error"] == "имя не может быть пустым", reply

        a.send({"cmd": "set_device_name", "args": {"name": "  %s  " % NEW_NAME}})
        a.restart_requested()
        a.start_again()
        assert a.ready["device_id"] == a_id, a.ready
        assert a.ready["device_name"] == NEW_NAME, a.ready

        seen = wait_for(lambda: (member_seen_by(b, a_id) or {}).get("device_name") == NEW_NAME and
                        member_seen_by(b, a_id), 20, "B to learn A's new name")
        assert seen["name"] == NEW_NAME and seen["has_alias"] is False, seen
    print("rename e2e: ok")


if __name__ == "__main__":
    main()
