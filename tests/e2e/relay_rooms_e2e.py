"""Two devices that share no network meet through the relay: A and B each
live in a network namespace of their own, joined by a veth pair only to
the relay's namespace R, which forwards nothing. Each device is a
device-harness process with its own data folder, its own X display (in its
namespace) and the product's periods. B joins A's group by its code through
the relay's pairing room; then a text copied with xclip on A's display is
pasted with xclip on B's display.

Then the rows that print a figure each (deadlines below bound only failure;
the figures are what the run measured):
- the first clip from B to A right after the join;
- the first clip from B to A after B restarted with four dead addresses of A
  in its record (addresses that B's namespace routes to R, which drops
  them without a word, so a connect to them hangs until its deadline);
- the relay frozen with SIGSTOP: how long until both devices show the loss;
- a chat text A sends while the relay is frozen: the reason A records for
  it names the relay link, and the time from the relay's return (SIGCONT)
  to B's chat holding the text, with each device's reconnection;
- B restarted while A sends a chat text that the relay holds for it: every
  chat item crosses the relay once (counted from the relay's record of
  relayed sends, opened with the group key), and no request of the whole
  run (the greetings right after the join included) is refused for want of
  the group.

The relay answers keep-alives and sends none of its own.

The namespaces are made by scripts/test.d/75-relay-netns.sh, which passes
them in the environment: QF_NS_A, QF_NS_B, QF_NS_R, the relay's address as
each device reaches it, QF_RELAY_IP_A and QF_RELAY_IP_B, and the dead
addresses' network in B's namespace, QF_DEAD_NET_B (e.g. 10.99.0).

Usage: relay_rooms_e2e.py PATH_TO_qf_device_harness PATH_TO_qf_test_relay"""
import base64
import collections
import json
import os
import signal
import stat
import struct
import sys
import tempfile
import time
import uuid

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "device_harness"))
from harness_client import Device  # noqa: E402
from relay_harness_e2e import kill_leftovers, point_at_relay, start_relay  # noqa: E402
from two_devices import copy, paste, start_display, wait_for  # noqa: E402

HARNESS = os.path.abspath(sys.argv[1])
NS = {"a": os.environ["QF_NS_A"], "b": os.environ["QF_NS_B"], "r": os.environ["QF_NS_R"]}
RELAY_IP = {"a": os.environ["QF_RELAY_IP_A"], "b": os.environ["QF_RELAY_IP_B"]}
DEAD_NET_B = os.environ["QF_DEAD_NET_B"]
# The product's periods: the rows measure what a user meets.
PRODUCT = "{}"
# Deadlines bound only failure.
LINK_LIMIT_S = 30
JOIN_LIMIT_S = 120
CLIP_LIMIT_S = 60
LOSS_LIMIT_S = 240
BACK_LIMIT_S = 90
NOT_MEMBER = "это устройство не состоит в этой группе"


def in_ns(ns, argv):
    return ["ip", "netns", "exec", ns] + argv


def wrapper(root, ns):
    """An executable that runs the harness inside `ns` (the harness client
    starts the path it is given with its own arguments)."""
    path = os.path.join(root, "harness-" + ns)
    with open(path, "w") as f:
        f.write('#!/bin/sh\nexec ip netns exec %s %s "$@"\n' % (ns, HARNESS))
    os.chmod(path, stat.S_IRWXU)
    return path


def state(device):
    reply, _ = device.call("get_state")
    assert reply["ok"], reply
    return reply["result"]


def relay_connected(device):
    return state(device)["relay"]["connected"]


def send_failures(device):
    """The reasons the device's log gives for chat texts that did not leave
    (an offline member's entry shows no error, so the log is where the
    reason recorded for it can be read)."""
    head, tail = "not delivered now (", "); it will catch up later"
    text = bytes(device.err).decode(errors="replace")
    return [line.split(head, 1)[1].rsplit(tail, 1)[0] for line in text.splitlines() if head in line and tail in line]


def chat_texts(device, group_id):
    reply, _ = device.call("get_chat", {"groupId": group_id})
    assert reply["ok"], reply
    return [item["text"] for item in reply["result"]]


