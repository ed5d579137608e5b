"""End to end: one member's slow pictures do not hold up another's. Three
devices in one group, joined by codes: A sends six large progressive JPEGs
(11585 x 11585, just under the pixel cap, with many scans, each slow to
decode) into the chat; two seconds later B sends a 16 x 16 PNG. The
receiving device R stores B's picture within ten seconds, while A's are
still being worked. Then every large picture arrives too. Each device
makes its connections from a loopback address of its own: pictures take
their turns by it.

Usage: picture_turns_e2e.py PATH_TO_qf_device_harness"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from picture_files import progressive_jpeg, small_png  # noqa: E402
from two_devices import devices_in_group, tree_bytes, wait_for  # noqa: E402

HARNESS = sys.argv[1]
LARGE_SIDE = 11585  # 11585^2 RGBA pixels are just under the 512 MiB pixel cap
LARGE_COUNT = 6
LARGE_SCANS = 40  # many for a real photo, yet within what the decoder takes
SMALL_DELAY_S = 2
SMALL_ANSWER_S = 10  # bounds a failure only
LARGE_ARRIVAL_S = 300
WORKING_BYTES = 256 << 20  # R's growth once it decodes a large picture


def stored(device, group_id, prefix):
    reply, _ = device.call("get_chat", {"groupId": group_id}, timeout=30)
    assert reply["ok"], reply
    return [i for i in reply["result"] if i["file_path"] and (i["file_name"] or "").startswith(prefix)]


def main():
    large = progressive_jpeg(LARGE_SIDE, LARGE_SCANS)
    with devices_in_group(HARNESS, 3, own_addresses=True) as (devices, _displays, root):
        r, a, b = devices
        group_id = r.group_id
        paths = []
        for i in range(LARGE_COUNT):
            path = os.path.join(root, "large-%d.jpg" % i)
            with open(path, "wb") as f:
                f.write(large)
            paths.append(path)
        small = os.path.join(root, "small.png")
        with open(small, "wb") as f:
            f.write(small_png(16, 16))

        idle = tree_bytes(r.proc.pid)
        began = time.monotonic()
        # All at once: A makes its own preview of each before it sends it,
        # so one after another they would reach R one by one.
        for i, path in enumerate(paths):
            a.send({"cmd": "send_chat_paths", "id": i, "args": {"groupId": group_id, "paths": [path], "caption": ""}})
        for _ in paths:
            reply, _ = a.reply(timeout=300)
            assert reply["ok"], reply
        accepted = time.monotonic()

        # B sends two seconds after A's pictures are on their way, once R is
        # seen decoding one of them (its process tree has grown by far more
        # than a small picture's).
        def working():
            return time.monotonic() - accepted >= SMALL_DELAY_S and \
                tree_bytes(r.proc.pid) - idle >= WORKING_BYTES
        wait_for(working, 120, "R working A's pictures", pause=0.05)
        sent = time.monotonic()
        reply, _ = b.call("send_chat_paths", {"groupId": group_id, "paths": [small], "caption": ""}, timeout=60)
        assert reply["ok"], reply
        wait_for(lambda: stored(r, group_id, "small"), SMALL_ANSWER_S, "B's small picture on R", pause=0.05)
        answered = time.monotonic() - sent
        waiting = LARGE_COUNT - len(stored(r, group_id, "large"))
        print("A's pictures sent in %.1f s; B's small picture stored %.1f s after it was sent, "
              "with %d of A's %d not yet stored" % (accepted - began, answered, waiting, LARGE_COUNT))

        wait_for(lambda: len(stored(r, group_id, "large")) == LARGE_COUNT, LARGE_ARRIVAL_S,
                 "A's large pictures on R", pause=0.5)
        print("all of A's pictures stored on R %.1f s after they were sent" % (time.monotonic() - began))
        # B gets them too: a quit waits for a picture being worked.
        wait_for(lambda: len(stored(b, group_id, "large")) == LARGE_COUNT, LARGE_ARRIVAL_S,
                 "A's large pictures on B", pause=0.5)
    print("picture turns end to end: ok")


if __name__ == "__main__":
    main()
