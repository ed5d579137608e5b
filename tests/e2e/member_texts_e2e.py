"""End to end: what a member's texts can make a device hold. B joins A's
group by its code and sends A, sealed as any member seals them but never
checked on B first, 20 chat texts of 32 MiB and then 20 agent texts of
32 MiB (A's agent access and the group's agents switch on); each series is
refused text by text with the text B is told ("сообщение больше 1 МБ",
"текст больше 8 МБ"). After each series, A's whole process tree holds at
most 64 MiB above what it held before the series, A answers get_state
within a second, and a short chat message B then posts is in A's chat
within a second.

Then texts just within the limits, enough to fill each store past its
budget: they are taken, and the chat keeps its budget. What A holds then
(the stores' 48 MiB, and the freed copies of the texts its allocator
keeps) is printed, not judged.

Usage: member_texts_e2e.py PATH_TO_qf_device_harness"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from two_devices import devices_in_group, tree_bytes, wait_for  # noqa: E402

HARNESS = sys.argv[1]
MIB = 1 << 20
SERIES = 20
LARGE = 32 * MIB
HELD_LIMIT = 64 * MIB  # above the figure before each series
ANSWER_LIMIT_S = 1.0
SEND_S = 300
# The limits of one text and the budgets of the stores (app/chat/chat.h,
# app/agents/agents.h).
CHAT_TEXT = 1 * MIB
CHAT_BUDGET = 16 * MIB
AGENT_TEXT = 8 * MIB
AGENT_BUDGET = 32 * MIB


def send_texts(sender, kind, size, count):
    """What each of `count` texts of `size` bytes ended with on the other device."""
    reply, _ = sender.call("send_member_texts", {"groupId": sender.group_id, "kind": kind, "bytes": size,
                                                 "count": count}, timeout=SEND_S)
    assert reply["ok"], reply
    return reply["result"]


def chat_items(device, timeout=5.0):
    reply, _ = device.call("get_chat", {"groupId": device.group_id}, timeout=timeout)
    assert reply["ok"], reply
    return reply["result"]


def answers_soon(a, b, label):
    """A's get_state and the arrival of a short message of B, in seconds."""
    started = time.monotonic()
    reply, _ = a.call("get_state")
    state_s = time.monotonic() - started
    assert reply["ok"], reply
    text = "коротко после %s" % label
    started = time.monotonic()
    reply, _ = b.call("send_chat_text", {"groupId": b.group_id, "text": text})
    assert reply["ok"], reply
    wait_for(lambda: any(item["text"] == text for item in chat_items(a)), 30, "the short message on A", pause=0.01)
    stored_s = time.monotonic() - started
    return state_s, stored_s


def main():
    started = time.monotonic()
    figures = []
    with devices_in_group(HARNESS, 2) as (devices, _displays, _root):
        a, b = devices
        for cmd, args in (("set_agent_access", {"enabled": True}),
                          ("set_group_agents", {"groupId": a.group_id, "enabled": True})):
            reply, _ = a.call(cmd, args)
            assert reply["ok"], reply
        pid = a.proc.pid
        # One exchange first, so that the connection's own buffers are in
        # the figure before the first series.
        answers_soon(a, b, "the start")
        a.events_for(0)

        for kind, refusal in (("chat", "сообщение больше 1 МБ"), ("agent", "текст больше 8 МБ")):
            before = tree_bytes(pid)
            outcomes = send_texts(b, kind, LARGE, SERIES)
            a.events_for(0)  # what A reported meanwhile, read so its output never fills
            held = tree_bytes(pid) - before
            print("%d %s texts of 32 MiB: B is told %s; A holds %+.1f MiB" % (SERIES, kind, sorted(set(outcomes)),
                                                                               held / MIB), flush=True)
            state_s, stored_s = answers_soon(a, b, kind)
            figures.append((kind, held, state_s, stored_s))
            print("  then get_state takes %.3f s, a short message is stored in %.3f s" % (state_s, stored_s))
            assert outcomes == [refusal] * SERIES, outcomes[:3]

        # Texts just within the limits, past each budget: the oldest go.
        before = tree_bytes(pid)
        items_before = len(chat_items(a))
        outcomes = send_texts(b, "chat", CHAT_TEXT, CHAT_BUDGET // CHAT_TEXT + 4)
        assert outcomes == ["ok"] * len(outcomes), outcomes[:3]
        outcomes = send_texts(b, "agent", AGENT_TEXT, AGENT_BUDGET // AGENT_TEXT + 2)
        assert outcomes == ["ok"] * len(outcomes), outcomes[:3]
        a.events_for(0)
        full = tree_bytes(pid) - before
        items = chat_items(a, timeout=60)
        kept = sum(len(item["text"].encode()) for item in items)
        assert kept <= CHAT_BUDGET, kept
        assert len(items) < items_before + CHAT_BUDGET // CHAT_TEXT + 4, "the oldest were evicted"
        print("texts within the limits, past the budgets: A's chat keeps %.1f MiB of texts in %d items; A holds "
              "%+.1f MiB" % (kept / MIB, len(items), full / MIB))

    for kind, held, state_s, stored_s in figures:
        assert held <= HELD_LIMIT, "%s series: A holds %.1f MiB more" % (kind, held / MIB)
        assert state_s <= ANSWER_LIMIT_S, "%s series: get_state took %.3f s" % (kind, state_s)
        assert stored_s <= ANSWER_LIMIT_S, "%s series: a short message took %.3f s" % (kind, stored_s)
    print("member texts end to end: ok (%.0f s)" % (time.monotonic() - started))


if __name__ == "__main__":
    main()
