"""Process-level checks of the device harness: start, commands, events,
two devices side by side, clean stop (exit code 0 and no thread left).

Usage: harness_check.py PATH_TO_qf_device_harness [--slow]
(--slow: a sanitizer build, whose start may take longer)."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness_client import Device as HarnessDevice  # noqa: E402

HARNESS = sys.argv[1]
SLOW = "--slow" in sys.argv[2:]
START_LIMIT_S = 3.0 if SLOW else 1.0


def Device(home):
    return HarnessDevice(HARNESS, home)


def main():
    with tempfile.TemporaryDirectory() as root:
        a = Device(os.path.join(root, "a"))
        assert a.start_s < START_LIMIT_S, "start took %.3f s" % a.start_s
        data_dir = os.path.join(root, "a", "app.marlicot.desktop")
        assert a.ready["data_dir"] == data_dir, a.ready
        assert os.path.isfile(os.path.join(data_dir, "config.json"))
        # The control channel is published: its port and this start's token.
        control = a.ready["control"]
        assert set(control) == {"port", "token"} and control["port"] > 0, control
        assert len(control["token"]) == 64, control

        reply, _ = a.call("state", id_=7)
        assert reply["id"] == 7 and reply["ok"], reply
        assert reply["result"]["device_id"] == a.ready["device_id"]

        # The relay task's status changes ("state-changed") come at any time:
        # these checks look at the commands' own events.
        def own(events):
            return [e for e in events if e["event"] != "state-changed"]

        reply, events = a.call("pet_event", {"kind": "message", "name": "Аня", "text": "ж" * 95})
        events = own(events)
        assert reply["ok"], reply
        assert len(events) == 1, events
        ev = events[0]
        assert ev["event"] == "pet-event" and ev["target"] == "pet", ev
        assert ev["payload"] == {"kind": "message", "name": "Аня", "text": "ж" * 90}, ev

        reply, events = a.call("notice", {"text": "x" * 300})
        events = own(events)
        assert events == [{"event": "notice", "target": "main", "payload": "x" * 300}], events

        reply, _ = a.call("no_such_command", id_="q")
        assert reply == {"id": "q", "cmd": "no_such_command", "ok": False, "error": "unknown command"}, reply
        a.send("{")
        reply, _ = a.reply()
        assert reply["ok"] is False and reply["error"].startswith("bad command line"), reply

        # Raw-body commands: the bytes as Base64 beside the arguments, the
        # headers by any case (the shell lowercases their names).
        reply, _ = a.call("create_group", {"name": "Files"})
        assert reply["ok"], reply
        group_id = reply["result"]
        data = bytes(range(256)) * 3
        reply, _ = a.call("send_chat_file", body=data, id_="f",
                          headers={"X-Group-Id": group_id, "X-File-Name": "all%20bytes.bin"})
        assert reply["ok"], reply
        reply, _ = a.call("get_chat", {"groupId": group_id})
        files = [r for r in reply["result"] if r["kind"] == "file"]
        assert [(r["file_name"], r["file_size"]) for r in files] == [("all bytes.bin", len(data))], reply
        with open(files[0]["file_path"], "rb") as f:
            assert f.read() == data, "the stored file holds the body's bytes"

        limit = 512 * 1024
        for body, want, why in [
            ("QU!D", 'bad "body_b64": Invalid symbol 33, offset 2.', "a byte outside the alphabet"),
            ("QUJD\n", 'bad "body_b64": Invalid symbol 10, offset 4.', "a trailing newline"),
            ("QUJDRA", 'bad "body_b64": Invalid padding', "padding missing"),
            (b"x" * (limit + 1), "raw body over %d bytes" % limit, "one byte over the limit"),
            (b"x" * (limit + 3), "raw body over %d bytes" % limit, "a whole group over the limit"),
        ]:
            reply, _ = a.call("send_chat_file", body=body, id_=why, headers={"x-group-id": group_id})
            assert reply == {"id": why, "cmd": "send_chat_file", "ok": False, "error": want}, (why, reply)
        # A body right at the limit is taken; the refused ones never reached the chat.
        reply, _ = a.call("send_chat_file", body=b"y" * limit, headers={"x-group-id": group_id})
        assert reply["ok"], reply
        reply, _ = a.call("get_chat", {"groupId": group_id})
        sizes = [r["file_size"] for r in reply["result"] if r["kind"] == "file"]
        assert sizes == [len(data), limit], reply

        # A second device in its own folder, running at the same time.
        b = Device(os.path.join(root, "b"))
        assert b.ready["device_id"] != a.ready["device_id"]
        # Both listen; the second one on a port of the system's choice when
        # the first holds the fixed one.
        assert a.ready["listen_port"] and b.ready["listen_port"], (a.ready, b.ready)
        assert a.ready["listen_port"] != b.ready["listen_port"], (a.ready, b.ready)
        assert a.ready["control"]["port"] != b.ready["control"]["port"], (a.ready, b.ready)
        assert a.ready["control"]["token"] != b.ready["control"]["token"], (a.ready, b.ready)

        # A finds B by its address: a hello exchange over loopback, through
        # the interface's command dispatcher.
        reply, events = a.call("add_peer", {"address": "127.0.0.1:%d" % b.ready["listen_port"]}, id_="p")
        assert reply["ok"], reply
        assert reply["result"]["id"] == b.ready["device_id"], reply
        assert reply["result"]["source"] == "manual" and reply["result"]["last_ok"] is True, reply
        assert any(e["event"] == "state-changed" for e in events), events
        reply, _ = a.call("add_peer", {"address": "not an address"})
        assert reply == {"id": None, "cmd": "add_peer", "ok": False,
                         "error": "неверный адрес — пример: 192.168.1.20"}, reply
        reply, _ = a.call("state")
        assert [p["id"] for p in reply["result"]["peers"]] == [b.ready["device_id"]], reply

        a.finish("quit")
        b.finish("eof")

        # The same folder again: the same device.
        again = Device(os.path.join(root, "a"))
        assert again.ready["device_id"] == a.ready["device_id"]
        again.finish("quit")
    print("device harness: ok (start %.0f ms)" % (a.start_s * 1000))


if __name__ == "__main__":
    main()
