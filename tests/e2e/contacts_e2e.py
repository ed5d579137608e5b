"""Contacts across processes: two devices and the test relay, each its own
process. A creates @marta and B creates @oskar; A asks oskar, B sees the request
and accepts it; both then hold the same contact chat ("ct-" id, key) and show
the same safety code.

Usage: contacts_e2e.py PATH_TO_qf_device_harness PATH_TO_qf_test_relay"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nick_e2e  # noqa: E402

WAIT_S = 30


def eventually(what, probe):
    deadline = time.monotonic() + WAIT_S
    while True:
        got = probe()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


def config(data_dir):
    with open(os.path.join(data_dir, "config.json"), encoding="utf-8") as f:
        return json.load(f)


def contact_group(data_dir):
    groups = [g for g in config(data_dir).get("groups", []) if g.get("contact")]
    return groups[0] if groups else None


def contact_steps(a, a_dir, b, b_dir):
    for device, nick in ((a, "marta"), (b, "oskar")):
        reply = nick_e2e.call(device, "nick_create", {"nick": nick})
        assert reply["ok"], reply
    a_id = config(a_dir)["device_id"]
    b_id = config(b_dir)["device_id"]

    reply = nick_e2e.call(a, "contact_request", {"nick": "oskar", "devices": [a_id], "text": "привет"})
    assert reply["ok"], reply
    request = eventually("oskar's incoming request", lambda: config(b_dir).get("contact_requests"))[0]
    assert request["dir"] == "in" and request["their_nick"] == "marta" and request["text"] == "привет", request

    reply = nick_e2e.call(b, "contact_answer", {"requestId": request["id"], "accept": True, "devices": [b_id]})
    assert reply["ok"] and reply["result"].startswith("ct-"), reply
    group_id = reply["result"]
    ga = eventually("marta's contact chat", lambda: contact_group(a_dir))
    gb = contact_group(b_dir)
    assert ga["id"] == gb["id"] == group_id, (ga, gb)
    assert ga["key"] == gb["key"], "the same key on both sides"
    assert [m["id"] for m in ga["members"]] == [b_id] and [m["id"] for m in gb["members"]] == [a_id]
    assert ga["name"] == "@oskar" and gb["name"] == "@marta"
    codes = [nick_e2e.call(d, "contact_safety_code", {"groupId": group_id}) for d in (a, b)]
    assert codes[0]["ok"] and codes[0] == codes[1], codes
    # The account syncs the contact's set-up started have ended before the
    # devices quit (a quit in the middle of one is a separate, known fault:
    # its shutdown overruns the grace period).
    for device in (a, b):
        eventually("the account synced again",
                   lambda device=device: nick_e2e.call(device, "get_state", {})["result"]["account"]["synced"])


def main():
    nick_e2e.with_two_devices(contact_steps)
    print("contacts e2e: ok")


if __name__ == "__main__":
    main()
