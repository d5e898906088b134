#!/usr/bin/env python3
"""Draws the KorvaLendo Setup icon and writes it as PNG images and one .ico.

The mark: a dark rounded tile in the installer window's background colour
with a geometric "K": a stem in the window's text colour and two legs in its
accent colour. Every size is drawn from the same shapes (signed distances in
a unit square), anti-aliased by supersampling the pixels on an edge.

    make_icons.py           writes korvalendo-<size>.png and korvalendo.ico
                            beside this script
    make_icons.py --check   fails when the files beside this script do not
                            hold what this script draws

Plain Python and zlib only; the output bytes depend on nothing but this
script and the zlib version, and the build uses the committed files.
"""

import math
import struct
import sys
import zlib
from pathlib import Path

SIZES = (16, 20, 24, 32, 40, 48, 64, 96, 128, 256)

BACKGROUND = (7, 17, 31)
ACCENT = (54, 211, 153)
TEXT = (231, 240, 241)

HERE = Path(__file__).resolve().parent
ICO_NAME = "korvalendo.ico"


def png_name(size):
    return f"korvalendo-{size}.png"


# Shapes in the unit square, y downwards. Each returns a signed distance:
# negative inside, positive outside.

def rounded_square(x, y, half, radius):
    qx = abs(x - 0.5) - (half - radius)
    qy = abs(y - 0.5) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def segment(x, y, ax, ay, bx, by, half_width):
    """A stroke from a to b with square ends."""
    dx, dy = bx - ax, by - ay
    length = math.hypot(dx, dy)
    ux, uy = dx / length, dy / length
    px, py = x - ax, y - ay
    along = px * ux + py * uy
    across = abs(-px * uy + py * ux)
    # Distance to the box [0, length] x [-half_width, half_width].
    qa = max(-along, along - length)
    qc = across - half_width
    return math.hypot(max(qa, 0.0), max(qc, 0.0)) + min(max(qa, qc), 0.0)


TILE = (0.47, 0.19)  # half side, corner radius
STROKE = 0.075       # half width of the letter's strokes
STEM = (0.33, 0.24, 0.33, 0.76)
UPPER_LEG = (0.33, 0.58, 0.71, 0.24)
LOWER_LEG = (0.47, 0.46, 0.72, 0.76)


def layers(x, y):
    """Signed distances of the tile, the stem and the two legs at (x, y)."""
    return (
        rounded_square(x, y, *TILE),
        segment(x, y, *STEM, STROKE),
        min(segment(x, y, *UPPER_LEG, STROKE), segment(x, y, *LOWER_LEG, STROKE)),
    )


def colour_at(x, y):
    """The colour of one point, or None outside the tile."""
    tile, stem, legs = layers(x, y)
    if tile > 0:
        return None
    if stem <= 0:
        return TEXT
    if legs <= 0:
        return ACCENT
    return BACKGROUND


SUPERSAMPLE = 6


def render(size):
    """Rows of RGBA bytes, straight alpha."""
    pixel = 1.0 / size
    # Beyond this distance from every edge a pixel is wholly on one side.
    margin = pixel * 0.75
    rows = []
    for j in range(size):
        row = bytearray()
        for i in range(size):
            cx, cy = (i + 0.5) * pixel, (j + 0.5) * pixel
            if all(abs(d) > margin for d in layers(cx, cy)):
                samples = [colour_at(cx, cy)]
            else:
                samples = [
                    colour_at((i + (si + 0.5) / SUPERSAMPLE) * pixel,
                              (j + (sj + 0.5) / SUPERSAMPLE) * pixel)
                    for sj in range(SUPERSAMPLE) for si in range(SUPERSAMPLE)
                ]
            inside = [c for c in samples if c is not None]
            if not inside:
                row += bytes(4)
                continue
            alpha = round(255 * len(inside) / len(samples))
            for channel in range(3):
                row.append(round(sum(c[channel] for c in inside) / len(inside)))
            row.append(alpha)
        rows.append(bytes(row))
    return rows


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_row(kind, row, previous):
    out = bytearray(len(row))
    for k, value in enumerate(row):
        a = row[k - 4] if k >= 4 else 0
        b = previous[k]
        c = previous[k - 4] if k >= 4 else 0
        predictor = (0, a, b, (a + b) // 2, paeth(a, b, c))[kind]
        out[k] = (value - predictor) & 0xFF
    return bytes(out)


def unfilter_row(kind, data, previous):
    row = bytearray(len(data))
    for k, value in enumerate(data):
        a = row[k - 4] if k >= 4 else 0
        b = previous[k]
        c = previous[k - 4] if k >= 4 else 0
        predictor = (0, a, b, (a + b) // 2, paeth(a, b, c))[kind]
        row[k] = (value + predictor) & 0xFF
    return bytes(row)


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data)))


def encode_png(rows):
    size = len(rows)
    previous = bytes(len(rows[0]))
    raw = bytearray()
    for row in rows:
        # The filter with the smallest sum of absolute differences.
        candidates = [filter_row(kind, row, previous) for kind in range(5)]
        costs = [sum(v if v < 128 else 256 - v for v in f) for f in candidates]
        kind = costs.index(min(costs))
        raw.append(kind)
        raw += candidates[kind]
        previous = row
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def decode_png(data):
    """Rows of RGBA bytes of an 8-bit RGBA, non-interlaced PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, header = 8, bytearray(), None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (8, 6, 0):
        raise ValueError("not an 8-bit RGBA PNG")
    raw = zlib.decompress(bytes(idat))
    stride = width * 4
    rows, previous = [], bytes(stride)
    for j in range(height):
        line = raw[j * (stride + 1):(j + 1) * (stride + 1)]
        previous = unfilter_row(line[0], line[1:], previous)
        rows.append(previous)
    return rows


def encode_ico(images):
    """An icon file whose entries are the given PNG images, in order."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, bodies = b"", b""
    for size, png in images:
        side = 0 if size == 256 else size
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(png), offset)
        bodies += png
        offset += len(png)
    return header + entries + bodies


def write():
    images = []
    for size in SIZES:
        png = encode_png(render(size))
        (HERE / png_name(size)).write_bytes(png)
        images.append((size, png))
    (HERE / ICO_NAME).write_bytes(encode_ico(images))


def check():
    """Compares the committed files with what this script draws."""
    faults = []
    images = []
    for size in SIZES:
        path = HERE / png_name(size)
        png = path.read_bytes()
        images.append((size, png))
        try:
            if decode_png(png) != render(size):
                faults.append(f"{path.name}: its pixels differ from the drawing")
        except (ValueError, TypeError, zlib.error) as error:
            faults.append(f"{path.name}: {error}")
    if (HERE / ICO_NAME).read_bytes() != encode_ico(images):
        faults.append(f"{ICO_NAME}: does not hold the PNG images in order")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print("Run resources/icons/make_icons.py and commit its output.", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--check"]:
        sys.exit(check())
    if sys.argv[1:]:
        sys.exit("usage: make_icons.py [--check]")
    write()
