#!/usr/bin/env python3
"""Draws the buttons' icons (retry.ico, cancel.ico) at 16, 20, 24 and 32 pixels: 32-bit images
with alpha, antialiased by 4x4 supersampling. Run from this folder when a drawing changes."""
import math
import struct

SIZES = (16, 20, 24, 32)
SUB = 4  # samples per pixel along each axis


def retry(x, y):
    """A green circular arrow: an open ring with an arrow head at its upper end."""
    cx = cy = 0.5
    r = math.hypot(x - cx, y - cy)
    a = math.degrees(math.atan2(cy - y, x - cx)) % 360
    if 0.25 <= r <= 0.40 and not (35 <= a <= 95):
        return (0x2E, 0x8B, 0x3A)
    # Arrow head at the ring's end near 35 degrees, pointing along the ring (clockwise).
    ex, ey = cx + 0.325 * math.cos(math.radians(35)), cy - 0.325 * math.sin(math.radians(35))
    dx, dy = x - ex, y - ey
    # The head's axis is the ring's tangent at the end, turned toward clockwise motion.
    tx, ty = -math.sin(math.radians(35)), -math.cos(math.radians(35))
    nx, ny = -ty, tx
    along = -(dx * tx + dy * ty)
    across = dx * nx + dy * ny
    if 0 <= along <= 0.22 and abs(across) <= 0.22 - along:
        return (0x2E, 0x8B, 0x3A)
    return None


def cancel(x, y):
    """A red cross."""
    d1 = abs((x - y)) / math.sqrt(2)
    d2 = abs((x + y - 1)) / math.sqrt(2)
    inside = 0.18 <= x <= 0.82 and 0.18 <= y <= 0.82
    if inside and (d1 <= 0.085 or d2 <= 0.085):
        return (0xC8, 0x1E, 0x1E)
    return None


def image(draw, n):
    rows = []
    for py in range(n):
        row = []
        for px in range(n):
            acc = [0, 0, 0, 0]
            for sy in range(SUB):
                for sx in range(SUB):
                    c = draw((px + (sx + 0.5) / SUB) / n, (py + (sy + 0.5) / SUB) / n)
                    if c:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            hits = acc[3]
            if hits:
                row.append((acc[2] // hits, acc[1] // hits, acc[0] // hits, 255 * hits // SUB**2))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    # BMP rows bottom-up, BGRA; then the AND mask (all zero: alpha decides), rows padded to 32 bits.
    pixels = b"".join(bytes(v for p in row for v in p) for row in reversed(rows))
    mask_row = ((n + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, len(pixels), 0, 0, 0, 0)
    return header + pixels + bytes(mask_row * n)


def ico(draw, path):
    images = [image(draw, n) for n in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, data in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(path, "wb") as f:
        f.write(out + b"".join(images))


ico(retry, "retry.ico")
ico(cancel, "cancel.ico")
