#!/usr/bin/env python3
"""Draws the extension's toolbar icons (extension/icons/iconN.png): a blue
rounded square with a white ring, the tunnel's mouth, and its far light.
Run by hand after a change of design; the PNGs are committed."""

import os
import struct
import zlib

BLUE = (11, 92, 173)
WHITE = (255, 255, 255)
SIZES = (16, 32, 48, 128)
SAMPLES = 4  # per axis, for smooth edges


def coverage(size, x, y):
    """(background alpha, white share) of one supersampled point."""
    u, v = x / size, y / size           # 0..1 over the icon
    r = 0.2                             # corner radius
    cx = min(max(u, r), 1 - r)
    cy = min(max(v, r), 1 - r)
    inside = (u - cx) ** 2 + (v - cy) ** 2 <= r * r
    if not inside:
        return 0.0, 0.0
    d = ((u - 0.5) ** 2 + (v - 0.5) ** 2) ** 0.5
    white = 0.27 <= d <= 0.39 or d <= 0.1
    return 1.0, 1.0 if white else 0.0


def rgba_rows(size):
    """The icon at `size` pixels: rows from the top, 4 bytes (RGBA) a pixel.
    Also drawn into the exe's icon (scripts/exe-icon.py)."""
    rows = []
    n = SAMPLES
    for py in range(size):
        row = bytearray()
        for px in range(size):
            alpha = white = 0.0
            for sy in range(n):
                for sx in range(n):
                    a, w = coverage(size, px + (sx + 0.5) / n, py + (sy + 0.5) / n)
                    alpha += a
                    white += w
            alpha /= n * n
            share = white / (n * n) / alpha if alpha else 0.0
            rgb = [round(b + (w - b) * share) for b, w in zip(BLUE, WHITE)]
            row += bytes(rgb + [round(alpha * 255)])
        rows.append(bytes(row))
    return rows


def pixels(size):
    return b"".join(b"\x00" + row for row in rgba_rows(size))  # filter type none


def png(size):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(pixels(size), 9)) + chunk(b"IEND", b""))


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "extension", "icons")
    os.makedirs(out, exist_ok=True)
    for size in SIZES:
        with open(os.path.join(out, f"icon{size}.png"), "wb") as f:
            f.write(png(size))


if __name__ == "__main__":
    main()
