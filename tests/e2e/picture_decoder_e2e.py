"""End to end: a member's pictures are decoded in a process of their own,
at costs the decoding libraries read, in turns per sender. Three devices in
one group, joined by codes; A is the hostile member, C another member, B
receives. Memory is B's whole process tree, its decoders included (each
process's resident pages and B's memfds, sampled).

- Headers that tell a walk of the segments one size and the decoder
  another: an 11585 x 11585 progressive JPEG of 99 scans behind FF D0 00 06
  and a comment holding a made-up 1 x 1 frame, the same behind a TEM marker
  and two stray bytes, and a 2040 x 2040 lossy WebP with a noisy alpha
  plane, as chat pictures: each at most 2.05 times its pixels.
- Text chunks are never inflated: a 1 x 1 PNG with three zTXt chunks of
  400 MB each as a chat picture, one with a zTXt and one with an iCCP
  profile of 400 MB as image clips: each answered within 2 s at most
  64 MiB above idle, while a stranger's hello is answered within 0.5 s.
- Turns: four of the JPEGs at once from A, then C's 16 x 16 PNG 2 s later:
  C's stored within 3 s, the tree at most 1,200 MiB above idle; ten GIFs
  of a 1 x 1 screen and an 11585 x 11585 frame from A, then C's picture:
  within 3 s.
- The decoder: while B decodes a 99-scan JPEG, a process below B does the
  work, under a seccomp filter, an address-space limit and limits on its
  own memory and its output that together stay within it, in "/", with no
  socket, no file of B's data folder and an empty environment. Killed with
  SIGKILL, B stays up, answers A, and stores A's next picture within 5 s.

Each device makes its connections from a loopback address of its own (B
127.0.0.1, A 127.0.0.2, C 127.0.0.3): pictures take their turns by it.

Usage: picture_decoder_e2e.py PATH_TO_qf_device_harness"""
import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import picture_files as pf  # noqa: E402
from stranger_names_e2e import say_hello  # noqa: E402
from two_devices import TreePeak, descendants, devices_in_group, wait_for  # noqa: E402

HARNESS = sys.argv[1]
SIDE = 11585  # just under the 512 MiB pixel cap at 4 bytes a pixel
SCANS = 99  # under the decoder's limit of 100
WEBP_SIDE = 2040
INFLATED = 400_000_000
PEAK_LIMIT = 2.05  # times the picture's pixels
TEXT_ALLOWANCE = 64 << 20
TEXT_ANSWER_S = 2.0
HELLO_ANSWER_S = 0.5
TURN_DELAY_S = 2.0
TURN_ANSWER_S = 3.0
TURNS_ALLOWANCE = 1200 << 20
GIFS = 10
NEXT_PICTURE_S = 5.0
ARRIVAL_S = 180  # bounds a failure only
DECODER = "quillfern-decod"  # the decoder's command name, as the kernel cuts it


def chat_items(device):
    reply, _ = device.call("get_chat", {"groupId": device.group_id}, timeout=30)
    assert reply["ok"], reply
    return reply["result"]


def stored(device, name):
    return [i for i in chat_items(device) if i["file_name"] == name and i["file_path"]]


