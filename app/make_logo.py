#!/usr/bin/env python3
"""Draws the window icon: a dark rounded tile with a face in a recognition frame. Writes assets/logo.png."""
import math
import struct
import sys
import zlib

SIZE = 64
BG = (30, 30, 30, 255)
FRAME = (0, 158, 47, 255)   # the LIME of recognised faces
FACE = (245, 245, 245, 255)
DOT = (230, 41, 55, 255)


def inside_rounded(x, y, r):
    cx = min(max(x, r), SIZE - 1 - r)
    cy = min(max(y, r), SIZE - 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def pixel(x, y):
    if not inside_rounded(x, y, 10):
        return (0, 0, 0, 0)
    # Frame corners around the face.
    lo, hi, arm, t = 12, 51, 10, 3
    for (cx, cy, dx, dy) in ((lo, lo, 1, 1), (hi, lo, -1, 1), (lo, hi, 1, -1), (hi, hi, -1, -1)):
        ax = (x - cx) * dx
        ay = (y - cy) * dy
        if 0 <= ax <= arm and 0 <= ay < t or 0 <= ay <= arm and 0 <= ax < t:
            return FRAME
    # Head outline and two eyes.
    d = math.hypot((x - 31.5) / 13.0, (y - 31.5) / 16.0)
    if 0.82 <= d <= 1.0:
        return FACE
    if (x - 26.5) ** 2 + (y - 28.5) ** 2 <= 5 or (x - 36.5) ** 2 + (y - 28.5) ** 2 <= 5:
        return FACE
    if 27 <= x <= 36 and 38 <= y <= 39:
        return FACE
    # A small record dot in the corner.
    if (x - 53.5) ** 2 + (y - 10.5) ** 2 <= 9:
        return DOT
    return BG


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main(path):
    rows = b"".join(b"\x00" + bytes(c for x in range(SIZE) for c in pixel(x, y)) for y in range(SIZE))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "assets/logo.png")
