"""One nick on several devices, across processes: five devices and the test
relay, each its own process.

A creates @marta and C creates @oskar; the two become contacts. A opens a
link offer and B types its code: B holds @marta, B's contact chat with
@oskar exists, C's chat lists B, A reports "nick-linked" before
"state-changed", and both A and B list both devices once their passes ran.
D restores @lukas, which the relay knows from the start, from a phrase made
by Debian's python3-mnemonic, takes its only device off (the nick is deleted
on the relay), then restores @marta from A's phrase. A and E share a group
(joined by code through the relay); A offers @marta to E and E accepts. A
takes B off: B's next pass forgets the nick and its contact chat; B then
joins again with the offer's link text.

Usage: nick_devices_e2e.py PATH_TO_qf_device_harness PATH_TO_qf_test_relay"""
import json
import os
import secrets
import sys
import tempfile

from mnemonic import Mnemonic

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "device_harness"))
from harness_client import Device  # noqa: E402
import relay_harness_e2e as relay_e2e  # noqa: E402
from two_devices import wait_for  # noqa: E402

WAIT_S = 30  # bounds failure only

HARNESS, RELAY = sys.argv[1], sys.argv[2]
POW_BITS = "8"
# Short passes, so the link's two passes and a removal show within seconds.
TIMINGS = json.dumps({"presence_period_ms": 50, "link_sync_first_ms": 200, "link_sync_second_ms": 400,
                      "account_sync_period_ms": 300})
# Deadlines bound only failure.
CALL_LIMIT_S = 60


class Node:
    """One device process, with every event it wrote while answering."""

    def __init__(self, root, name, addr, fingerprint):
        home = os.path.join(root, name)
        args = ("--pow-bits", POW_BITS)
        device = Device(HARNESS, home, timings=TIMINGS, extra_args=args)
        self.data_dir = device.ready["data_dir"]
        device.finish("quit")
        relay_e2e.point_at_relay(self.data_dir, addr, fingerprint)
        self.device = Device(HARNESS, home, timings=TIMINGS, extra_args=args)
        self.name = name
        self.events = []
        self.id = self.config()["device_id"]
        wait_for(lambda: self.state()["relay"]["connected"], WAIT_S, "%s's relay connection" % name, 0.1)

    def call(self, cmd, args=None):
        reply, events = self.device.call(cmd, args if args is not None else {}, timeout=CALL_LIMIT_S)
        self.events += events
        return reply

    def ok(self, cmd, args=None):
        reply = self.call(cmd, args)
        assert reply["ok"], (self.name, cmd, reply)
        return reply["result"]

    def state(self):
        return self.ok("get_state")

    def config(self):
        with open(os.path.join(self.data_dir, "config.json"), encoding="utf-8") as f:
            return json.load(f)

    def account(self):
        return self.config().get("account")

    def contact_group(self):
        groups = [g for g in self.config().get("groups", []) if g.get("contact")]
        return groups[0] if groups else None


def device_ids(node):
    account = node.account()
    return [d["id"] for d in account["devices"]] if account else None


def settle(nodes):
    """Waits until every device's account is synced and every device of a
    nick lists the same devices: no pass then has a change to publish, so a
    publication of the next step never crosses an older list."""
    def converged():
        lists = {}
        for node in nodes:
            view = node.state()["account"]
            if view is None:
                continue
            if not view["synced"]:
                return False
            lists.setdefault(view["nick"], set()).add(tuple(sorted(device_ids(node))))
        return all(len(found) == 1 for found in lists.values())
    wait_for(converged, WAIT_S, "the devices of each nick agreeing on its list", 0.1)


def make_contacts(a, c):
    a.ok("nick_create", {"nick": "marta"})
    c.ok("nick_create", {"nick": "oskar"})
    a.ok("contact_request", {"nick": "oskar", "devices": [a.id], "text": "привет"})
    request = wait_for(lambda: c.config().get("contact_requests"), WAIT_S, "oskar's request", 0.1)[0]
    c.ok("contact_answer", {"requestId": request["id"], "accept": True, "devices": [c.id]})
    wait_for(a.contact_group, WAIT_S, "marta's contact chat", 0.1)


def link_by_code(a, b, c):
    offer = a.ok("nick_link_open")
    assert offer["qr"] == "quillfern:link/%s/%s" % (a.id, offer["code"]), offer
    before = len(a.events)
    wrong = "000000" if offer["code"] != "000000" else "111111"
    reply = b.call("nick_link_join", {"text": wrong})
    assert not reply["ok"] and reply["error"] == "Код не найден. Проверьте 6 цифр или покажите QR-код заново.", reply
    # A wrong code sent straight to A: B cannot open the reply.
    reply = b.call("nick_link_join", {"text": "quillfern:link/%s/%s" % (a.id, wrong)})
    assert not reply["ok"] and reply["error"] == "Неверный код. Покажите QR-код заново и попробуйте ещё раз.", reply
    b.ok("nick_link_join", {"text": " %s-%s " % (offer["code"][:3], offer["code"][3:])})
    assert b.account()["nick"] == "marta"
    # B's chat with oskar, and C's chat now lists B.
    wait_for(b.contact_group, WAIT_S, "B's contact chat", 0.1)
    wait_for(lambda: b.id in [m["id"] for m in c.contact_group()["members"]], WAIT_S, "B in oskar's chat", 0.1)
    # The link's own "state-changed" and one per pass of the two it started.
    def after_link():
        a.call("get_state")
        names = [e["event"] for e in a.events[before:] if e["event"] in ("nick-linked", "state-changed")]
        return "nick-linked" in names and names[names.index("nick-linked"):].count("state-changed") >= 3
    wait_for(after_link, WAIT_S, "A's link events and passes", 0.1)
    names = [e["event"] for e in a.events[before:] if e["event"] == "nick-linked"]
    assert names == ["nick-linked"], names
    for node in (a, b):
        wait_for(lambda node=node: sorted(device_ids(node)) == sorted([a.id, b.id]),
                 WAIT_S, "%s lists both" % node.name, 0.1)