def write(root, name, data):
    path = os.path.join(root, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def send_picture(sender, path):
    reply, _ = sender.call("send_chat_paths", {"groupId": sender.group_id, "paths": [path], "caption": ""},
                           timeout=ARRIVAL_S)
    assert reply["ok"], reply


def send_all(sender, paths):
    """Sends every path at once: the sender makes its own preview of each
    before it sends it, so one after another they would arrive one by one."""
    for i, path in enumerate(paths):
        sender.send({"cmd": "send_chat_paths", "id": 1000 + i,
                     "args": {"groupId": sender.group_id, "paths": [path], "caption": ""}})
    for _ in paths:
        reply, _ = sender.reply(timeout=ARRIVAL_S)
        assert reply["ok"], reply


def working_decoders(pid):
    """B's decoders that have begun a large picture's work: they hold more
    memory than one started ahead, which waits for its picture."""
    return [p for p in decoders(pid) if _resident(p) > (64 << 20)]


def decoders(pid):
    out = []
    for p in descendants(pid):
        try:
            with open("/proc/%d/comm" % p) as f:
                if f.read().strip() == DECODER:
                    out.append(p)
        except OSError:
            continue
    return out


def header_costs(a, b, root):
    """Pictures whose headers mislead a walk of their segments, as chat
    pictures: B's tree peaks at most PEAK_LIMIT times their pixels."""
    jpeg = pf.progressive_jpeg(SIDE, SCANS)
    cases = (
        ("JPEG behind FF D0 00 06 and a 1x1 frame in a comment", "prefix.jpg", pf.jpeg_behind_prefix(jpeg),
         SIDE * SIDE * 4),
        ("JPEG behind a TEM marker and two stray bytes", "tem.jpg", pf.jpeg_with_tem(jpeg), SIDE * SIDE * 4),
        ("lossy WebP %dx%d with a noisy alpha plane" % (WEBP_SIDE, WEBP_SIDE), "alpha.webp",
         pf.lossy_webp_with_alpha(WEBP_SIDE), WEBP_SIDE * WEBP_SIDE * 4),
    )
    peaks = {}
    for what, name, data, pixels in cases:
        path = write(root, name, data)
        with TreePeak(b.proc.pid) as tree:
            began = time.monotonic()
            send_picture(a, path)
            wait_for(lambda: stored(b, name), ARRIVAL_S, what + " on B", pause=0.1)
        item = stored(b, name)[-1]
        peaks[what] = tree.peak() / pixels
        print("%s: %s, peak %.2fx its pixels, %.1f s" % (what, item["kind"], peaks[what], time.monotonic() - began))
        assert item["kind"] == "image", "%s: stored as %s" % (what, item["kind"])
    for what, peak in peaks.items():
        assert peak <= PEAK_LIMIT, "%s: peak %.2fx its pixels" % (what, peak)


def hello_meanwhile(b, answers):
    """A stranger's clear hello from a loopback address no member uses,
    timed."""
    began = time.monotonic()
    kind = say_hello("127.0.0.9", b.ready["listen_port"], "e0000000-0000-4000-8000-0000000000aa", "stranger")
    answers.append((kind, time.monotonic() - began))


def text_chunks(a, b, root):
    """Text chunks and an oversized profile cost B next to nothing."""
    history = os.path.join(b.home, "app.marlicot.desktop", "history", "history.json")

    def in_history(count):
        import json
        try:
            with open(history) as f:
                return sum(1 for e in json.load(f) if e.get("kind") == "image") >= count
        except (OSError, ValueError):
            return False

    ztxt_chat = write(root, "ztxt.png", pf.png_with_ztxt(3, INFLATED))
    # As clips the bytes go as they are: A's own clipboard would keep only
    # the chunks that decide how a picture looks.
    clips = (("1x1 PNG with a zTXt of 400 MB, image clip", write(root, "ztxt-clip.png", pf.png_with_ztxt(1, INFLATED))),
             ("1x1 PNG with an iCCP profile of 400 MB, image clip",
              write(root, "iccp-clip.png", pf.png_with_iccp(INFLATED))))

    def share(path):
        reply, _ = a.call("share_picture_file", {"path": path})
        assert reply["ok"], reply
    cases = [("1x1 PNG with three zTXt of 400 MB, chat picture", lambda: send_picture(a, ztxt_chat),
              lambda: stored(b, "ztxt.png"))]
    for n, (what, path) in enumerate(clips, start=1):
        cases.append((what, lambda path=path: share(path), lambda n=n: in_history(n)))
    for what, send, done in cases:
        answers = []
        with TreePeak(b.proc.pid) as tree:
            began = time.monotonic()
            stranger = threading.Thread(target=hello_meanwhile, args=(b, answers))
            send_thread = threading.Thread(target=send)
            send_thread.start()
            stranger.start()
            wait_for(done, ARRIVAL_S, what + " on B", pause=0.02)
            took = time.monotonic() - began
            send_thread.join()
            stranger.join()
        kind, hello_s = answers[0]
        print("%s: answered in %.2f s, peak +%.0f MiB; a stranger's hello meanwhile: %s in %.2f s"
              % (what, took, tree.peak() / (1 << 20), kind, hello_s))
        assert took <= TEXT_ANSWER_S, "%s: answered in %.2f s" % (what, took)
        assert tree.peak() <= TEXT_ALLOWANCE, "%s: peak +%.0f MiB" % (what, tree.peak() / (1 << 20))
        assert hello_s <= HELLO_ANSWER_S, "the stranger's hello waited %.2f s" % hello_s


def turns(a, b, c, root):
    """One member's flood keeps another member's small picture waiting for
    no more than the job under way."""
    jpeg = pf.progressive_jpeg(SIDE, SCANS)
    shapes = (pf.jpeg_behind_prefix(jpeg), pf.jpeg_with_tem(jpeg))
    small = write(root, "small-1.png", pf.small_png(16, 16))
    large = [write(root, "turn-%d.jpg" % i, shapes[i % 2]) for i in range(4)]
    with TreePeak(b.proc.pid) as tree:
        send_all(a, large)
        accepted = time.monotonic()
        # C sends two seconds after A's pictures are on their way, once B is
        # seen decoding one of them.
        wait_for(lambda: time.monotonic() - accepted >= TURN_DELAY_S and working_decoders(b.proc.pid), ARRIVAL_S,
                 "B decoding A's JPEGs", pause=0.02)
        sent = time.monotonic()
        send_picture(c, small)
        wait_for(lambda: stored(b, "small-1.png"), ARRIVAL_S, "C's small picture on B", pause=0.02)
        answered = time.monotonic() - sent
        waiting = len(large) - sum(1 for p in large if stored(b, os.path.basename(p)))
        wait_for(lambda: all(stored(b, os.path.basename(p)) for p in large), ARRIVAL_S * 2, "A's JPEGs on B",
                 pause=0.5)
    print("4 JPEGs of %d scans, then a 16x16 PNG from another member: stored %.2f s after it was sent, "
          "%d of the JPEGs still waiting; the tree peaked +%.0f MiB"
          % (SCANS, answered, waiting, tree.peak() / (1 << 20)))
    assert answered <= TURN_ANSWER_S, "the small picture waited %.2f s" % answered
    assert tree.peak() <= TURNS_ALLOWANCE, "the tree peaked +%.0f MiB" % (tree.peak() / (1 << 20))

    gif = pf.gif_frame_past_screen(1, SIDE)
    gifs = [write(root, "frame-%d.gif" % i, gif) for i in range(GIFS)]
    small = write(root, "small-2.png", pf.small_png(16, 16))
    send_all(a, gifs)
    sent = time.monotonic()
    send_picture(c, small)
    wait_for(lambda: stored(b, "small-2.png"), ARRIVAL_S, "C's second small picture on B", pause=0.02)
    answered = time.monotonic() - sent
    print("%d GIFs of a 1x1 screen and a %dx%d frame, then a 16x16 PNG: stored %.2f s after it was sent"
          % (GIFS, SIDE, SIDE, answered))
    assert answered <= TURN_ANSWER_S, "the small picture waited %.2f s behind the GIFs" % answered
    wait_for(lambda: all(stored(b, os.path.basename(p)) for p in gifs), ARRIVAL_S * 2, "A's GIFs on B", pause=0.5)


def confined_decoder(a, b, root):
    """The process that decodes, seen from outside, then killed."""
    data_dir = os.path.realpath(b.home)
    path = write(root, "slow.jpg", pf.progressive_jpeg(SIDE, SCANS))
    outcome = {}

    def send():
        try:
            send_picture(a, path)
            outcome["sent"] = True
        except AssertionError as e:
            outcome["error"] = str(e)
    sender = threading.Thread(target=send)
    sender.start()
    # A decoder that has begun its work: it is below B and holds memory.
    found = wait_for(lambda: working_decoders(b.proc.pid), ARRIVAL_S, "B's decoder at work", pause=0.01)
    pid = found[0]
    status = _status(pid)
    assert status.get("Seccomp") == "2", "no seccomp filter: %s" % status.get("Seccomp")
    assert status.get("NoNewPrivs") == "1", "no_new_privs not set"
    with open("/proc/%d/limits" % pid) as f:
        limits = {line[:26].strip(): line[26:].split() for line in f if line.startswith("Max")}
    address_space = limits["Max address space"]
    assert address_space[0] != "unlimited" and address_space[0] == address_space[1], \
        "address space limit: %s" % address_space
    # Its memory and its output are limited together: what it allocates of
    # its own beside what its output may reach.
    data, output = limits["Max data size"], limits["Max file size"]
    assert data[0] != "unlimited" and output[0] != "unlimited", "memory limit %s, output limit %s" % (data, output)
    assert int(data[0]) + int(output[0]) <= int(address_space[0]), \
        "memory %s and output %s past the address space %s" % (data[0], output[0], address_space[0])
    assert os.readlink("/proc/%d/cwd" % pid) == "/", "it keeps a folder: %s" % os.readlink("/proc/%d/cwd" % pid)
    held = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            held.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            pass
    assert not [h for h in held if h.startswith("socket:")], "a socket: %s" % held
    assert not [h for h in held if os.path.realpath(h).startswith(data_dir)], "a file of B's data folder: %s" % held
    with open("/proc/%d/environ" % pid, "rb") as f:
        assert f.read() == b"", "its environment is not empty"
    print("B's decoder %d: seccomp 2, no_new_privs 1, address space %s bytes, memory %s and output %s bytes, "
          "in /, holds %s" % (pid, address_space[0], data[0], output[0], ", ".join(sorted(held))))

    os.kill(pid, signal.SIGKILL)
    sender.join(timeout=ARRIVAL_S)
    assert outcome.get("sent"), "A's send after the kill: %s" % outcome
    item = wait_for(lambda: stored(b, "slow.jpg"), ARRIVAL_S, "the killed picture's item on B")[-1]
    print("after the kill: B answered A, the picture kept as a %s" % item["kind"])
    assert b.proc.poll() is None, "B ended"
    next_path = write(root, "next.png", pf.small_png(32, 16))
    sent = time.monotonic()
    send_picture(a, next_path)
    wait_for(lambda: stored(b, "next.png"), ARRIVAL_S, "A's next picture on B", pause=0.02)
    took = time.monotonic() - sent
    assert stored(b, "next.png")[-1]["kind"] == "image"
    print("A's next picture stored %.2f s after it was sent" % took)
    assert took <= NEXT_PICTURE_S, "the next picture took %.2f s" % took


def _status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            out[key] = value.strip()
    return out


def _resident(pid):
    try:
        return int(_status(pid).get("VmRSS", "0 kB").split()[0]) * 1024
    except (OSError, ValueError):
        return 0


def main():
    started = time.monotonic()
    with devices_in_group(HARNESS, 3, own_addresses=True) as (devices, _displays, root):
        b, a, c = devices
        header_costs(a, b, root)
        text_chunks(a, b, root)
        turns(a, b, c, root)
        confined_decoder(a, b, root)
    print("picture decoder end to end: ok (%.0f s)" % (time.monotonic() - started))


if __name__ == "__main__":
    socket.setdefaulttimeout(60)
    main()
