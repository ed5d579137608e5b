"""End to end: what a stranger says in the clear is a stranger's, whatever
id it names. Two device processes in one group over loopback, with the
program's own deadlines; a stranger on other loopback addresses:
- says hello to B 2,000 times under A's public id, naming in turn two ports
  on 127.0.0.2 that accept and never answer: the window hears of it at most
  once per 20 hellos, and the next text copied on B still reaches A within
  10 s (B tries A first where A proved itself, not where the hellos point);
- asks B to pair 6 times from 127.0.0.2 to 127.0.0.7, each device named
  with 1,048,000 bytes, then 2,000 times more under the first one's id from
  its address: B's window state (get_state) stays within 64 KiB, its asks
  named with at most 64 characters, and the repeated asks tell the window
  at most 110 times;
- once A is away (its program quit, as a laptop sleeps), says hello under
  A's id naming a listener of its own on 127.0.0.2 that answers every
  request with ack ok, while the test listens where A proved itself and
  closes every request unanswered, and B's user copies 3 texts: each of
  them, and B's greetings after, reach the place where A proved itself,
  none reaches the stranger's listener, and B shows A offline.

Usage: stranger_clear_e2e.py PATH_TO_qf_device_harness"""
import json
import os
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stranger_door_e2e import FrameListener, SilentListener  # noqa: E402
from stranger_names_e2e import exchange, say_hello  # noqa: E402
from two_devices import copy, devices_in_group, member_online, paste, wait_for  # noqa: E402

HARNESS = sys.argv[1]
HELLOS = 2000
CHANGES_PER_HELLO = 0.05
ARRIVAL_S = 10
ASKERS = ["127.0.0.%d" % i for i in range(2, 8)]
NAME_BYTES = 1_048_000
REPEATED_ASKS = 2000
REPEATED_CHANGES = 110
STATE_LIMIT = 64 << 10
AWAY_TEXTS = 3
AWAY_TEXT_BYTES = 4000  # a text's envelope is told from a greeting by its size
GREETINGS_AFTER = 20
OFFLINE_S = 60  # bounds the failure; B shows A offline 45 s after A's last greeting


def told(events):
    return sum(1 for e in events if e["event"] == "state-changed")


def window_state(device):
    """get_state's result, its size in bytes, and the events told before
    its reply."""
    device.send({"cmd": "get_state", "id": "s"})
    reply, events = device.reply(timeout=10)
    assert reply["ok"], reply
    return reply["result"], len(json.dumps(reply["result"], ensure_ascii=False).encode()), events


def said_meanwhile(device, requests, expected):
    """Runs `requests` (a function answering the list of answers) on a
    thread of its own while the device's events are read, so that its
    output never fills however much it tells; checks the answers and
    returns the events."""
    answers = []
    failures = []

    def run():
        try:
            answers.extend(requests())
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))
    sender = threading.Thread(target=run)
    sender.start()
    events = []
    while sender.is_alive():
        events += device.events_for(0.1)
    sender.join()
    assert not failures, failures
    assert answers == expected, answers[:5]
    return events


def ask_frame(device_id, name):
    body = json.dumps({"type": "nearby_ask", "device": {"id": device_id, "name": name, "platform": "linux"},
                       "port": 1, "dh": os.urandom(32).hex()}, separators=(",", ":")).encode()
    return b"MRLC" + bytes([2]) + struct.pack(">IQ", len(body), 0) + body


class Counting:
    """What one of the test's listeners was sent: sealed requests, and those
    whose payload is a text's size."""

    def __init__(self, address, answer):
        self.sealed = 0
        self.texts = 0
        self.listener = FrameListener(address, self._take, answer)

    def _take(self, message, whole):
        if message.get("type") == "sealed":
            self.sealed += 1
            self.texts += len(whole) > AWAY_TEXT_BYTES

    def close(self):
        self.listener.close()


