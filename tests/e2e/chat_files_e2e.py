"""End to end: a file sent into the chat by path on one device is copied
to the clipboard on the other, and another X client on that device's
display reads it there as a file list naming a private copy of the file.

Usage: chat_files_e2e.py PATH_TO_qf_device_harness"""
import os
import stat
import sys
import time
import urllib.parse
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from two_devices import paste, two_devices, wait_for  # noqa: E402

HARNESS = sys.argv[1]
ARRIVAL_S = 20


def main():
    with two_devices(HARNESS) as (a, b, _disp_a, disp_b, root):
        group_id = a.group_id
        content = ("notes %s\n" % uuid.uuid4()).encode()
        source = os.path.join(root, "notes a<b>.txt")
        with open(source, "wb") as f:
            f.write(content)
        reply, _ = a.call("send_chat_paths", {"groupId": group_id, "paths": [source], "caption": " look "})
        assert reply["ok"] and reply["result"] is None, reply

        def arrived():
            reply, _ = b.call("get_chat", {"groupId": group_id})
            assert reply["ok"], reply
            items = [i for i in reply["result"] if i["file_path"]]
            return items[0] if items else None
        item = wait_for(arrived, ARRIVAL_S, "the file on B", pause=0.2)
        assert item["kind"] == "file" and item["text"] == "look", item

        reply, _ = b.call("copy_chat_item", {"groupId": group_id, "id": item["id"]})
        assert reply["ok"] and reply["result"] == "", reply

        listed = wait_for(lambda: paste(disp_b, "text/uri-list"), ARRIVAL_S, "the file list on B's display")
        uris = [u for u in listed.decode().splitlines() if u and not u.startswith("#")]
        assert len(uris) == 1 and uris[0].startswith("file://"), listed
        copy_path = urllib.parse.unquote(uris[0][len("file://"):])
        assert os.path.basename(copy_path) == "notes a_b_.txt", copy_path
        assert os.path.dirname(os.path.dirname(copy_path)).endswith("/Quillfern-copy"), copy_path
        with open(copy_path, "rb") as f:
            assert f.read() == content
        assert stat.S_IMODE(os.lstat(copy_path).st_mode) == 0o600, oct(os.lstat(copy_path).st_mode)
        assert stat.S_IMODE(os.lstat(os.path.dirname(copy_path)).st_mode) == 0o700
    print("chat files end to end: ok")


if __name__ == "__main__":
    main()
