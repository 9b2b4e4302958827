"""A scenario's report directory: the event log, the latency table and a
timeline picture (SVG, one lane per node coloured by state, fault markers),
with an index page that shows both in a browser."""

from __future__ import annotations

import html
import json
import os
import shutil
from typing import TYPE_CHECKING, Any, Optional, Sequence

from .monitor import STATE_PROCS, Event
from .states import daemon_name
from .view import describe

if TYPE_CHECKING:
    from .mesh import Lab
    from .monitor import Monitor

STATE_FILL = {"ONLINE": "#2e9e44", "OFFLINE": "#d0342c", "FAP.LOST": "#e8a317",
              "-": "#b8b8b8"}
LED_FILL = {"green": "#2e9e44", "red": "#d0342c", "blue": "#2f6fd6", "white": "#f4f4f4",
            "off": "#444444"}
COLUMNS = ("step", "node", "expected", "rule", "since", "limit (s)", "measured (s)", "result")
RESULT_WORDS = {True: "met", False: "NOT MET", None: "n/a"}


def fmt(v: Optional[float]) -> str:
    return "-" if v is None else f"{v:.3f}"


def latency_table(results: Sequence[dict[str, Any]]) -> str:
    lines = ["| " + " | ".join(COLUMNS) + " |", "|" + "---|" * len(COLUMNS)]
    for x in results:
        res = RESULT_WORDS[x["ok"]]
        if x["note"]:
            res += f" ({x['note']})"
        cells = (x["step"], x["node"], x["expect"], x["rule"], x["since"], fmt(x["limit"]),
                 fmt(x["measured"]), res)
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


Segment = tuple[float, float, str, Optional[int]]


def segments(events: Sequence[Event], node: str, t_end: float) -> list[Segment]:
    """[(t_from, t_to, state name, status)] of one node."""
    out: list[Segment] = []
    cur: Optional[int] = None
    since = 0.0
    started = False
    for e in events:
        if e["node"] != node:
            continue
        if e["kind"] in ("change", "state") and not e.get("stale"):
            status = e["status"]
        elif e["kind"] == "proc" and e["proc"] in STATE_PROCS:
            status = None  # the daemon (or its bus) is gone: unknown
        else:
            continue
        if started and status == cur:
            continue
        if started:
            out.append((since, e["t"], daemon_name(cur), cur))
        cur, since, started = status, e["t"], True
    if started:
        out.append((since, t_end, daemon_name(cur), cur))
    return out


class Svg:
    """The timeline's geometry: lanes of lane_h pixels from top, time from left."""

    lane_h, top, left, width = 34, 40, 70, 1100

    def __init__(self, nodes: Sequence[str], t0: float, t_end: float) -> None:
        self.t0 = t0
        self.duration = max(t_end - t0, 1.0)
        self.scale = (self.width - self.left - 20) / self.duration
        self.base = self.top + self.lane_h * len(nodes)
        self.height = self.base + 80

    def x(self, t: float) -> float:
        return self.left + (t - self.t0) * self.scale


def axis(g: Svg) -> list[str]:
    parts = []
    step = next(s for s in (1, 2, 5, 10, 20, 30, 60, 120, 300, 600) if g.duration / s <= 12)
    t = 0.0
    while t <= g.duration:
        x = g.x(g.t0 + t)
        parts.append(f'<line x1="{x:.1f}" y1="{g.top}" x2="{x:.1f}" y2="{g.base}" stroke="#ddd"/>')
        parts.append(f'<text x="{x:.1f}" y="{g.base + 14}" text-anchor="middle" fill="#555">'
                     f'{t:g}s</text>')
        t += step
    return parts


TRUTH_FILL = {"ONLINE": "#2e9e44", "OFFLINE": "#d0342c", "FAP.LOST+OFFLINE": "#e8a317",
              "ONLINE/OFFLINE": "#9bc7e8", "-": "#ffffff"}
Truth = dict[str, list[tuple[float, str]]]  # node -> [(from t, what the model expects)]


def truth_strip(g: Svg, y: int, segs: Sequence[tuple[float, str]], t_end: float) -> list[str]:
    """The model's expectation as a thin strip above a lane."""
    out = []
    for i, (t, text) in enumerate(segs):
        b = segs[i + 1][0] if i + 1 < len(segs) else t_end
        out.append(f'<rect class="truth" data-expect="{html.escape(text)}" x="{g.x(t):.1f}" '
                   f'y="{y}" width="{max(1.0, g.x(b) - g.x(t)):.1f}" height="4" '
                   f'fill="{TRUTH_FILL.get(text, "#888")}"><title>model: {html.escape(text)} '
                   f'{t - g.t0:.3f}-{b - g.t0:.3f} s</title></rect>')
    return out


