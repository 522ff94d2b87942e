#!/usr/bin/env python3
"""Draws the 32x32 Quillarium window icon: a cream "Q" on an ink-blue rounded
square.

Writes two raw files beside this script, the same layout as the bitmaps a system icon
resource hands out (4 bytes a pixel, blue, green, red, alpha, rows top to bottom):
  quillarium-32x32.bgra       colour bitmap, straight (not premultiplied) alpha
  quillarium-32x32.mask.bgra  mask bitmap: 00 00 00 00 where opaque, ff ff ff 00 elsewhere
Standard library only; run it again after changing the drawing and commit both files.
"""
import math
import os

SIZE = 32
SUPER = 4  # supersampling per axis, for smooth edges

INK_TOP = (0x3A, 0x6E, 0xA5)
INK_BOTTOM = (0x1F, 0x3C, 0x64)
CREAM = (0xF7, 0xF1, 0xE3)


def in_rounded_square(x, y):
    lo, hi, r = 1.0, 31.0, 6.5
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_segment(x, y, ax, ay, bx, by, half_width):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx, ay + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= half_width ** 2


def in_letter(x, y):
    d = math.hypot(x - 15.5, y - 14.5)
    ring = 6.0 <= d <= 9.5
    tail = in_segment(x, y, 17.5, 18.5, 25.0, 26.0, 1.7)
    return ring or tail


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    colour = bytearray()
    mask = bytearray()
    n = SUPER * SUPER
    for row in range(SIZE):
        shade = row / (SIZE - 1)
        ink = [round(a + (b - a) * shade) for a, b in zip(INK_TOP, INK_BOTTOM)]
        for col in range(SIZE):
            inside = letter = 0
            for sy in range(SUPER):
                for sx in range(SUPER):
                    x = col + (sx + 0.5) / SUPER
                    y = row + (sy + 0.5) / SUPER
                    if in_rounded_square(x, y):
                        inside += 1
                        if in_letter(x, y):
                            letter += 1
            alpha = round(255 * inside / n)
            mix = letter / inside if inside else 0.0
            r, g, b = (round(i + (c - i) * mix) for i, c in zip(ink, CREAM))
            if alpha == 0:
                r = g = b = 0
            colour += bytes((b, g, r, alpha))
            mask += bytes((0, 0, 0, 0)) if alpha >= 128 else bytes((0xFF, 0xFF, 0xFF, 0))
    with open(os.path.join(here, "quillarium-32x32.bgra"), "wb") as f:
        f.write(colour)
    with open(os.path.join(here, "quillarium-32x32.mask.bgra"), "wb") as f:
        f.write(mask)


if __name__ == "__main__":
    main()
