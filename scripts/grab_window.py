#!/usr/bin/python3
"""Saves an X window's pixels as a PNG, with nothing but python3-xlib."""
import struct
import sys
import zlib

from Xlib import X, display

d = display.Display()
window = d.create_resource_object("window", int(sys.argv[1]))
geometry = window.get_geometry()
width, height = geometry.width, geometry.height
raw = window.get_image(0, 0, width, height, X.ZPixmap, 0xFFFFFFFF).data  # BGRX rows

rows = bytearray()
for y in range(height):
    rows.append(0)  # no filter
    row = raw[y * width * 4:(y + 1) * width * 4]
    for x in range(width):
        b, g, r = row[4 * x], row[4 * x + 1], row[4 * x + 2]
        rows += bytes((r, g, b))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
with open(sys.argv[2], "wb") as f:
    f.write(png)
