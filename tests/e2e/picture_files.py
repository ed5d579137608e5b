"""Picture files for the end-to-end runs, written here byte by byte: flat
pictures of many pixels in few bytes, and the shapes a hostile member sends
(headers that tell a walk of the segments one size and the decoder another,
text chunks that inflate to hundreds of megabytes, a frame far larger than
its screen). Every one decodes with the reference libraries."""
import struct
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def deflated_zeros(size, level=9):
    """A zlib stream of `size` zero bytes, made a piece at a time."""
    packer = zlib.compressobj(level)
    piece = bytes(1 << 22)
    parts = []
    left = size
    while left > 0:
        n = min(left, len(piece))
        parts.append(packer.compress(piece[:n]))
        left -= n
    parts.append(packer.flush())
    return b"".join(parts)


def small_png(width, height):
    """An RGBA PNG of one colour."""
    line = b"\x00" + b"\x20\x80\xe0\xff" * width
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return PNG_SIGNATURE + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(line * height)) + \
        png_chunk(b"IEND", b"")


def flat_png(width, height):
    """An opaque grey RGBA PNG of width x height, its rows deflated as they
    go: a few bytes a thousand rows."""
    packer = zlib.compressobj(9)
    row = b"\x00" + b"\x80\x80\x80\xff" * width
    rows = row * max(1, (1 << 22) // len(row))
    per = len(rows) // len(row)
    parts = []
    left = height
    while left > 0:
        n = min(left, per)
        parts.append(packer.compress(rows[:n * len(row)]))
        left -= n
    parts.append(packer.flush())
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return PNG_SIGNATURE + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", b"".join(parts)) + \
        png_chunk(b"IEND", b"")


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
    return PNG_SIGNATURE + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", b"".join(parts)) + png_chunk(b"IEND", b"")


def png_with_ztxt(count, inflated):
    """A 1 x 1 PNG with `count` zTXt chunks before its image data, each a
    text that inflates to `inflated` bytes."""
    one = small_png(1, 1)
    ihdr_end = len(PNG_SIGNATURE) + 25
    text = png_chunk(b"zTXt", b"Comment\x00\x00" + deflated_zeros(inflated))
    return one[:ihdr_end] + text * count + one[ihdr_end:]


def png_with_iccp(inflated):
    """A 1 x 1 PNG whose colour profile (iCCP) inflates to `inflated` bytes."""
    one = small_png(1, 1)
    ihdr_end = len(PNG_SIGNATURE) + 25
    profile = png_chunk(b"iCCP", b"profile\x00\x00" + deflated_zeros(inflated))
    return one[:ihdr_end] + profile + one[ihdr_end:]


class Bits:
    """The entropy-coded data of one JPEG scan: bits first to last, a 0xFF
    byte followed by a stuffed zero, the last byte filled with ones."""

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
    scan is one bit a block and each AC scan a few runs of end-of-band,
    while every scan still walks each block."""
    assert scans >= 4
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


def jpeg_behind_prefix(jpeg):
    """The JPEG with, after its SOI, the bytes FF D0 00 06 and a comment
    (COM) holding the frame header of a 1 x 1 picture. libjpeg takes FF D0
    for a restart marker, skips the two bytes after it and the comment; a
    walk that reads FF D0 as a segment of 6 bytes lands in the comment and
    reads the made-up frame."""
    fake_frame = segment(0xC0, struct.pack(">BHHB", 8, 1, 1, 1) + b"\x01\x11\x00")
    comment = segment(0xFE, fake_frame)
    return jpeg[:2] + b"\xFF\xD0\x00\x06" + comment + jpeg[2:]


def jpeg_with_tem(jpeg):
    """The JPEG with a TEM marker (FF 01) and two stray bytes after its SOI:
    libjpeg skips both; a walk that reads lengths finds no frame."""
    return jpeg[:2] + b"\xFF\x01\x7F\x7F" + jpeg[2:]


def _gif_lzw_flat(pixels, min_code=2):
    """The LZW codes of `pixels` pixels of colour 0, as a GIF's image data
    blocks: each code stands for one pixel more than the one before it, the
    table cleared whenever it is full. Code widths follow the table as
    giflib's encoder and decoder keep it: a code is written at the width of
    the moment, then the width grows once the next free code reaches it."""
    clear = 1 << min_code
    end = clear + 1
    out = bytearray()
    acc = 0
    nbits = 0

    def emit(code, width):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8

    width = min_code + 1
    emit(clear, width)
    left = pixels
    while left > 0:
        width = min_code + 1
        free = end + 1  # the next code the table gives
        length = 1
        while left > 0:
            # A string longer than what is left: the rest as single pixels.
            take = length if length <= left else 1
            emit(0 if take == 1 else end + take - 1, width)
            left -= take
            if free >= (1 << width) and width < 12:
                width += 1
            if free >= 4095:
                emit(clear, width)
                break
            free += 1
            if take == length:
                length += 1
    emit(end, width)
    if nbits:
        out.append(acc & 0xFF)
    blocks = bytearray([min_code])
    for i in range(0, len(out), 255):
        piece = out[i:i + 255]
        blocks.append(len(piece))
        blocks += piece
    blocks.append(0)
    return bytes(blocks)


def gif_frame_past_screen(screen, frame):
    """A GIF whose logical screen is screen x screen and whose one frame is
    frame x frame pixels of colour 0: its LZW data walks every pixel of the
    frame, however small the screen."""
    header = b"GIF89a" + struct.pack("<HHBBB", screen, screen, 0xF1, 0, 0)
    palette = b"\x00\x00\x00\xff\xff\xff\x80\x80\x80\x20\x40\x60"
    descriptor = b"\x2C" + struct.pack("<HHHHB", 0, 0, frame, frame, 0)
    return header + palette + descriptor + _gif_lzw_flat(frame * frame) + b"\x3B"


def riff_chunk(kind, data):
    pad = b"\0" if len(data) % 2 else b""
    return kind + struct.pack("<I", len(data)) + data + pad


def le24(v):
    return struct.pack("<I", v)[:3]


# A 1 x 1 lossless WebP bitstream (one transparent pixel), as libwebp's
# encoder writes it: the "VP8L" chunk of a still picture.
VP8L_1X1 = bytes.fromhex("2f00000010071011118888fe07")


def animated_webp(side, frames):
    """An animated WebP of a side x side canvas whose frames are 1 x 1."""
    vp8x = bytes([0x02 | 0x10]) + le24(0) + le24(side - 1) + le24(side - 1)  # animation, alpha
    anim = struct.pack("<IH", 0, 0)
    body = b"WEBP" + riff_chunk(b"VP8X", vp8x) + riff_chunk(b"ANIM", anim)
    for i in range(frames):
        # ANMF: x/2, y/2, width-1, height-1, duration, flags; then the frame.
        anmf = le24(i) + le24(i) + le24(0) + le24(0) + le24(100) + b"\x00"
        body += riff_chunk(b"ANMF", anmf + riff_chunk(b"VP8L", VP8L_1X1))
    return b"RIFF" + struct.pack("<I", len(body)) + body


def lossy_webp_with_alpha(side):
    """A lossy WebP of side x side whose alpha plane (its ALPH chunk) is
    noise, made by libwebp through Pillow."""
    import io
    import os
    from PIL import Image
    picture = Image.new("RGBA", (side, side), (40, 120, 200, 255))
    alpha = Image.frombytes("L", (side, side), os.urandom(side * side))
    picture.putalpha(alpha)
    out = io.BytesIO()
    picture.save(out, format="WEBP", lossless=False, quality=80, alpha_quality=100)
    return out.getvalue()
