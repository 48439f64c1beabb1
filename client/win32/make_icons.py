#!/usr/bin/env python3
"""Draws the window's icon (the shield with the white link of packaging/tarnwick.svg) and the tray
icon's two state pictures into Windows .ico files at 16, 20, 24, 32, 48 and 64 pixels.

Usage: make_icons.py OUTPUT_DIR
"""
import struct
import sys

SIZES = (16, 20, 24, 32, 48, 64)
SHIELD = (0x1F, 0x5F, 0xBF)
BADGES = {"tarnwick.ico": None, "connecting.ico": (0xE8, 0x9A, 0x1A), "connected.ico": (0x2E, 0xA0, 0x43)}


def cubic(p0, p1, p2, p3, steps=24):
    for i in range(1, steps + 1):
        t = i / steps
        u = 1 - t
        yield (u ** 3 * p0[0] + 3 * u * u * t * p1[0] + 3 * u * t * t * p2[0] + t ** 3 * p3[0],
               u ** 3 * p0[1] + 3 * u * u * t * p1[1] + 3 * u * t * t * p2[1] + t ** 3 * p3[1])


# The shield of the SVG (view box 100 x 100) as a polygon.
SHIELD_POLY = [(50, 4), (92, 20)] + list(cubic((92, 20), (92, 62), (72, 84), (50, 97))) + \
    list(cubic((50, 97), (28, 84), (8, 62), (8, 20)))


def inside(poly, x, y):
    hit = False
    j = len(poly) - 1
    for i in range(len(poly)):
        xi, yi = poly[i]
        xj, yj = poly[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def colour_at(x, y, badge):
    """RGBA of the picture at a point of the 100 x 100 view box."""
    if badge is not None and (x - 76) ** 2 + (y - 76) ** 2 <= 22 ** 2:
        return badge + (255,) if (x - 76) ** 2 + (y - 76) ** 2 <= 18 ** 2 else (255, 255, 255, 255)
    if not inside(SHIELD_POLY, x, y):
        return (0, 0, 0, 0)
    for cx in (38, 62):
        d = ((x - cx) ** 2 + (y - 46) ** 2) ** 0.5
        if abs(d - 13) <= 4.55:
            return (255, 255, 255, 255)
    return SHIELD + (255,)


def image(size, badge):
    """BGRA rows, bottom row first, 4 x 4 samples per pixel."""
    rows = []
    n = 4
    for py in reversed(range(size)):
        row = bytearray()
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    c = colour_at((px + (sx + 0.5) / n) * 100 / size, (py + (sy + 0.5) / n) * 100 / size, badge)
                    a = c[3]
                    acc[0] += c[0] * a
                    acc[1] += c[1] * a
                    acc[2] += c[2] * a
                    acc[3] += a
            alpha = acc[3] // (n * n)
            if acc[3]:
                r, g, b = (acc[k] // acc[3] for k in range(3))
            else:
                r = g = b = 0
            row += bytes((b, g, r, alpha))
        rows.append(bytes(row))
    return b"".join(rows)


def ico(badge):
    images = []
    for size in SIZES:
        pixels = image(size, badge)
        mask_row = ((size + 31) // 32) * 4
        header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + mask_row * size, 0, 0, 0, 0)
        images.append(header + pixels + bytes(mask_row * size))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def main():
    out_dir = sys.argv[1]
    for name, badge in BADGES.items():
        with open(f"{out_dir}/{name}", "wb") as f:
            f.write(ico(badge))


if __name__ == "__main__":
    main()
