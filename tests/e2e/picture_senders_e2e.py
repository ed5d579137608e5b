"""End to end: pictures are decoded by the decoder alone, and take their
turns by what their sender cannot choose.

- The program (the windowed one, which is also the tool bridge behind
  `--mcp`, and the device harness) holds no reading function of libpng,
  libjpeg, giflib or libwebp, imported or linked in, nor one of our own
  readers: every picture is decoded by the decoder beside it.
- Three devices in one group, joined by codes, each making its connections
  from a loopback address of its own: A (127.0.0.2) posts six 99-scan
  11585 x 11585 JPEGs into the chat at once, their items and envelopes
  naming A's own id; two seconds later, once R is seen decoding, M
  (127.0.0.3) posts one of its own, and the time until R stores it is
  taken. Then the same with A's six naming M's id (any member can write
  any id in `from`): M's picture takes the turn of its own address, not of
  the id A's name, so it is stored within 1.5 times (and 5 s) of the first
  time.

Usage: picture_senders_e2e.py PATH_TO_qf_device_harness PATH_TO_quillfern"""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import picture_files as pf  # noqa: E402
from two_devices import descendants, devices_in_group, wait_for  # noqa: E402

HARNESS = sys.argv[1]
PROGRAM = sys.argv[2]
SIDE = 11585  # just under the 512 MiB pixel cap at 4 bytes a pixel
SCANS = 99  # under the decoder's limit of 100
LARGE_COUNT = 6
DELAY_S = 2.0
RATIO = 1.5
SLACK_S = 5.0
ARRIVAL_S = 600  # bounds a failure only
DECODER = "quillfern-decod"  # the decoder's command name, as the kernel cuts it

# Reading functions of the decoding libraries, and our own readers.
READERS = re.compile(
    r"^(png_(read|create_read|destroy_read|set_read|get_IHDR|get_iCCP|get_image_(width|height)|set_palette_to_rgb|"
    r"set_expand|set_tRNS_to_alpha|set_gray_to_rgb|set_scale_16|set_interlace_handling)|"
    r"jpeg_(read|start_decompress|finish_decompress|CreateDecompress|create_decompress|mem_src|stdio_src|"
    r"destroy_decompress|has_multiple_scans)|"
    r"DGif|"
    r"WebP(Decode|GetFeatures|GetInfo|INewDecoder|IDecode|Demux|AnimDecoder|InitDecoderConfig))")
OWN_READERS = re.compile(r"qf::app::image::(decode_|detail::read_|detail::decode_|read_picture_header|thumbnail_of|"
                         r"read_png_header|read_clipboard_dib_header)")


def symbols(binary, *flags):
    out = subprocess.run(["nm", "--demangle", *flags, binary], capture_output=True, text=True, check=True).stdout
    return [line.split()[-1] if "::" not in line else line.split(" ", 2)[-1] for line in out.splitlines() if line]


def no_readers():
    for binary in (PROGRAM, HARNESS):
        imported = [s.split("@")[0] for s in symbols(binary, "-D", "--undefined-only")]
        readers = sorted({s for s in imported if READERS.match(s)})
        own = sorted({s for s in symbols(binary) if OWN_READERS.search(s)})
        linked = sorted({s for s in symbols(binary) if READERS.match(s.split("@")[0])})
        needed = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True, check=True).stdout
        libraries = sorted(set(re.findall(r"\[(lib(?:jpeg|gif|webp)[^\]]*)\]", needed)))
        print("%s: imports %d functions of the decoding libraries, none of them reading; needs %s"
              % (os.path.basename(binary), sum(1 for s in imported if re.match(r"^(png_|jpeg_|DGif|WebP)", s)),
                 ", ".join(re.findall(r"\[(lib(?:png|jpeg|gif|webp|z)[^\]]*)\]", needed)) or "none of them"))
        assert not readers, "%s imports reading functions: %s" % (binary, readers)
        assert not linked, "%s links reading functions in: %s" % (binary, linked)
        assert not own, "%s holds our own readers: %s" % (binary, own[:5])
        assert not libraries, "%s needs %s" % (binary, libraries)


def stored(device, name):
    reply, _ = device.call("get_chat", {"groupId": device.group_id}, timeout=30)
    assert reply["ok"], reply
    return [i for i in reply["result"] if i["file_name"] == name and i["file_path"]]


def working(pid):
    """A decoder below R that has begun a large picture's work."""
    for p in descendants(pid):
        try:
            with open("/proc/%d/comm" % p) as f:
                if f.read().strip() != DECODER:
                    continue
            with open("/proc/%d/status" % p) as f:
                rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
            if rss * 1024 > (64 << 20):
                return True
        except (OSError, StopIteration, ValueError):
            continue
    return False


def one_round(r, a, m, root, jpeg, named, tag):
    """A posts six JPEGs naming `named`; then M posts one of its own: the
    seconds until R stores M's."""
    paths = []
    for i in range(LARGE_COUNT):
        path = os.path.join(root, "%s-a-%d.jpg" % (tag, i))
        with open(path, "wb") as f:
            f.write(jpeg)
        paths.append(path)
        a.send({"cmd": "post_picture_as", "id": 100 + i, "args": {"groupId": a.group_id, "as": named, "path": path}})
    began = time.monotonic()
    wait_for(lambda: time.monotonic() - began >= DELAY_S and working(r.proc.pid), ARRIVAL_S, "R decoding A's JPEGs",
             pause=0.05)
    own = os.path.join(root, "%s-m.jpg" % tag)
    with open(own, "wb") as f:
        f.write(jpeg)
    sent = time.monotonic()
    m.send({"cmd": "send_chat_paths", "id": 1, "args": {"groupId": m.group_id, "paths": [own], "caption": ""}})
    wait_for(lambda: stored(r, os.path.basename(own)), ARRIVAL_S, "M's JPEG on R", pause=0.1)
    took = time.monotonic() - sent
    waiting = sum(1 for p in paths if not stored(r, os.path.basename(p)))
    reply, _ = m.reply(timeout=ARRIVAL_S)
    assert reply["ok"], reply
    for _ in paths:
        reply, _ = a.reply(timeout=ARRIVAL_S)
        assert reply["ok"], reply
    wait_for(lambda: all(stored(r, os.path.basename(p)) for p in paths), ARRIVAL_S, "A's JPEGs on R", pause=0.5)
    return took, waiting


def main():
    started = time.monotonic()
    no_readers()
    jpeg = pf.progressive_jpeg(SIDE, SCANS)
    with devices_in_group(HARNESS, 3, own_addresses=True) as (devices, _displays, root):
        r, a, m = devices
        a_id, m_id = a.ready["device_id"], m.ready["device_id"]
        own_ids, own_waiting = one_round(r, a, m, root, jpeg, a_id, "own")
        print("six JPEGs under A's own id, then M's: M's stored %.1f s after it was sent, %d of A's still waiting"
              % (own_ids, own_waiting))
        forged, forged_waiting = one_round(r, a, m, root, jpeg, m_id, "named")
        print("six JPEGs from A's address naming M's id, then M's: M's stored %.1f s after it was sent, "
              "%d of A's still waiting" % (forged, forged_waiting))
        limit = RATIO * own_ids + SLACK_S
        assert forged <= limit, "M's picture waited %.1f s, more than %.1f s" % (forged, limit)
    print("picture senders end to end: ok (%.0f s)" % (time.monotonic() - started))


if __name__ == "__main__":
    main()
