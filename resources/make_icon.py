#!/usr/bin/env python3
"""Draws the program's icon, a small dark calculator: the window icon 1.ico
and, for the desktop's menus, icons/<size>.png in the icon theme's usual
sizes and icons/calculator.svg.

Pure standard library: each size is rendered with 4x4 supersampling and
written as a 32-bit BGRA bitmap entry (with its AND mask) of an ICO file, or
as an RGBA PNG; the SVG draws the same shapes.
Run from this folder: python3 make_icon.py
"""
import os
import struct
import zlib

BODY = (0x1E, 0x1E, 0x1E)
DISPLAY = (0xE8, 0xE8, 0xE8)
DIGIT = (0x55, 0x55, 0x55)
OPERATOR = (0xFF, 0x9F, 0x0A)
CLEAR = (0xA5, 0xA5, 0xA5)


def rounded(x, y, x0, y0, x1, y1, r):
    if not (x0 <= x <= x1 and y0 <= y <= y1):
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def shapes():
    """Shapes in a 1.0 x 1.0 square, painted in order."""
    out = [((0.10, 0.02, 0.90, 0.98, 0.10), BODY), ((0.18, 0.09, 0.82, 0.27, 0.04), DISPLAY)]
    for row in range(4):
        for col in range(4):
            x0 = 0.18 + col * 0.165
            y0 = 0.34 + row * 0.155
            colour = OPERATOR if col == 3 else DIGIT
            if row == 3 and col == 0:
                colour = CLEAR
            out.append(((x0, y0, x0 + 0.13, y0 + 0.12, 0.035), colour))
    return out


def render(size, ss=4):
    pixels = []
    shp = shapes()
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    x = (px + (sx + 0.5) / ss) / size
                    y = (py + (sy + 0.5) / ss) / size
                    colour = None
                    for (x0, y0, x1, y1, r), c in shp:
                        if rounded(x, y, x0, y0, x1, y1, r):
                            colour = c
                    if colour is not None:
                        acc[0] += colour[0]
                        acc[1] += colour[1]
                        acc[2] += colour[2]
                        acc[3] += 1
            n = ss * ss
            a = acc[3] / n
            if acc[3]:
                rgb = [int(round(v / acc[3])) for v in acc[:3]]
            else:
                rgb = [0, 0, 0]
            row.append((rgb[0], rgb[1], rgb[2], int(round(a * 255))))
        pixels.append(row)
    return pixels


def bmp_entry(size):
    pixels = render(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = bytearray()
    for row in reversed(pixels):  # bottom-up
        for r, g, b, a in row:
            xor += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    and_mask = bytearray()
    for row in reversed(pixels):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        and_mask += bits
    return header + bytes(xor) + bytes(and_mask)


def png(size):
    rows = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in render(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


def svg():
    scale = 256
    lines = ['<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">']
    for (x0, y0, x1, y1, r), (red, green, blue) in shapes():
        lines.append('  <rect x="%.2f" y="%.2f" width="%.2f" height="%.2f" rx="%.2f" fill="#%02X%02X%02X"/>' % (
            x0 * scale, y0 * scale, (x1 - x0) * scale, (y1 - y0) * scale, r * scale, red, green, blue))
    lines.append("</svg>")
    return "\n".join(lines) + "\n"


# The sizes of the hicolor icon theme that menus and docks ask for.
THEME_SIZES = [16, 22, 24, 32, 48, 64, 128, 256]


def main():
    os.makedirs("icons", exist_ok=True)
    for size in THEME_SIZES:
        with open(os.path.join("icons", "%d.png" % size), "wb") as f:
            f.write(png(size))
    with open(os.path.join("icons", "calculator.svg"), "w") as f:
        f.write(svg())

    sizes = [16, 32, 48, 64]
    entries = [bmp_entry(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, entries):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in entries:
        out += data
    with open("1.ico", "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
