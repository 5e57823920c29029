#!/usr/bin/env python3
"""Writes the exe's icon (a Windows .ico) from the extension's artwork, drawn
afresh at every size Explorer and the taskbar ask for, so that no size is a
scaled copy of another. The build runs it; the output depends only on this
script and scripts/extension-icons.py.

Images below 256 pixels are 32-bit DIBs (with the AND mask that icon readers
expect); the 256-pixel one is a PNG, as Windows stores large icons.

usage: exe-icon.py OUT.ico
"""

import importlib.util
import os
import struct
import sys

SIZES = (16, 20, 24, 32, 40, 48, 64, 96, 128, 256)

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "extension_icons", os.path.join(_here, "extension-icons.py"))
artwork = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(artwork)


def dib(size):
    """BITMAPINFOHEADER, the BGRA pixels bottom-up and the AND mask; the
    header's height counts both halves, as icon images do."""
    rows = artwork.rgba_rows(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    for row in reversed(rows):
        for i in range(0, len(row), 4):
            r, g, b, a = row[i:i + 4]
            colour += bytes((b, g, r, a))
    stride = (size + 31) // 32 * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(stride)
        for x in range(size):
            if row[4 * x + 3] == 0:  # fully transparent
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(colour) + bytes(mask)


def ico(sizes=SIZES):
    images = [artwork.png(s) if s >= 256 else dib(s) for s in sizes]
    out = bytearray(struct.pack("<HHH", 0, 1, len(sizes)))
    offset = 6 + 16 * len(sizes)
    for size, data in zip(sizes, images):
        side = 0 if size >= 256 else size  # 0 stands for 256
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in images:
        out += data
    return bytes(out)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    data = ico()
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, sys.argv[1])


if __name__ == "__main__":
    main()
