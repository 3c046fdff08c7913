#!/usr/bin/env python3
"""Draws Tolvane's application icon, a single 32 x 32 image, and writes it as an .ico file.

The picture: a rounded blue tile with a white play triangle and a short white arrow pointing down
from it to a bar, for "from the video page, the address to take away".
"""
import struct
import sys

SIZE = 32


def inside_rounded(x, y, r=6):
    cx = min(max(x, r), SIZE - 1 - r)
    cy = min(max(y, r), SIZE - 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_triangle(x, y):
    # Pointing right, left edge at x = 10, tip at x = 22, spanning y = 5 .. 19.
    if x < 10 or x > 22:
        return False
    half = 7 * (22 - x) / 12
    return abs(y - 12) <= half


def pixel(x, y):
    if not inside_rounded(x + 0.5, y + 0.5):
        return (0, 0, 0, 0)
    white = (255, 255, 255, 255)
    if inside_triangle(x + 0.5, y + 0.5):
        return white
    if 15 <= x <= 16 and 20 <= y <= 24:  # arrow shaft
        return white
    if 25 <= y <= 26 and abs(x + 0.5 - 16) <= 27 - y + 2:  # arrow head
        return white
    if 28 <= y <= 29 and 8 <= x <= 23:  # the bar it lands on
        return white
    # Blue, a little lighter towards the top.
    shade = int(40 * (SIZE - y) / SIZE)
    return (min(255, 30 + shade), min(255, 100 + shade), 200, 255)


def main(out_path):
    rows = []
    for y in range(SIZE - 1, -1, -1):  # bottom-up, as a BMP stores it
        for x in range(SIZE):
            r, g, b, a = pixel(x, y)
            rows.append(struct.pack("<BBBB", b, g, r, a))
    xor = b"".join(rows)
    mask_row = b"\x00" * 4  # 32 one-bit pixels; alpha decides, so the mask is all opaque
    and_mask = mask_row * SIZE
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, len(xor) + len(and_mask),
                         0, 0, 0, 0)
    image = header + xor + and_mask
    icondir = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    with open(out_path, "wb") as out:
        out.write(icondir + entry + image)


if __name__ == "__main__":
    main(sys.argv[1])
