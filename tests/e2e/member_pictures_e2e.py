"""End to end: the large pictures a member can send cost the receiving device
at most about twice their pixels, and a quit asked while such a picture is
being decoded ends the device within a few seconds.

A joins B's group by code; A sends, B is measured (the peak of its process
tree above its idle size, its picture decoders included, against the
picture's decoded size):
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
the decoder's scan limit, and B is asked to quit once its decoder has begun
the work.

The pictures are flat (picture_files.py), so the files are small while
their pixels are many.

Usage: member_pictures_e2e.py PATH_TO_qf_device_harness"""
import contextlib
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from picture_files import animated_webp, progressive_jpeg, tall_png  # noqa: E402
from two_devices import TreePeak, copy, devices_in_group, tree_bytes, wait_for  # noqa: E402

HARNESS = sys.argv[1]
SIDE = 11585  # just under the 512 MiB pixel cap at 4 bytes a pixel
TALL = 100_000_000
PEAK_LIMIT = 2.05  # times the picture's decoded size
QUIT_LIMIT_S = 5.0
ARRIVAL_S = 120
# The decoder's scan limit (kMaxJpegScans in app/image/image.h).
MAX_JPEG_SCANS = 100

def chat_items(device):
    reply, _ = device.call("get_chat", {"groupId": device.group_id})
    assert reply["ok"], reply
    return reply["result"]


def measured(b, what, decoded, send, done):
    """Sends one picture and returns the peak of B's process tree (its
    decoders included) above idle, as a multiple of the decoded size;
    prints it with what B still holds once done."""
    pid = b.proc.pid
    b.events_for(0)  # what B has reported so far, read so its output never fills
    with TreePeak(pid) as tree:
        start = time.monotonic()
        send()
        wait_for(done, ARRIVAL_S, what, pause=0.2)
        took = time.monotonic() - start
    peak = tree.peak() / decoded
    after = (tree_bytes(pid) - tree.idle) / (1 << 20)
    print("%s: peak %.2fx its pixels above idle, %.0f MiB held after, %.1f s" % (what, peak, after, took))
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
        idle = tree_bytes(pid)
        sent = threading.Event()

        def send_slow():
            reply, _ = a.call("send_chat_paths", {"groupId": a.group_id, "paths": [path], "caption": ""}, timeout=120)
            assert reply["ok"], reply
            sent.set()
        sender = threading.Thread(target=send_slow)
        sender.start()
        try:
            wait_for(lambda: tree_bytes(pid) - idle > side_bytes // 2, ARRIVAL_S, "B decoding the JPEG")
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