def lane(g: Svg, i: int, node: str, events: Sequence[Event], t_end: float,
         truth: Optional[Truth] = None) -> list[str]:
    y = g.top + i * g.lane_h
    parts = [f'<g class="lane" data-node="{node}">', f'<text x="8" y="{y + 20}">{node}</text>',
             f'<rect x="{g.left}" y="{y + 4}" width="{(t_end - g.t0) * g.scale:.1f}" height="22" '
             'fill="#b8b8b8"/>']
    if truth and node in truth:
        parts += truth_strip(g, y - 1, truth[node], t_end)
    for a, b, name, status in segments(events, node, t_end):
        value = -1 if status is None else status
        parts.append(f'<rect class="state" data-state="{name}" x="{g.x(a):.1f}" y="{y + 4}" '
                     f'width="{max(1.0, (b - a) * g.scale):.1f}" height="22" '
                     f'fill="{STATE_FILL.get(name)}"><title>{node} {name} ({value}) '
                     f'{a - g.t0:.3f}-{b - g.t0:.3f} s</title></rect>')
    # the LED as a thin strip under the lane
    leds = [e for e in events if e["node"] == node and e["kind"] == "led"]
    for k, e in enumerate(leds):
        t_next = leds[k + 1]["t"] if k + 1 < len(leds) else t_end
        dash = ' stroke-dasharray="3 2" stroke="#000" stroke-width="0.5"' if e["blink"] else ""
        parts.append(f'<rect class="led" x="{g.x(e["t"]):.1f}" y="{y + 27}" '
                     f'width="{max(1.0, (t_next - e["t"]) * g.scale):.1f}" height="5" '
                     f'fill="{LED_FILL.get(e["colour"], "#444")}"{dash}/>')
    parts.append('</g>')
    return parts


def faults(g: Svg, events: Sequence[Event]) -> list[str]:
    parts = []
    for k, e in enumerate(ev for ev in events if ev["kind"] == "fault"):
        fx = g.x(e["t"])
        ty = g.base + 30 + 13 * (k % 3)
        parts.append(f'<g class="fault"><line x1="{fx:.1f}" y1="{g.top - 4}" x2="{fx:.1f}" '
                     f'y2="{g.base}" stroke="#000" stroke-dasharray="4 3"/>'
                     f'<text x="{fx + 2:.1f}" y="{ty}" font-size="11" '
                     f'transform="rotate(-20 {fx + 2:.1f} {ty})">{html.escape(e["what"])}</text>'
                     '</g>')
    return parts


def legend(g: Svg) -> list[str]:
    x0 = g.left + 330
    return [f'<rect x="{x0 + j * 95}" y="8" width="12" height="12" fill="{fill}"/>'
            f'<text x="{x0 + j * 95 + 16}" y="19">{name}</text>'
            for j, (name, fill) in enumerate(list(STATE_FILL.items())[:3])]


def timeline_svg(nodes: Sequence[str], events: Sequence[Event], t0: float, t_end: float,
                 truth: Optional[Truth] = None) -> str:
    g = Svg(nodes, t0, t_end)
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{g.width}" height="{g.height}" '
             f'viewBox="0 0 {g.width} {g.height}" font-family="sans-serif" font-size="12">',
             '<rect width="100%" height="100%" fill="white"/>',
             f'<text x="{g.left}" y="20" font-size="14" font-weight="bold">linkvane lab timeline '
             f'({g.duration:.1f} s)</text>']
    parts += axis(g)
    for i, node in enumerate(nodes):
        parts += lane(g, i, node, events, t_end, truth)
    parts += faults(g, events)
    parts += legend(g)
    parts.append('</svg>')
    return "\n".join(parts) + "\n"


