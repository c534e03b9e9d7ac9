#!/usr/bin/env python3
"""Writes the bundle icon (an .icns file) at build time: `make_icon.py OUT.icns`.

The same white "V" on the product's teal as the window icon (src/context/src/window_icon.cpp),
drawn at 128 and 256 pixels and stored as PNG images, so that no binary file is kept in the tree.
"""

import struct
import sys
import zlib

TEAL = (0x1F, 0x6F, 0x8B, 0xFF)
WHITE = (0xFF, 0xFF, 0xFF, 0xFF)


def on_stroke(x, y, size):
    # The 32-pixel drawing of the window icon, scaled.
    x, y = x * 32 // size, y * 32 // size
    if y < 7 or y > 25:
        return False
    row = y - 7
    left = 7 + (row * 9) // 18
    right = 24 - (row * 9) // 18
    return left <= x <= left + 2 or right - 2 <= x <= right


def png(size):
    rows = b"".join(b"\0" + b"".join(bytes(WHITE if on_stroke(x, y, size) else TEAL) for x in range(size))
                    for y in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def icns(images):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as out:
        out.write(icns([(b"ic07", png(128)), (b"ic08", png(256))]))
