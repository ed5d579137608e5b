"""End to end: one member's slow pictures do not hold up another's. Three
devices in one group, joined by codes: A sends six large progressive JPEGs
(11585 x 11585, just under the pixel cap, with many scans, each slow to
decode) into the chat; two seconds later B sends a 16 x 16 PNG. The
receiving device R stores B's picture within ten seconds, while A's are
still being worked. Then every large picture arrives too.

Usage: picture_turns_e2e.py PATH_TO_qf_device_harness"""
import os
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from two_devices import devices_in_group, vm_field, wait_for  # noqa: E402

HARNESS = sys.argv[1]
LARGE_SIDE = 11585  # 11585^2 RGBA pixels are just under the 512 MiB pixel cap
LARGE_COUNT = 6
LARGE_SCANS = 40  # many for a real photo, yet within what the decoder takes
SMALL_DELAY_S = 2
SMALL_ANSWER_S = 10  # bounds a failure only
LARGE_ARRIVAL_S = 300
WORKING_BYTES = 256 << 20  # R's growth once it decodes a large picture


class BitWriter:
    """Entropy-coded bytes: bits high first, a 0xFF byte followed by a
    stuffed zero, the last byte padded with ones."""

    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.count = 0

    def put(self, value, bits):
        for i in range(bits - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.count += 1
            if self.count == 8:
                self._byte(self.acc)
                self.acc, self.count = 0, 0

    def _byte(self, b):
        self.out.append(b)
        if b == 0xFF:
            self.out.append(0)

    def finish(self):
        if self.count:
            self.put((1 << (8 - self.count)) - 1, 8 - self.count)
        return bytes(self.out)


def segment(marker, body):
    return struct.pack(">BBH", 0xFF, marker, len(body) + 2) + body


def progressive_jpeg(side, scans):
    """A grey YCbCr progressive JPEG of side x side made of `scans` scans,
    each legal: one DC scan of all three components, then AC scans of one
    component and one coefficient each, every one first seen there. The AC
    scans code all their blocks as a few long runs of empty bands, so the
    file stays small (under 1 MB) while every scan still walks each of the
    6.3 million blocks, and the picture's pixels are all decoded."""
    assert 2 <= scans <= 1 + 3 * 63
    blocks_per_side = (side + 7) // 8
    blocks = blocks_per_side * blocks_per_side
    out = bytearray(b"\xff\xd8")
    out += segment(0xDB, b"\x00" + b"\x01" * 64)  # one quantization table of ones
    components = b"".join(bytes([c, 0x11, 0]) for c in (1, 2, 3))
    out += segment(0xC2, struct.pack(">BHHB", 8, side, side, 3) + components)
    # DC: one symbol, category 0 (no change from the block before), code "0".
    dc_table = b"\x00" + bytes([1] + [0] * 15) + b"\x00"
    # AC: only end-of-band runs, EOB0 to EOB14 (runs of 2^r to 2^(r+1) - 1
    # blocks, r more bits), each with a code of four bits.
    ac_table = b"\x10" + bytes([0, 0, 0, 15] + [0] * 12) + bytes(r << 4 for r in range(15))
    out += segment(0xC4, dc_table + ac_table)

    dc = BitWriter()
    dc_bits = 3 * blocks  # one "0" per block of each component
    whole = dc_bits // 8
    out += segment(0xDA, b"\x03" + b"\x01\x00\x02\x00\x03\x00" + b"\x00\x00\x00")
    out += b"\x00" * whole
    dc.put(0, dc_bits - 8 * whole)
    out += dc.finish()

    for i in range(scans - 1):
        component = 1 + i % 3
        coefficient = 1 + i // 3
        out += segment(0xDA, bytes([1, component, 0x00, coefficient, coefficient, 0x00]))
        ac = BitWriter()
        left = blocks
        while left:
            r = min(14, left.bit_length() - 1)
            run = min(left, (1 << (r + 1)) - 1)
            ac.put(r, 4)
            ac.put(run - (1 << r), r)
            left -= run
        out += ac.finish()
    out += b"\xff\xd9"
    return bytes(out)


def small_png(width, height):
    line = b"\x00" + b"\x20\x80\xe0\xff" * width

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(line * height)) + \
        chunk(b"IEND", b"")


def stored(device, group_id, prefix):
    reply, _ = device.call("get_chat", {"groupId": group_id}, timeout=30)
    assert reply["ok"], reply
    return [i for i in reply["result"] if i["file_path"] and (i["file_name"] or "").startswith(prefix)]


def main():
    large = progressive_jpeg(LARGE_SIDE, LARGE_SCANS)
    with devices_in_group(HARNESS, 3) as (devices, _displays, root):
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

        idle = vm_field(r.proc.pid, "VmRSS")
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
        # seen decoding one of them (its memory has grown by far more than a
        # small picture's).
        def working():
            return time.monotonic() - accepted >= SMALL_DELAY_S and \
                vm_field(r.proc.pid, "VmRSS") - idle >= WORKING_BYTES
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