def index_html(table: str, svg: str, failure: Optional[str], have: Sequence[str]) -> str:
    rows = "".join("<tr>" + "".join(f"<td>{html.escape(c.strip())}</td>"
                                    for c in line.strip("|").split("|")) + "</tr>"
                   for line in table.splitlines()[2:])
    failed = f"<p><b>failed: {html.escape(failure)}</b></p>" if failure else ""
    head = "".join(f"<th>{html.escape(c)}" for c in COLUMNS)
    pieces = html.escape(", ".join(have) or "none")
    return ("<!doctype html><meta charset=utf-8><title>linkvane lab report</title>"
            "<style>body{font-family:sans-serif}td{border:1px solid #ccc;padding:2px 6px}"
            f"</style><h1>linkvane lab report</h1><p>pieces: {pieces}"
            f"</p>{failed}<div id=timeline>{svg}</div><table><tr>{head}</tr>{rows}</table>"
            "<p><a href=events.txt>event log</a></p>")


def curves_svg(samples: Sequence[Any], t0: float) -> str:
    """Resident size and open descriptors of each node's daemon over time, one
    line per daemon process (a restart starts a new line)."""
    width, h, left, top, plot = 1100, 180, 70, 30, 900
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" '
             f'height="{2 * h + 2 * top + 20}" font-family="sans-serif" font-size="12">',
             '<rect width="100%" height="100%" fill="white"/>']
    if not samples:
        return "\n".join(parts + ['<text x="10" y="20">no samples</text>', "</svg>"]) + "\n"
    nodes = sorted({s.node for s in samples})
    span = max(max(s.t for s in samples) - t0, 1.0)
    palette = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2",
               "#7f7f7f", "#bcbd22", "#17becf")
    for k, (field, label) in enumerate((("rss_kib", "resident KiB"), ("fds", "open fds"))):
        y0 = top + k * (h + top)
        lo = min(getattr(s, field) for s in samples) - 1
        hi = max(getattr(s, field) for s in samples) + 1
        parts.append(f'<text x="{left}" y="{y0 - 8}" font-weight="bold">{label} '
                     f'({lo + 1}..{hi - 1})</text>')
        parts.append(f'<rect x="{left}" y="{y0}" width="{plot}" height="{h}" fill="none" '
                     'stroke="#ccc"/>')
        for i, node in enumerate(nodes):
            colour = palette[i % len(palette)]
            pids: dict[int, list[str]] = {}
            for s in samples:
                if s.node == node:
                    x = left + (s.t - t0) / span * plot
                    y = y0 + h - (getattr(s, field) - lo) / (hi - lo) * h
                    pids.setdefault(s.pid, []).append(f"{x:.1f},{y:.1f}")
            for pts in pids.values():
                parts.append(f'<polyline fill="none" stroke="{colour}" points="{" ".join(pts)}"/>')
            if k == 0:
                parts.append(f'<text x="{left + plot + 20}" y="{top + 14 * i + 10}" '
                             f'fill="{colour}">{node}</text>')
    parts.append(f'<text x="{left}" y="{2 * h + 2 * top + 12}" fill="#555">0 .. {span:.0f} s'
                 '</text></svg>')
    return "\n".join(parts) + "\n"


def write(directory: str, lab: "Lab", monitor: "Monitor", results: Sequence[dict[str, Any]],
          failure: Optional[str], have: Sequence[str], truth: Optional[Truth] = None) -> str:
    os.makedirs(directory, exist_ok=True)
    with monitor.cond:
        events = list(monitor.events)
    t0 = monitor.t0
    t_last = max([e["t"] for e in events] + [t0 + 1.0])
    # a little past the last event, so its state shows
    t_end = t_last + max(0.5, 0.05 * (t_last - t0))
    nodes = [n.name for n in lab.nodes]

    def put(name: str, text: str) -> None:
        with open(os.path.join(directory, name), "w") as f:
            f.write(text)

    put("events.jsonl", "".join(json.dumps(dict(e, t_rel=round(e["t"] - t0, 6))) + "\n"
                                for e in events))
    put("events.txt", "\n".join(describe(e, t0) for e in events) + "\n")
    put("results.json", json.dumps({"failure": failure, "pieces": list(have),
                                    "results": list(results)}, indent=1))
    table = latency_table(results)
    put("latency.md", table)
    svg = timeline_svg(nodes, events, t0, t_end, truth)
    put("timeline.svg", svg)
    for n in lab.nodes:
        for log in ("console.log", "syslog.log"):
            src = os.path.join(n.root, log)
            if os.path.exists(src):
                shutil.copy(src, os.path.join(directory, f"{n.name}-{log}"))
    put("index.html", index_html(table, svg, failure, have))
    return directory
