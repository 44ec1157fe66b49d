#!/usr/bin/env python3
"""Writes a test image with the standard library alone.

make_test_image.py png|bmp WIDTH HEIGHT OUT

The image has four quadrants: top left opaque red, top right opaque green,
bottom left blue at half alpha, bottom right fully transparent (BMP: black,
24 bits). PNG rows are written with filter 0 and zlib; BMP rows bottom up.
"""
import struct
import sys
import zlib


def pixel(x, y, w, h):
    left, top = x < w // 2, y < h // 2
    if top:
        return (255, 0, 0, 255) if left else (0, 255, 0, 255)
    return (0, 0, 255, 128) if left else (0, 0, 0, 0)


def png(w, h):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = bytearray()
    for y in range(h):
        raw.append(0)
        for x in range(w):
            raw.extend(pixel(x, y, w, h))
    header = struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw))) + chunk(b"IEND", b"")


def bmp(w, h):
    row_bytes = (w * 3 + 3) // 4 * 4
    rows = bytearray()
    for y in reversed(range(h)):
        row = bytearray()
        for x in range(w):
            r, g, b, _ = pixel(x, y, w, h)
            row.extend((b, g, r))
        rows.extend(row + b"\0" * (row_bytes - len(row)))
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + len(info) + len(rows), 0, 0, 14 + len(info)) + info + bytes(rows)


kind, width, height, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
with open(out, "wb") as f:
    f.write(png(width, height) if kind == "png" else bmp(width, height))
