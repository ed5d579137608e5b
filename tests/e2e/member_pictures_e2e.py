"""End to end: the large pictures a member can send cost the receiving device
at most about twice their pixels, and a quit asked while such a picture is
being decoded ends the device within a few seconds.

A joins B's group by code; A sends, B is measured (its peak resident size
above its idle size, from /proc, against the picture's decoded size):
  - an animated WebP: an 11585 x 11585 canvas whose 64 frames are 1 x 1, as
    a chat picture (the animation decoder's own canvases used to come on
    top of ours);
  - a PNG of 1 x 100,000,000 as an image clip, its bitmap held by the
    clipboard while its history thumbnail is made (the resampler's weights
    for so tall a picture used to outweigh its pixels); as a chat picture it
    is read by rows and costs next to nothing, at twice the time (the
    sender makes its preview too), so the unit tests cover that road;
  - a progressive JPEG of 11585 x 11585 as a chat picture (its coefficient
    buffers used to come on top of the whole picture's pixels);
then a JPEG of the same size with its smallest scan repeated to just under
the decoder's scan limit, and B is asked to quit once it has begun to
decode it.

The pictures are written here byte by byte: flat pictures, so the files
are small while their pixels are many.

Usage: member_pictures_e2e.py PATH_TO_qf_device_harness"""
import contextlib
import json
import os
import struct
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from two_devices import copy, devices_in_group, reset_peak, vm_field, wait_for  # noqa: E402

HARNESS = sys.argv[1]
SIDE = 11585  # just under the 512 MiB pixel cap at 4 bytes a pixel
TALL = 100_000_000
PEAK_LIMIT = 2.05  # times the picture's decoded size
QUIT_LIMIT_S = 5.0
ARRIVAL_S = 120
# The decoder's scan limit (kMaxJpegScans in app/image/image.h).
MAX_JPEG_SCANS = 100

# A 1 x 1 lossless WebP bitstream (one transparent pixel), as libwebp's
# encoder writes it: the "VP8L" chunk of a still picture.
VP8L_1X1 = bytes.fromhex("2f00000010071011118888fe07")


def riff_chunk(kind, data):
    pad = b"\0" if len(data) % 2 else b""
    return kind + struct.pack("<I", len(data)) + data + pad


def le24(v):
    return struct.pack("<I", v)[:3]


def animated_webp(side, frames):
    vp8x = bytes([0x02 | 0x10]) + le24(0) + le24(side - 1) + le24(side - 1)  # animation, alpha
    anim = struct.pack("<IH", 0, 0)
    body = b"WEBP" + riff_chunk(b"VP8X", vp8x) + riff_chunk(b"ANIM", anim)
    for i in range(frames):
        # ANMF: x/2, y/2, width-1, height-1, duration, flags; then the frame.
        anmf = le24(i) + le24(i) + le24(0) + le24(0) + le24(100) + b"\x00"
        body += riff_chunk(b"ANMF", anmf + riff_chunk(b"VP8L", VP8L_1X1))
    return b"RIFF" + struct.pack("<I", len(body)) + body


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def tall_png(height):
    """A grey PNG of 1 x `height`: each row its filter byte and one sample."""
    packer = zlib.compressobj(9)
    piece = b"\x00\x80" * (1 << 20)
    parts = []
    left = height
    while left > 0:
        n = min(left, 1 << 20)
        parts.append(packer.compress(piece[:2 * n]))
        left -= n
    parts.append(packer.flush())
    ihdr = struct.pack(">IIBBBBB", 1, height, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", b"".join(parts)) +
            png_chunk(b"IEND", b""))


class Bits:
    """The entropy-coded data of one scan: bits first to last, a 0xFF byte
    followed by a stuffed zero, the last byte filled with ones."""

    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, count):
        self.acc = (self.acc << count) | value
        self.n += count
        while self.n >= 8:
            self.n -= 8
            byte = (self.acc >> self.n) & 0xFF
            self.out.append(byte)
            if byte == 0xFF:
                self.out.append(0)
        self.acc &= (1 << self.n) - 1

    def done(self):
        if self.n:
            self.put((1 << (8 - self.n)) - 1, 8 - self.n)
        return bytes(self.out)


def segment(marker, data):
    return bytes([0xFF, marker]) + struct.pack(">H", len(data) + 2) + data