def row(name, figure):
    print("relay row: %s: %s" % (name, figure), flush=True)


# ---- Reading the relay's record: frames opened with the group key ----

def hchacha20(key, nonce16):
    def rotl(v, n):
        return ((v << n) & 0xffffffff) | (v >> (32 - n))

    def quarter(s, a, b, c, d):
        s[a] = (s[a] + s[b]) & 0xffffffff
        s[d] = rotl(s[d] ^ s[a], 16)
        s[c] = (s[c] + s[d]) & 0xffffffff
        s[b] = rotl(s[b] ^ s[c], 12)
        s[a] = (s[a] + s[b]) & 0xffffffff
        s[d] = rotl(s[d] ^ s[a], 8)
        s[c] = (s[c] + s[d]) & 0xffffffff
        s[b] = rotl(s[b] ^ s[c], 7)

    s = list(struct.unpack("<4I", b"expand 32-byte k") + struct.unpack("<8I", key) + struct.unpack("<4I", nonce16))
    for _ in range(10):
        quarter(s, 0, 4, 8, 12)
        quarter(s, 1, 5, 9, 13)
        quarter(s, 2, 6, 10, 14)
        quarter(s, 3, 7, 11, 15)
        quarter(s, 0, 5, 10, 15)
        quarter(s, 1, 6, 11, 12)
        quarter(s, 2, 7, 8, 13)
        quarter(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def xchacha_open(key, aad, sealed):
    """XChaCha20-Poly1305 as the program seals: 24-byte nonce, then the
    ciphertext with its 16-byte tag."""
    nonce, body = sealed[:24], sealed[24:]
    return ChaCha20Poly1305(hchacha20(key, nonce[:16])).decrypt(b"\0" * 4 + nonce[16:], body, aad)


def split_frame(data):
    """(message, payload) of one encoded frame."""
    assert data[:4] == b"MRLC", data[:8]
    json_len, payload_len = struct.unpack(">IQ", data[5:17])
    message = json.loads(data[17:17 + json_len])
    return message, data[17 + json_len:17 + json_len + payload_len]


def opened_sends(record_path, keys):
    """Every relayed send of the record: (from, to, message) with sealed
    envelopes opened under their group's key (`keys`: group id -> key)."""
    out = []
    with open(record_path, encoding="utf-8") as f:
        for line in f:
            send = json.loads(line)
            message, payload = split_frame(base64.b64decode(send["payload"]))
            if message.get("type") == "sealed" and message["group"] in keys:
                aad = ("qf-sealed-msg-1|%s|%s" % (message["group"], message["from"])).encode()
                message, _ = split_frame(xchacha_open(keys[message["group"]], aad, payload))
            out.append((send["from"], send["to"], message))
    return out


def chat_crossings(sends):
    """How often each chat item crossed the relay towards each device, as a
    live item or inside a catch-up answer."""
    seen = collections.Counter()
    for _, to, message in sends:
        if message.get("type") == "chat":
            seen[(to, message["meta"]["id"])] += 1
        elif message.get("type") == "chat_batch":
            for item in message["items"]:
                seen[(to, item["id"])] += 1
    return seen


def refused_for_want_of_group(record_path, keys):
    """The kinds of the requests answered "not a member of this group",
    matched by the answer's reply_to: the greetings and catch-ups of the
    first moments after a join among them, which the other device would
    show as the new member's error."""
    kinds = {}
    refused = []
    with open(record_path, encoding="utf-8") as f:
        lines = [json.loads(line) for line in f]
    for send, (_, _, message) in zip(lines, opened_sends(record_path, keys)):
        kinds[send["id"]] = message.get("type")
        if message.get("type") == "ack" and message.get("error") == NOT_MEMBER:
            refused.append(send.get("reply_to"))
    return [kinds.get(r) for r in refused]


def batches_to(sends, device_id):
    return sum(1 for _, to, m in sends if to == device_id and m.get("type") == "chat_batch")


# ---- The run ----

def timed_clip(source, target, text, ns_source, ns_target):
    """Copies `text` on the source display and answers the seconds until the
    target display holds it."""
    began = time.monotonic()
    copy(source, text, prefix=in_ns(ns_source, []))
    wait_for(lambda: paste(target, prefix=in_ns(ns_target, [])) == text, CLIP_LIMIT_S,
             "the clip on the other display", pause=0.02)
    return time.monotonic() - began


def main():
    relay = None
    displays = []
    setups = []
    devices = []
    with tempfile.TemporaryDirectory() as root, tempfile.TemporaryFile() as relay_err:
        record = os.path.join(root, "relay-record.jsonl")
        try:
            relay, announced = start_relay(relay_err, in_ns(NS["r"], []),
                                           ["--bind", "0.0.0.0", "--ack-interval-ms", "0", "--answer-acks", "on",
                                            "--record", record])
            for name in "ab":
                displays.append(start_display(in_ns(NS[name], [])))
            for name, (_, display) in zip("ab", displays):
                # A first start makes the device's settings; stopped, they
                # are pointed at the relay as this namespace reaches it.
                harness = wrapper(root, NS[name])
                home = os.path.join(root, name)
                env = dict(os.environ, DISPLAY=display)
                device = Device(harness, home, timings=PRODUCT, env=env)
                data_dir = device.ready["data_dir"]
                device.finish("quit")
                point_at_relay(data_dir, "%s:%d" % (RELAY_IP[name], announced["port"]), announced["fingerprint"])
                setups.append((harness, home, env, data_dir))

            def start(index):
                harness, home, env, _ = setups[index]
                device = Device(harness, home, timings=PRODUCT, env=env)
                wait_for(lambda: relay_connected(device), LINK_LIMIT_S, "the relay connection")
                return device

            # A opens its invitation (and the relay room) before B starts,
            # so the room is open well before B asks for it.
            a = start(0)
            devices.append(a)
            reply, _ = a.call("create_group", {"name": "Через сервер"})
            assert reply["ok"], reply
            group_id = reply["result"]
            reply, _ = a.call("invite_to_group", {"groupId": group_id})
            assert reply["ok"], reply
            code = reply["result"]["code"]
            b = start(1)
            devices.append(b)
            reply, _ = b.call("join_group", {"code": code}, timeout=JOIN_LIMIT_S)
            assert reply == {"id": None, "cmd": "join_group", "ok": True, "result": "Через сервер"}, reply
            a_id, b_id = a.ready["device_id"], b.ready["device_id"]
            disp_a, disp_b = displays[0][1], displays[1][1]

            text = "через сервер, без общей сети".encode()
            copy(disp_a, text, prefix=in_ns(NS["a"], []))
            wait_for(lambda: paste(disp_b, prefix=in_ns(NS["b"], [])) == text, CLIP_LIMIT_S,
                     "the text on B's display", pause=0.1)

            # The inviter answered the join through the relay: B's first
            # clip goes there first, past the address A listed.
            took = timed_clip(disp_b, disp_a, b"B -> A, first after the join", NS["b"], NS["a"])
            row("first clip B->A after a relay join", "%.2f s" % took)

            # B restarts with four dead addresses of A in its record, and no
            # route mark survives the restart.
            b.finish("quit")
            devices.remove(b)
            config_path = os.path.join(setups[1][3], "config.json")
            with open(config_path, encoding="utf-8") as f:
                config = json.load(f)
            port = a.ready["listen_port"]
            dead = ["%s.%d:%d" % (DEAD_NET_B, i, port) for i in range(1, 5)]
            for group in config["groups"]:
                for member in group["members"]:
                    if member["id"] == a_id:
                        member["addrs"] = dead
            with open(config_path, "w", encoding="utf-8") as f:
                json.dump(config, f, ensure_ascii=False)
            b = start(1)
            devices.append(b)
            took = timed_clip(disp_b, disp_a, b"B -> A, four dead addresses", NS["b"], NS["a"])
            row("first clip B->A, four dead addresses of A, no route mark", "%.2f s" % took)

            # The relay freezes: neither device hears from it any more.
            relay.send_signal(signal.SIGSTOP)
            frozen = time.monotonic()
            noticed = {}

            def both_noticed():
                for name, device in (("A", a), ("B", b)):
                    if name not in noticed and not relay_connected(device):
                        noticed[name] = time.monotonic() - frozen
                return len(noticed) == 2
            wait_for(both_noticed, LOSS_LIMIT_S, "the loss shown on both devices", pause=0.2)
            row("relay frozen, until A shows the loss", "%.1f s" % noticed["A"])
            row("relay frozen, until B shows the loss", "%.1f s" % noticed["B"])

            # A writes while the relay is gone: its entry for B says why the
            # text did not leave.
            outage_text = "пока сервер молчал %s" % uuid.uuid4()
            failures_before = len(send_failures(a))
            reply, _ = a.call("send_chat_text", {"groupId": group_id, "text": outage_text})
            assert reply["ok"], reply
            wait_for(lambda: len(send_failures(a)) > failures_before, LINK_LIMIT_S, "A's reason for the unsent text")
            reason = send_failures(a)[failures_before]
            row("A's reason for the text not sent during the outage", reason)
            assert "нет связи с сервером" in reason, reason

            relay.send_signal(signal.SIGCONT)
            back = time.monotonic()
            reconnected = {}
            arrived = []

            def back_and_delivered():
                for name, device in (("A", a), ("B", b)):
                    if name not in reconnected and relay_connected(device):
                        reconnected[name] = time.monotonic() - back
                if not arrived and outage_text in chat_texts(b, group_id):
                    arrived.append(time.monotonic() - back)
                return len(reconnected) == 2 and arrived
            wait_for(back_and_delivered, BACK_LIMIT_S, "both devices back on the relay and A's outage text on B",
                     pause=0.05)
            row("relay back, until A is connected again", "%.2f s" % reconnected["A"])
            row("relay back, until B is connected again", "%.2f s" % reconnected["B"])
            row("relay back, until B's chat holds A's text from the outage", "%.2f s" % arrived[0])

            # B is away while A writes: the relay holds the text and hands
            # it over at B's next login, before anything else.
            b.finish("quit")
            devices.remove(b)
            held_text = "пока B не было %s" % uuid.uuid4()
            reply, _ = a.call("send_chat_text", {"groupId": group_id, "text": held_text})
            assert reply["ok"], reply
            with open(os.path.join(setups[0][3], "config.json"), encoding="utf-8") as f:
                keys = {g["id"]: base64.b64decode(g["key"]) for g in json.load(f)["groups"]}
            wait_for(lambda: any(m.get("type") == "chat" for _, to, m in opened_sends(record, keys) if to == b_id),
                     LINK_LIMIT_S, "the held text at the relay")
            batches_before = batches_to(opened_sends(record, keys), b_id)
            b = start(1)
            devices.append(b)
            wait_for(lambda: held_text in chat_texts(b, group_id), CLIP_LIMIT_S, "the held text on B")
            # B's catch-up with A after its return has been answered: every
            # crossing it could cause is in the record by now.
            wait_for(lambda: batches_to(opened_sends(record, keys), b_id) > batches_before, CLIP_LIMIT_S,
                     "A's answer to B's catch-up")

            for device in devices:
                device.finish("quit")
            devices = []
            relay.stdin.close()
            rc = relay.wait(timeout=10)
            relay_err.seek(0)
            assert rc == 0, "test relay exit code %d, stderr:\n%s" % (rc, relay_err.read().decode(errors="replace"))
            relay = None

            sends = opened_sends(record, keys)
            twice = {key: n for key, n in chat_crossings(sends).items() if n > 1}
            row("chat items that crossed the relay twice", len(twice))
            refused = refused_for_want_of_group(record, keys)
            row("requests refused for want of the group", len(refused))
            assert not twice, twice
            assert not refused, "refused requests: %r; every send: %r" % (
                refused, [(f[:4], t[:4], m.get("type")) for f, t, m in sends])
        finally:
            if relay is not None:
                relay.send_signal(signal.SIGCONT)
            kill_leftovers(devices, relay)
            for proc, _ in displays:
                proc.terminate()
                proc.wait(timeout=10)
    print("relay rooms e2e: ok")


if __name__ == "__main__":
    main()