def away_member_gets_nothing_sealed(devices, disp_b):
    """A quits; a stranger's hellos under A's id name its own acking
    listener; B's texts and greetings go where A proved itself, never to the
    stranger's listener, and B shows A offline. A line of figures."""
    a, b = devices
    port = b.ready["listen_port"]
    a_id = a.ready["device_id"]
    a_port = a.ready["listen_port"]
    a.finish("quit")
    devices.remove(a)
    proved = Counting(("127.0.0.1", a_port), answer=False)
    stranger = Counting(("127.0.0.2", 0), answer=True)
    try:
        for _ in range(5):
            assert say_hello("127.0.0.2", port, a_id, "Ay", stranger.listener.port) == "hello"
        began = time.monotonic()
        for n in range(AWAY_TEXTS):
            text = ("B's text %d while A is away " % n) + "t" * AWAY_TEXT_BYTES
            copy(disp_b, text.encode())
            wait_for(lambda: proved.texts >= n + 1, ARRIVAL_S, "B's text %d where A proved itself" % n)
        # B's rounds go on: by the time these greetings were tried where A
        # proved itself, any road to the stranger's listener was tried too.
        seen = proved.sealed
        wait_for(lambda: proved.sealed >= seen + GREETINGS_AFTER, ARRIVAL_S, "B's greetings to A after the texts")
        assert stranger.sealed == 0, "%d sealed requests at the stranger's listener" % stranger.sealed
        wait_for(lambda: not member_online(b, a_id), OFFLINE_S, "B showing A offline", pause=0.5)
        offline_s = time.monotonic() - began
        assert stranger.sealed == 0, "%d sealed requests at the stranger's listener" % stranger.sealed
        return ("A away: %d sealed requests where A proved itself (%d texts), %d at the stranger's listener, "
                "A offline on B %.0f s after the first text" % (proved.sealed, proved.texts, stranger.sealed,
                                                                 offline_s))
    finally:
        proved.close()
        stranger.close()


def main():
    with devices_in_group(HARNESS, 2) as (devices, displays, root):
        a, b = devices
        disp_a, disp_b = displays
        port = b.ready["listen_port"]
        a_id = a.ready["device_id"]
        # A greets B from where it listens; B's window has heard all of it.
        window_state(b)

        silent = [SilentListener(), SilentListener()]
        try:
            began = time.monotonic()
            events = said_meanwhile(b, lambda: [say_hello("127.0.0.2", port, a_id, "Ay", silent[i % 2].port)
                                                for i in range(HELLOS)], ["hello"] * HELLOS)
            hellos_s = time.monotonic() - began
            events += window_state(b)[2]
            hello_changes = told(events)
            assert hello_changes <= CHANGES_PER_HELLO * HELLOS, "%d state-changed for %d hellos" % (
                hello_changes, HELLOS)

            text = "B's copy after the hellos under A's id"
            asked = time.monotonic()
            copy(disp_b, text.encode())
            wait_for(lambda: paste(disp_a) == text.encode(), ARRIVAL_S, "B's text on A")
            arrival_s = time.monotonic() - asked
            connect_backs = sum(len(s.accepted) for s in silent)
        finally:
            for s in silent:
                s.close()

        name = "n" * NAME_BYTES
        answers = [exchange(source, port, ask_frame("f1000000-0000-4000-8000-%012d" % i, name))
                   for i, source in enumerate(ASKERS)]
        assert [x.get("ok") for x in answers] == [True] * 5 + [False], answers
        window_state(b)
        events = said_meanwhile(b, lambda: [exchange(ASKERS[0], port, ask_frame("f1000000-0000-4000-8000-%012d" % 0,
                                                                                 name))["ok"]
                                            for _ in range(REPEATED_ASKS)], [True] * REPEATED_ASKS)
        state, state_bytes, more = window_state(b)
        ask_changes = told(events + more)
        assert state_bytes <= STATE_LIMIT, "get_state is %d bytes" % state_bytes
        asks = state["nearby_asks"]
        assert len(asks) == 5 and all(x["name"] == "n" * 64 for x in asks), [x["id"] for x in asks]
        assert ask_changes <= REPEATED_CHANGES, "%d state-changed for %d repeated asks" % (ask_changes, REPEATED_ASKS)

        away = away_member_gets_nothing_sealed(devices, disp_b)
    print("stranger clear: ok (%d hellos under A's id in %.1f s: %d state-changed, B's copy on A in %.2f s, "
          "%d connections to the silent ports; 6 asks, then %d repeated: get_state %d bytes, %d state-changed; %s)" % (
              HELLOS, hellos_s, hello_changes, arrival_s, connect_backs, REPEATED_ASKS, state_bytes, ask_changes,
              away))


if __name__ == "__main__":
    main()