def progressive_jpeg(side, scans):
    """A flat grey progressive JPEG of side x side, three components without
    subsampling: a DC scan, then one AC scan per component; the last AC scan
    repeated until there are `scans` scans. Every block is zero, so the DC
    scan is one bit a block and each AC scan a few runs of end-of-band."""
    blocks = (side + 7) // 8
    dqt = segment(0xDB, b"\x00" + b"\x01" * 64)
    sof = segment(0xC2, struct.pack(">BHHB", 8, side, side, 3) + b"".join(bytes([c, 0x11, 0]) for c in (1, 2, 3)))
    # DC table 0: one code, "0", for a difference of category 0.
    dc = b"\x00" + bytes([1] + [0] * 15) + b"\x00"
    # AC table 0: "0" for a run of end-of-band of 2^14 blocks and more (14
    # bits follow), "1" and 4 bits for the shorter runs of 2^n (n bits follow).
    ac = b"\x10" + bytes([1, 0, 0, 0, 14] + [0] * 11) + b"\xE0" + bytes(n << 4 for n in range(14))
    dht = segment(0xC4, dc + ac)
    out = b"\xFF\xD8" + dqt + sof + dht
    dc_bits = Bits()
    for _ in range(blocks * blocks * 3 // 8):
        dc_bits.put(0, 8)
    dc_bits.put(0, blocks * blocks * 3 % 8)
    out += segment(0xDA, b"\x03" + b"".join(bytes([c, 0x00]) for c in (1, 2, 3)) + b"\x00\x00\x00") + dc_bits.done()

    def ac_scan(component):
        bits = Bits()
        left = blocks * blocks
        while left >= (1 << 15) - 1:
            bits.put(0, 1)
            bits.put((1 << 14) - 1, 14)
            left -= (1 << 15) - 1
        if left:
            n = left.bit_length() - 1
            bits.put(0b10000 + n, 5)
            bits.put(left - (1 << n), n)
        return segment(0xDA, bytes([1, component, 0x00, 1, 63, 0])) + bits.done()
    for component in (1, 2, 3):
        out += ac_scan(component)
    last = ac_scan(3)
    out += last * (scans - 4)
    return out + b"\xFF\xD9"


def chat_items(device):
    reply, _ = device.call("get_chat", {"groupId": device.group_id})
    assert reply["ok"], reply
    return reply["result"]


def measured(b, what, decoded, send, done):
    """Sends one picture and returns B's peak above idle, as a multiple of
    the decoded size; prints it with what B still holds once done."""
    pid = b.proc.pid
    b.events_for(0)  # what B has reported so far, read so its output never fills
    idle = vm_field(pid, "VmRSS")
    reset_peak(pid)
    start = time.monotonic()
    send()
    wait_for(done, ARRIVAL_S, what, pause=0.2)
    took = time.monotonic() - start
    peak = (vm_field(pid, "VmHWM") - idle) / decoded
    after = (vm_field(pid, "VmRSS") - idle) / (1 << 20)
    print("%s: peak %.2fx its pixels above idle, %.0f MiB resident after, %.1f s" % (what, peak, after, took))
    return peak


def send_chat_picture(a, b, root, name, data):
    path = os.path.join(root, name)
    with open(path, "wb") as f:
        f.write(data)
    before = len(chat_items(b))

    def send():
        reply, _ = a.call("send_chat_paths", {"groupId": a.group_id, "paths": [path], "caption": ""}, timeout=120)
        assert reply["ok"], reply

    def done():
        items = chat_items(b)
        return len(items) > before and items[-1]["kind"] == "image" and items[-1]["file_name"] == name
    return send, done


def main():
    started = time.monotonic()
    webp = animated_webp(SIDE, 64)
    tall = tall_png(TALL)
    jpeg = progressive_jpeg(SIDE, 4)
    slow_jpeg = progressive_jpeg(SIDE, MAX_JPEG_SCANS - 1)
    side_bytes = SIDE * SIDE * 4
    peaks = {}
    with devices_in_group(HARNESS, 2) as (devices, displays, root):
        a, b = devices
        disp_a = displays[0]
        for what, name, data, decoded in (
                ("animated WebP %dx%d, 64 frames of 1x1, chat picture" % (SIDE, SIDE), "anim.webp", webp,
                 side_bytes),
                ("progressive JPEG %dx%d, chat picture" % (SIDE, SIDE), "big.jpg", jpeg, side_bytes)):
            send, done = send_chat_picture(a, b, root, name, data)
            peaks[what] = measured(b, what, decoded, send, done)

        history = os.path.join(root, "b", "app.marlicot.desktop", "history", "history.json")

        def in_history():
            with contextlib.suppress(OSError, ValueError), open(history) as f:
                return any(e.get("kind") == "image" for e in json.load(f))
            return False
        what = "PNG 1x%d, image clip" % TALL
        peaks[what] = measured(b, what, TALL * 4, lambda: copy(disp_a, tall, target="image/png"), in_history)

        # The quit: asked once B has begun to decode the JPEG (its
        # coefficient buffers have come into its resident size).
        path = os.path.join(root, "slow.jpg")
        with open(path, "wb") as f:
            f.write(slow_jpeg)
        pid = b.proc.pid
        idle = vm_field(pid, "VmRSS")
        sent = threading.Event()

        def send_slow():
            reply, _ = a.call("send_chat_paths", {"groupId": a.group_id, "paths": [path], "caption": ""}, timeout=120)
            assert reply["ok"], reply
            sent.set()
        sender = threading.Thread(target=send_slow)
        sender.start()
        try:
            wait_for(lambda: vm_field(pid, "VmRSS") - idle > side_bytes // 2, ARRIVAL_S, "B decoding the JPEG")
            asked = time.monotonic()
            b.send({"cmd": "quit"})
            rc = b.proc.wait(timeout=60)
            quit_s = time.monotonic() - asked
        finally:
            sender.join(timeout=120)
        devices.remove(b)
        b.err_reader.join(timeout=5)
        assert sent.is_set(), "A did not finish sending"
        print("quit asked while B decodes the %d-scan JPEG: ended in %.1f s" % (MAX_JPEG_SCANS - 1, quit_s))
        assert rc == 0, "exit code %d, stderr:\n%s" % (rc, b.err.decode(errors="replace"))
    for what, peak in peaks.items():
        assert peak <= PEAK_LIMIT, "%s: peak %.2fx its pixels" % (what, peak)
    assert quit_s <= QUIT_LIMIT_S, "the quit took %.1f s" % quit_s
    print("member pictures end to end: ok (%.0f s)" % (time.monotonic() - started))


if __name__ == "__main__":
    main()
