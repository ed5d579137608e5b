"""End to end: a copy of a member's envelope, sent again by a stranger,
proves nothing, whatever the stranger rewrote in it. Three device processes
in one group over loopback. C quits, and the test listens at C's address in
its place: what A sends there is a member's traffic captured on the network
(the peer port is plain TCP), which B never saw (envelopes name no
recipient, so B, a member of the same group, opens them as A's).
- A text of 6 MiB copied on A reaches the place as one sealed envelope. From
  127.0.0.2 a stranger then sends its first MiB on 70 connections, more than
  B serves at once, and nothing more, renewing each one as B ends it. B
  opens one copy (it has not seen that envelope) and refuses every other one
  while that one is under way, and every copy after it ended, so a text
  copied on A reaches B within 10 s at every check, one about every 10 s for
  as long as the replay goes on.
- 70 of A's greetings to C, each with its inner head's payload size
  rewritten to 64 MiB by flipping bits of its ciphertext (the cipher is a
  stream cipher, and a frame head's plain bytes are known) and the outer
  head's to match, are sent from 127.0.0.2 up to the end of their inner
  JSON, then nothing, each renewed with the same bytes as B ends it: none
  proves its connection, so a text copied on A reaches B within 10 s at
  every check, one about every 10 s, and a text of 6 MiB copied on A
  arrives among them.

Usage: stranger_replay_e2e.py PATH_TO_qf_device_harness [SECONDS [FORGED_SECONDS]]
(SECONDS of replay, 40 by default; 170 keeps it up past B's read deadline
of 120 s, after which the copy B opened has ended too. FORGED_SECONDS of
forged heads, 100 by default.)"""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stranger_door_e2e import FrameListener, Stranger, connect_from  # noqa: E402
from two_devices import copy, devices_in_group, paste, wait_for  # noqa: E402

HARNESS = sys.argv[1]
REPLAY_S = float(sys.argv[2]) if len(sys.argv) > 2 else 40.0
FORGED_S = float(sys.argv[3]) if len(sys.argv) > 3 else 100.0
FORGED = 70
FORGED_PAYLOAD = 64 << 20
GENUINE_S = 60  # bounds the failure of the 6 MiB text among the forged heads
# Bounds the failure: a device that has just joined (C) is greeted once it
# has greeted, or 30 s after the join when it quit first.
GREETINGS_S = 90
CHECK_EVERY_S = 10.0
ARRIVAL_S = 10
CAPTURE_S = 30
CAPTURED_TEXT = 6 << 20
REPLAYED = 1 << 20


class Capture:
    """Listens at C's address once C has quit: reads every frame A sends
    there, answers each with an ack, and keeps the first whose payload is
    over 6 MiB (the copied text's envelope) and the first FORGED small ones
    (A's greetings, and its catch-ups with C: no inner frame of theirs
    carries a payload)."""

    def __init__(self, port):
        self.envelope = None
        self.small = []
        self.frames = 0
        self._listener = FrameListener(("127.0.0.1", port), self._take)

    def _take(self, message, whole):
        self.frames += 1
        if message.get("type") != "sealed":
            return
        payload_len = struct.unpack(">Q", whole[9:17])[0]
        if self.envelope is None and payload_len > CAPTURED_TEXT:
            self.envelope = whole
        if payload_len < 4096 and len(self.small) < FORGED:
            self.small.append(whole)

    def close(self):
        self._listener.close()


def forged_head(envelope):
    """A copy of `envelope`, a sealed frame whose inner frame carries no
    payload (a greeting), with that inner frame's head announcing
    FORGED_PAYLOAD bytes instead: the ciphertext over the head's size field
    flipped by the size (the old one is 0), the outer head's size, in the
    clear, rewritten to match; cut at the end of the inner JSON."""
    json_len, sealed_len = struct.unpack(">IQ", envelope[5:17])
    inner_at = 17 + json_len + 24  # behind the nonce
    inner_json = sealed_len - 24 - 16 - 17
    out = bytearray(envelope[:inner_at + 17 + inner_json])
    for i, b in enumerate(struct.pack(">Q", FORGED_PAYLOAD)):
        out[inner_at + 9 + i] ^= b
    out[9:17] = struct.pack(">Q", 24 + 16 + 17 + inner_json + FORGED_PAYLOAD)
    return bytes(out)