def restore(d, a):
    # A phrase made by another implementation, for a seed only the relay
    # and this test know.
    lukas_phrase = Mnemonic("english").to_mnemonic(LUKAS_SEED)
    reply = d.call("nick_restore", {"nick": "lukas", "phrase": " ".join(lukas_phrase.split()[:11])})
    assert not reply["ok"] and reply["error"] == "Фраза не подходит: нужно 12 слов, проверьте, нет ли опечатки."
    d.ok("nick_restore", {"nick": "@Lukas", "phrase": lukas_phrase.upper()})
    assert d.account()["nick"] == "lukas" and device_ids(d) == [d.id]
    assert d.ok("nick_phrase") == lukas_phrase
    # The only device off: the nick is deleted on the relay.
    d.ok("nick_remove_device", {"deviceId": d.id})
    assert d.account() is None
    assert d.ok("nick_lookup", {"nick": "lukas"})["found"] is False

    phrase = a.ok("nick_phrase")
    d.ok("nick_restore", {"nick": "marta", "phrase": phrase})
    assert d.account()["nick"] == "marta" and device_ids(d)[-1] == d.id


def share(a, e):
    group = a.ok("create_group", {"name": "Свои"})
    code = a.ok("invite_to_group", {"groupId": group})["code"]
    # The invitation's room opens with a frame A posts without an answer; a
    # question A asks the relay afterwards leaves on the same connection
    # behind it, so its answer shows the room is open.
    assert a.ok("nick_lookup", {"nick": "nobody"})["found"] is False
    assert e.ok("join_group", {"code": code}) == "Свои"
    wait_for(lambda: any(m["id"] == e.id for g in a.config()["groups"] if g["id"] == group for m in g["members"]),
             WAIT_S, "E in A's group", 0.1)
    a.ok("nick_share", {"deviceId": e.id})
    pending = wait_for(lambda: e.state()["pending_share"], WAIT_S, "the offer on E", 0.1)
    a_on_e = [m["name"] for g in e.config()["groups"] if g["id"] == group for m in g["members"] if m["id"] == a.id]
    assert pending == {"from_name": a_on_e[0], "nick": "marta"}, (pending, a_on_e)
    assert a.account()["seed"] not in json.dumps(e.state())
    e.ok("nick_answer_share", {"accept": True})
    assert e.account()["nick"] == "marta"
    assert e.state()["pending_share"] is None


def remove_and_relink(a, b, nodes):
    a.ok("nick_remove_device", {"deviceId": b.id})
    assert b.id not in device_ids(a)
    wait_for(lambda: b.account() is None, WAIT_S, "B forgets the nick", 0.1)
    assert b.contact_group() is None, "the nick's contact chat left with it"
    # The nick's other devices publish the shorter list too; B's link starts
    # once they agree, so its publication never crosses one of theirs.
    settle(nodes)
    offer = a.ok("nick_link_open")
    b.ok("nick_link_join", {"text": offer["qr"]})
    assert b.account()["nick"] == "marta"


LUKAS_SEED = secrets.token_bytes(16)


def main():
    relay_e2e.RELAY = RELAY
    relay = None
    nodes = []
    with tempfile.TemporaryDirectory() as root, tempfile.TemporaryFile() as relay_err:
        try:
            relay, announced = relay_e2e.start_relay(
                relay_err, args=("--pow-bits", POW_BITS, "--register", "lukas:" + LUKAS_SEED.hex()))
            addr = "127.0.0.1:%d" % announced["port"]
            for name in "abcde":
                nodes.append(Node(root, name, addr, announced["fingerprint"]))
            a, b, c, d, e = nodes

            make_contacts(a, c)
            settle(nodes)
            link_by_code(a, b, c)
            settle(nodes)
            restore(d, a)
            settle(nodes)
            share(a, e)
            settle(nodes)
            remove_and_relink(a, b, nodes)
            # No pass is running when a device quits (a quit in the middle of
            # one is a separate, known fault).
            settle(nodes)
            for node in nodes:
                node.device.finish("quit")
            nodes = []
            relay.stdin.close()
            assert relay.wait(timeout=10) == 0
            relay = None
        finally:
            relay_e2e.kill_leftovers([n.device for n in nodes], relay, relay_err)
    print("nick devices e2e: ok")


if __name__ == "__main__":
    main()
