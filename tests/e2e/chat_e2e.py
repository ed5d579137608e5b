"""End to end: a chat message written on one device reaches the other
through two device processes joined into one group over loopback. B
announces the change with the group's id and lists the item in its chat.

Usage: chat_e2e.py PATH_TO_qf_device_harness"""
import os
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from two_devices import two_devices  # noqa: E402

HARNESS = sys.argv[1]
ARRIVAL_S = 20


def is_message_bubble(event, text):
    return (event["event"] == "pet-event" and event["payload"]["kind"] == "message"
            and event["payload"]["text"] == text)


def main():
    with two_devices(HARNESS) as (a, b, _disp_a, _disp_b, _root):
        group_id = a.group_id
        text = "привет из A %s" % uuid.uuid4()
        reply, _ = a.call("send_chat_text", {"groupId": group_id, "text": text})
        assert reply["ok"] and reply["result"] is None, reply

        # B stores the message, announces the change, then shows the pet's
        # bubble for it: once both have come, a second announcement of this
        # one message would have come too. (Joining into empty chats stores
        # nothing, so it announces no chat change.)
        deadline = time.monotonic() + ARRIVAL_S
        events = []
        while not (any(is_message_bubble(e, text) for e in events)
                   and any(e["event"] == "chat-changed" for e in events)):
            assert time.monotonic() < deadline, "no chat-changed and message bubble on B: %s" % events
            events += b.events_for(0.05)
        changed = [e for e in events if e["event"] == "chat-changed"]
        assert changed == [{"event": "chat-changed", "target": None, "payload": group_id}], changed
        bubbles = [e for e in events if e["event"] == "pet-event" and e["payload"]["kind"] == "message"]
        assert len(bubbles) == 1 and is_message_bubble(bubbles[0], text), bubbles

        reply, _ = b.call("get_chat", {"groupId": group_id})
        assert reply["ok"], reply
        items = reply["result"]
        assert [item["text"] for item in items] == [text], items
        item = items[0]
        assert item["device_id"] == a.ready["device_id"], item
        assert item["device_name"] == a.ready["device_name"], item
        assert item["kind"] == "text" and item["file_path"] is None and "react_to" not in item, item

        # A's own chat holds the same item, under the same id.
        reply, _ = a.call("get_chat", {"groupId": group_id})
        assert reply["ok"], reply
        assert [(i["id"], i["text"]) for i in reply["result"]] == [(items[0]["id"], text)], reply
    print("chat end to end: ok")


if __name__ == "__main__":
    main()