def copies_keep_arriving(disp_a, b, disp_b, stranger, seconds, what):
    """A text copied on A reaches B within ARRIVAL_S, one every
    CHECK_EVERY_S for `seconds` while `stranger` goes on; how long each took
    and how long it went on."""
    took = []
    began = time.monotonic()
    n = 0
    while True:
        note = "a member's copy %d past the %s" % (n, what)
        asked = time.monotonic()
        copy(disp_a, note.encode())
        wait_for(lambda: paste(disp_b) == note.encode(), ARRIVAL_S,
                 "copy %d on B at %.0f s of the %s (%d sent)" % (n, asked - began, what, stranger.renewed))
        took.append(time.monotonic() - asked)
        b.events_for(0)  # what B told meanwhile, read so its output never fills
        n += 1
        if time.monotonic() - began >= seconds:
            break
        # The next check a while on: the attack's length, not a wait for it.
        time.sleep(max(0.0, began + n * CHECK_EVERY_S - time.monotonic()))
    return took, time.monotonic() - began


def figures(took):
    return ", ".join("%.2f" % t for t in took)


def main():
    with devices_in_group(HARNESS, 3) as (devices, displays, root):
        a, b, c = devices
        disp_a, disp_b = displays[0], displays[1]
        port = b.ready["listen_port"]

        # C goes, and its address is the test's: A keeps sending there.
        c_port = c.ready["listen_port"]
        c.finish("quit")
        devices.remove(c)
        capture = Capture(c_port)
        try:
            text = os.urandom(CAPTURED_TEXT // 2).hex()
            copy(disp_a, text.encode())
            wait_for(lambda: capture.envelope is not None, CAPTURE_S, "A's envelope of the text at C's address")
            wait_for(lambda: paste(disp_b) == text.encode(), CAPTURE_S, "the text on B")
            wait_for(lambda: len(capture.small) >= FORGED, GREETINGS_S, "%d of A's greetings at C's address" % FORGED)
        finally:
            capture.close()
        copied = capture.envelope[:REPLAYED]

        def open_copy(_):
            s = connect_from("127.0.0.2", port)
            s.sendall(copied)
            return s

        with Stranger(open_copy) as stranger:
            wait_for(lambda: stranger.renewed >= 70 - 64, 30, "B's cap reached by the copies")
            took, replayed_s = copies_keep_arriving(disp_a, b, disp_b, stranger, REPLAY_S, "copied envelopes")
        copies = stranger.renewed

        heads = [forged_head(e) for e in capture.small]

        def open_head(i):
            s = connect_from("127.0.0.2", port)
            s.sendall(heads[i % len(heads)])
            return s

        with Stranger(open_head) as stranger:
            wait_for(lambda: stranger.renewed >= 70 - 64, 30, "B's cap reached by the forged heads")
            genuine = os.urandom(CAPTURED_TEXT // 2).hex()
            asked = time.monotonic()
            copy(disp_a, genuine.encode())
            wait_for(lambda: paste(disp_b) == genuine.encode(), GENUINE_S,
                     "A's 6 MiB text on B among the forged heads (%d sent)" % stranger.renewed)
            genuine_s = time.monotonic() - asked
            forged_took, forged_s = copies_keep_arriving(disp_a, b, disp_b, stranger, FORGED_S, "forged heads")
    print("stranger replay: ok (%d copies of A's %d MiB envelope's first MiB over %.0f s; B's copies in %s s; "
          "%d forged heads over %.0f s; A's 6 MiB text on B among them in %.2f s; B's copies in %s s)" % (
              copies, len(capture.envelope) >> 20, replayed_s, figures(took), stranger.renewed, forged_s, genuine_s,
              figures(forged_took)))


if __name__ == "__main__":
    main()
