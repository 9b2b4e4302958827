"""Small pieces for the reports' pictures: the document, labels laid out so
that none overlaps another, a log axis."""

from __future__ import annotations

import math
from typing import Callable, Sequence

# An upper bound of a sans-serif glyph's advance, in font sizes: wider than
# DejaVu Sans' widest lowercase and digits, so estimated boxes never undercut
# what the browser draws.
GLYPH_EM = 0.64


def text_width(text: str, font_px: float) -> float:
    return len(text) * font_px * GLYPH_EM


class Svg:
    def __init__(self, width: float, height: float) -> None:
        self.width = width
        self.height = height

    def wrap(self, parts: Sequence[str]) -> str:
        w, h = self.width, math.ceil(self.height)
        return "\n".join([f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" '
                          f'viewBox="0 0 {w} {h}" font-family="sans-serif" font-size="12">',
                          '<rect width="100%" height="100%" fill="white"/>', *parts,
                          '</svg>']) + "\n"


class Layout:
    """Rows of labels below `top`: a label goes into the first row where it
    does not touch the one before it."""

    GAP = 6.0

    def __init__(self, top: float, row_h: float, left: float, right: float) -> None:
        self.top = top
        self.row_h = row_h
        self.left = left
        self.right = right
        self.ends: list[float] = []  # per row: where its last label ends

    def place(self, x: float, width: float, flow: bool = False,
              shift: float = 0.0) -> tuple[float, float]:
        """Where a label of that width that would start at x goes: (x, the
        baseline's y). It may move right by up to `shift` in a row rather than
        go to the next one. flow: after the last label, on a new row when full."""
        start = max(self.left, min(x, self.right - width))
        if flow:
            if not self.ends:
                self.ends.append(self.left)
            start = self.ends[-1] + (self.GAP if self.ends[-1] > self.left else 0)
            if start + width > self.right:
                self.ends.append(self.left)
                start = self.left
            row = len(self.ends) - 1
        else:
            row = len(self.ends)
            for r, end in enumerate(self.ends):
                moved = max(start, end + self.GAP)
                if moved - start <= shift and moved + width <= self.right:
                    row, start = r, moved
                    break
            if row == len(self.ends):
                self.ends.append(self.left)
        self.ends[row] = start + width
        return start, self.top + row * self.row_h + self.row_h - 3

    @property
    def bottom(self) -> float:
        return self.top + len(self.ends) * self.row_h


def log_axis(x0: float, x1: float, lo: float,
             hi: float) -> tuple[list[tuple[float, float]], Callable[[float], float]]:
    """Ticks [(value, x)] at the powers of ten from lo up past hi, and the
    mapping from a value to its x."""
    a, b = math.floor(math.log10(lo)), math.ceil(math.log10(hi))
    b = max(b, a + 1)

    def to_x(v: float) -> float:
        return x0 + (math.log10(max(v, lo)) - a) / (b - a) * (x1 - x0)

    return [(10.0 ** k, to_x(10.0 ** k)) for k in range(a, b + 1)], to_x
