"""A scenario's report directory: the event log, the latency table and two
pictures with an index page that shows them in a browser: the detection
latencies beside their limits (latency.svg), and the timeline (timeline.svg:
one lane per node coloured by state, its LED as a strip, the faults as
markers, each state change as a tick)."""

from __future__ import annotations

import bisect
import html
import json
import os
import shutil
import time
from typing import TYPE_CHECKING, Any, Optional, Sequence

from .monitor import STATE_PROCS, Event
from .states import LABELS, State, label
from .svg import Layout, Svg, log_axis, text_width
from .view import describe

if TYPE_CHECKING:
    from .mesh import Lab
    from .monitor import Monitor

NO_STATE = "#b8b8b8"  # no daemon seen: before its first answer, or while it is gone
STATE_FILL = {
    State.ONLINE: "#2e9e44",
    State.OFFLINE: "#d0342c",
    State.UNCERTAIN_ONLINE: "#9ad3a8",
    State.UNCERTAIN_OFFLINE: "#f2a29b",
    State.FAP_LOST: "#e8a317",
    State.FAP_LOST_OFFLINE: "#8e44ad",
    State.FAP_LOST_UNCERTAIN: "#f3d27a",
    State.START: "#5d6d8e",
}
LED_FILL = {"green": "#2e9e44", "red": "#d0342c", "blue": "#2f6fd6", "white": "#f4f4f4",
            "off": "#444444"}
COLUMNS = ("step", "node", "expected", "rule", "since", "limit (s)", "slack (s)", "applied (s)",
           "measured (s)", "result")
RESULT_WORDS = {True: "met", False: "NOT MET", None: "n/a"}


def fill(status: Optional[int]) -> str:
    if status is None:
        return NO_STATE
    try:
        return STATE_FILL[State(status)]
    except ValueError:
        return NO_STATE  # a value the daemon does not make


def fmt(v: Optional[float]) -> str:
    return "-" if v is None else f"{v:.3f}"


def latency_table(results: Sequence[dict[str, Any]]) -> str:
    """Each expectation: the limit the daemon's timers give, the slack a loaded
    machine gets on top, the limit applied, and what was measured."""
    lines = ["| " + " | ".join(COLUMNS) + " |", "|" + "---|" * len(COLUMNS)]
    for x in results:
        res = RESULT_WORDS[x["ok"]]
        if x["note"]:
            res += f" ({x['note']})"
        cells = (x["step"], x["node"], x["expect"], x["rule"], x["since"], fmt(x["limit"]),
                 fmt(x["slack"]), fmt(x["limit"] + x["slack"]), fmt(x["measured"]), res)
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


Segment = tuple[float, float, str, Optional[int]]


def segments(events: Sequence[Event], node: str, t_end: float) -> list[Segment]:
    """[(t_from, t_to, state name, status)] of one node; an answer that was
    older than a notification (stale) is left out."""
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
            out.append((since, e["t"], label(cur), cur))
        cur, since, started = status, e["t"], True
    if started:
        out.append((since, t_end, label(cur), cur))
    return out


# -- the timeline --------------------------------------------------------------------

LANE_H, TOP, LEFT, WIDTH = 34, 40, 70, 1100
MARK_FONT = 11
MARK_SHIFT = float(WIDTH)  # a label may sit anywhere right of its marker in a row


class Timeline:
    """The geometry: lanes of LANE_H pixels from TOP, time from LEFT."""

    def __init__(self, nodes: Sequence[str], t0: float, t_end: float) -> None:
        self.t0 = t0
        self.duration = max(t_end - t0, 1.0)
        self.scale = (WIDTH - LEFT - 20) / self.duration
        self.base = TOP + LANE_H * len(nodes)

    def x(self, t: float) -> float:
        return LEFT + (t - self.t0) * self.scale


def axis(g: Timeline) -> list[str]:
    parts = []
    step = next(s for s in (1, 2, 5, 10, 20, 30, 60, 120, 300, 600) if g.duration / s <= 12)
    t = 0.0
    while t <= g.duration:
        x = g.x(g.t0 + t)
        parts.append(f'<line x1="{x:.1f}" y1="{TOP}" x2="{x:.1f}" y2="{g.base}" stroke="#ddd"/>')
        parts.append(f'<text class="tick" x="{x:.1f}" y="{g.base + 14}" text-anchor="middle" '
                     f'fill="#555">{t:g}s</text>')
        t += step
    return parts


TRUTH_FILL = {"ONLINE": "#2e9e44", "OFFLINE": "#d0342c", "FAP.LOST+OFFLINE": "#8e44ad",
              "ONLINE/OFFLINE": "#9bc7e8", "-": "#ffffff"}
Truth = dict[str, list[tuple[float, str]]]  # node -> [(from t, what the model expects)]


def truth_strip(g: Timeline, y: int, segs: Sequence[tuple[float, str]],
                t_end: float) -> list[str]:
    """The model's expectation as a thin strip above a lane."""
    out = []
    for i, (t, text) in enumerate(segs):
        b = segs[i + 1][0] if i + 1 < len(segs) else t_end
        out.append(f'<rect class="truth" data-expect="{html.escape(text)}" x="{g.x(t):.1f}" '
                   f'y="{y}" width="{max(1.0, g.x(b) - g.x(t)):.1f}" height="4" '
                   f'fill="{TRUTH_FILL.get(text, "#888")}"><title>model: {html.escape(text)} '
                   f'{t - g.t0:.3f}-{b - g.t0:.3f} s</title></rect>')
    return out


def lane(g: Timeline, i: int, node: str, events: Sequence[Event], t_end: float,
         truth: Optional[Truth] = None) -> list[str]:
    y = TOP + i * LANE_H
    parts = [f'<g class="lane" data-node="{node}">', f'<text x="8" y="{y + 20}">{node}</text>',
             f'<rect class="unseen" x="{LEFT}" y="{y + 4}" '
             f'width="{(t_end - g.t0) * g.scale:.1f}" height="22" fill="{NO_STATE}"/>']
    if truth and node in truth:
        parts += truth_strip(g, y - 1, truth[node], t_end)
    for k, (a, b, name, status) in enumerate(segments(events, node, t_end)):
        value = "-" if status is None else status
        parts.append(f'<rect class="state" data-state="{name}" data-value="{value}" '
                     f'x="{g.x(a):.1f}" y="{y + 4}" width="{max(1.0, (b - a) * g.scale):.1f}" '
                     f'height="22" fill="{fill(status)}"><title>{node} {name} ({value}) '
                     f'{a - g.t0:.3f}-{b - g.t0:.3f} s</title></rect>')
        if k:
            # the effect: a tick where the state changed, apart from the causes' lines
            x = g.x(a)
            parts.append(f'<path class="change" d="M{x - 4:.1f},{y} L{x + 4:.1f},{y} '
                         f'L{x:.1f},{y + 6} Z" fill="#000"/>')
    # the LED as a thin strip under the lane
    leds = [e for e in events if e["node"] == node and e["kind"] == "led"]
    for k, e in enumerate(leds):
        t_next = leds[k + 1]["t"] if k + 1 < len(leds) else t_end
        dash = ' stroke-dasharray="3 2" stroke="#000" stroke-width="0.5"' if e["blink"] else ""
        parts.append(f'<rect class="led" data-colour="{e["colour"]}" x="{g.x(e["t"]):.1f}" '
                     f'y="{y + 27}" width="{max(1.0, (t_next - e["t"]) * g.scale):.1f}" '
                     f'height="5" fill="{LED_FILL.get(e["colour"], "#444")}"{dash}/>')
    parts.append('</g>')
    return parts


CAUSE_FONT = 10


def causes(g: Timeline, i: int, node: str, events: Sequence[Event]) -> list[str]:
    """The daemon's cause of each change, written into the lane where it
    begins; a label that would run into the one before it (or past the
    picture) is left out, its cause kept in a title and in events.txt."""
    y = TOP + i * LANE_H + 20
    parts = []
    last: Optional[tuple[int, str]] = None
    free = 0.0
    for e in events:
        if e["node"] != node or e["kind"] != "cause" or e.get("stale"):
            continue
        if (e["status"], e["cause"]) == last:
            continue
        last = (e["status"], e["cause"])
        x = g.x(e["t"]) + 2
        text = html.escape(str(e["cause"]))
        title = (f'<title>{node} {html.escape(label(e["status"]))} ({e["status"]}): {text}, '
                 f'{e["t"] - g.t0:.3f} s</title>')
        w = text_width(text, CAUSE_FONT)
        if x < free or x + w > WIDTH - 4:
            parts.append(f'<g class="cause" data-cause="{text}">{title}</g>')
            continue
        free = x + w + 4
        parts.append(f'<g class="cause" data-cause="{text}">{title}<text x="{x:.1f}" y="{y}" '
                     f'font-size="{CAUSE_FONT}" fill="#000">{text}</text></g>')
    return parts


def faults(g: Timeline, events: Sequence[Event]) -> tuple[list[str], float]:
    """The fault markers, their labels in rows below the time axis so that
    none overlaps another; returns the parts and where the labels end."""
    layout = Layout(top=g.base + 34, row_h=MARK_FONT + 4, left=4, right=WIDTH - 4)
    parts = []
    for e in (ev for ev in events if ev["kind"] == "fault"):
        fx = g.x(e["t"])
        text = e["what"]
        # close faults share a row, side by side, each led to from its marker
        x, y = layout.place(fx, text_width(text, MARK_FONT), shift=MARK_SHIFT)
        parts.append(f'<g class="fault"><line x1="{fx:.1f}" y1="{TOP - 4}" x2="{fx:.1f}" '
                     f'y2="{g.base}" stroke="#000" stroke-dasharray="4 3"/>'
                     f'<line x1="{fx:.1f}" y1="{g.base + 18}" x2="{x:.1f}" y2="{y - MARK_FONT}" '
                     f'stroke="#999"/>'
                     f'<text class="mark" x="{x:.1f}" y="{y:.1f}" font-size="{MARK_FONT}">'
                     f'{html.escape(text)}</text></g>')
    return parts, layout.bottom


def legend(y: float) -> tuple[list[str], float]:
    """Every state value's colour, the colour of no state, the LED's colours."""
    items = [(LABELS[s] + f" ({int(s)})", c, "state") for s, c in STATE_FILL.items()]
    items.append(("no daemon seen", NO_STATE, "state"))
    items += [(f"LED {name}", c, "led") for name, c in LED_FILL.items()]
    items.append(("LED blinking", "#ffffff", "blink"))
    layout = Layout(top=y + 12, row_h=18, left=LEFT, right=WIDTH - 10)
    parts = ['<g class="legend">']
    for text, colour, kind in items:
        w = 16 + text_width(text, 12)
        x, ty = layout.place(0, w, flow=True)
        dash = ' stroke="#000" stroke-dasharray="3 2"' if kind == "blink" else ""
        box = (f'<rect x="{x:.1f}" y="{ty - 10:.1f}" width="12" height="12" fill="{colour}"'
               f'{dash}/>')
        if kind == "led":
            box = (f'<rect x="{x:.1f}" y="{ty - 4:.1f}" width="12" height="5" '
                   f'fill="{colour}" stroke="#888" stroke-width="0.5"/>')
        parts.append(f'<g class="item" data-kind="{kind}">{box}'
                     f'<text x="{x + 16:.1f}" y="{ty:.1f}">{html.escape(text)}</text></g>')
    parts.append('</g>')
    return parts, layout.bottom


def timeline_svg(nodes: Sequence[str], events: Sequence[Event], t0: float, t_end: float,
                 truth: Optional[Truth] = None) -> str:
    g = Timeline(nodes, t0, t_end)
    body = axis(g)
    for i, node in enumerate(nodes):
        body += lane(g, i, node, events, t_end, truth)
        body += causes(g, i, node, events)
    marks, y = faults(g, events)
    body += marks
    keys, y = legend(y)
    body += keys
    svg = Svg(WIDTH, y + 8)
    return svg.wrap([f'<text x="{LEFT}" y="20" font-size="14" font-weight="bold">linkvane lab '
                     f'timeline ({g.duration:.1f} s)</text>'] + body)


# -- the latencies -------------------------------------------------------------------

LAT_LEFT, LAT_ROW = 330, 22


def latency_svg(results: Sequence[dict[str, Any]], title: str) -> str:
    """One row per expectation run: the latency measured (a bar, green when
    met), the limit the daemon's timers give (a black tick) and the slack on
    top (a grey band), on a log axis from 1 ms to the largest limit."""
    rows = [x for x in results if x["ok"] is not None]
    top = 46
    hi = max([x["limit"] + x["slack"] for x in rows if x["limit"] is not None] +
             [x["measured"] or 0 for x in rows] + [1])
    axis_x, to_x = log_axis(LAT_LEFT, WIDTH - 30, 0.001, hi)
    parts = [f'<text x="8" y="20" font-size="14" font-weight="bold">{html.escape(title)}</text>',
             '<text x="8" y="36" fill="#555">bar: measured (green met, red not); black tick: '
             'the limit of the daemon\'s timers; grey: the slack on top</text>']
    bottom = top + LAT_ROW * len(rows)
    for t, xt in axis_x:
        parts.append(f'<line x1="{xt:.1f}" y1="{top}" x2="{xt:.1f}" y2="{bottom}" stroke="#eee"/>'
                     f'<text class="tick" x="{xt:.1f}" y="{bottom + 14}" text-anchor="middle" '
                     f'fill="#555">{t:g}s</text>')
    for i, x in enumerate(rows):
        y = top + i * LAT_ROW
        name = f"{x['step']}: {x['node']} {x['expect']}"
        parts.append(f'<g class="latency" data-ok="{str(x["ok"]).lower()}">'
                     f'<text x="8" y="{y + 15}">{html.escape(name[:48])}</text>')
        if x["limit"] is not None:
            lim, app = to_x(max(x["limit"], 0.001)), to_x(x["limit"] + x["slack"])
            parts.append(f'<rect x="{lim:.1f}" y="{y + 3}" width="{max(1.0, app - lim):.1f}" '
                         f'height="16" fill="#ddd"/><line x1="{lim:.1f}" y1="{y + 1}" '
                         f'x2="{lim:.1f}" y2="{y + 21}" stroke="#000" stroke-width="2"/>')
        if x["measured"] is not None:
            m = to_x(max(x["measured"], 0.001))
            colour = "#2e9e44" if x["ok"] else "#d0342c"
            # the figure right of the bar, or inside its end when that is the edge
            tx, anchor = (m + 4, "start") if m < WIDTH - 90 else (m - 4, "end")
            parts.append(f'<rect class="measured" x="{LAT_LEFT}" y="{y + 6}" '
                         f'width="{max(1.0, m - LAT_LEFT):.1f}" height="10" fill="{colour}">'
                         f'<title>{x["measured"]:.3f} s</title></rect>'
                         f'<text x="{tx:.1f}" y="{y + 15}" font-size="10" fill="#333" '
                         f'text-anchor="{anchor}">{x["measured"]:.3f} s</text>')
        else:
            parts.append(f'<text x="{LAT_LEFT + 4}" y="{y + 15}" fill="#555">'
                         f'{html.escape(x["note"] or "not measured")}</text>')
        parts.append('</g>')
    return Svg(WIDTH, bottom + 24).wrap(parts)


def fault_latencies(events: Sequence[Event], nodes: Sequence[str]) -> list[dict[str, Any]]:
    """Without expectations (a chaos run): for each fault, each node's first
    change of state before the next fault, and how long after the fault."""
    out: list[dict[str, Any]] = []
    faults = [e for e in events if e["kind"] == "fault"]
    for node in nodes:
        states = [e for e in events if e["node"] == node and e["kind"] in ("change", "state")
                  and not e.get("stale")]
        times = [e["t"] for e in states]
        for k, f in enumerate(faults):
            end = faults[k + 1]["t"] if k + 1 < len(faults) else float("inf")
            i = bisect.bisect_left(times, f["t"])
            before = states[i - 1]["status"] if i else None
            for e in states[i:]:
                if e["t"] >= end:
                    break
                if e["status"] != before:
                    out.append({"step": f["what"], "node": node, "expect": label(e["status"]),
                                "limit": None, "slack": 0.0, "measured": e["t"] - f["t"],
                                "ok": True, "note": "", "fault": k})
                    break
    return sorted(out, key=lambda x: (x["fault"], nodes.index(x["node"])))


def distribution_svg(runs: Sequence[Sequence[dict[str, Any]]], title: str) -> str:
    """Across repeated runs: per expectation each run's latency as a dot, with
    the limit and the slack as in latency_svg."""
    keys: dict[tuple[str, str, str], list[dict[str, Any]]] = {}
    for results in runs:
        for x in results:
            if x["ok"] is not None:
                keys.setdefault((x["step"], x["node"], x["expect"]), []).append(x)
    top = 46
    values = [x["measured"] or 0 for xs in keys.values() for x in xs]
    hi = max([xs[0]["limit"] + xs[0]["slack"] for xs in keys.values()] + values + [1])
    axis_x, to_x = log_axis(LAT_LEFT, WIDTH - 30, 0.001, hi)
    bottom = top + LAT_ROW * len(keys)
    parts = [f'<text x="8" y="20" font-size="14" font-weight="bold">{html.escape(title)}</text>',
             f'<text x="8" y="36" fill="#555">{len(runs)} runs; dot: one run (red: not met); '
             'black tick: the limit; grey: the slack</text>']
    for t, xt in axis_x:
        parts.append(f'<line x1="{xt:.1f}" y1="{top}" x2="{xt:.1f}" y2="{bottom}" stroke="#eee"/>'
                     f'<text class="tick" x="{xt:.1f}" y="{bottom + 14}" text-anchor="middle" '
                     f'fill="#555">{t:g}s</text>')
    for i, ((step, node, expect), xs) in enumerate(keys.items()):
        y = top + i * LAT_ROW
        lim, app = to_x(max(xs[0]["limit"], 0.001)), to_x(xs[0]["limit"] + xs[0]["slack"])
        parts.append(f'<text x="8" y="{y + 15}">{html.escape(f"{step}: {node} {expect}"[:48])}'
                     f'</text><rect x="{lim:.1f}" y="{y + 3}" width="{max(1.0, app - lim):.1f}" '
                     f'height="16" fill="#ddd"/><line x1="{lim:.1f}" y1="{y + 1}" x2="{lim:.1f}" '
                     f'y2="{y + 21}" stroke="#000" stroke-width="2"/>')
        for x in xs:
            if x["measured"] is not None:
                colour = "#2e9e44" if x["ok"] else "#d0342c"
                parts.append(f'<circle class="run" cx="{to_x(max(x["measured"], 0.001)):.1f}" '
                             f'cy="{y + 11}" r="3.5" fill="{colour}" fill-opacity="0.6"/>')
    return Svg(WIDTH, bottom + 24).wrap(parts)


def distribution_table(runs: Sequence[Sequence[dict[str, Any]]]) -> str:
    keys: dict[tuple[str, str, str], list[dict[str, Any]]] = {}
    for results in runs:
        for x in results:
            if x["ok"] is not None:
                keys.setdefault((x["step"], x["node"], x["expect"]), []).append(x)
    lines = ["| step | node | expected | applied (s) | runs | met | min (s) | median (s) | "
             "max (s) |", "|---|---|---|---|---|---|---|---|---|"]
    for (step, node, expect), xs in keys.items():
        v = sorted(x["measured"] for x in xs if x["measured"] is not None)
        med = v[len(v) // 2] if v else None
        lines.append(f"| {step} | {node} | {expect} | {fmt(xs[0]['limit'] + xs[0]['slack'])} | "
                     f"{len(xs)} | {sum(1 for x in xs if x['ok'])} | "
                     f"{fmt(v[0] if v else None)} | {fmt(med)} | {fmt(v[-1] if v else None)} |")
    return "\n".join(lines) + "\n"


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
    for k, (field, title) in enumerate((("rss_kib", "resident KiB"), ("fds", "open fds"))):
        y0 = top + k * (h + top)
        lo = min(getattr(s, field) for s in samples) - 1
        hi = max(getattr(s, field) for s in samples) + 1
        parts.append(f'<text x="{left}" y="{y0 - 8}" font-weight="bold">{title} '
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


# -- the directory -------------------------------------------------------------------

PAGE_STYLE = ("body{font-family:sans-serif}td,th{border:1px solid #ccc;padding:2px 6px}"
              "table{border-collapse:collapse}")


def index_html(table: str, pictures: Sequence[str], failure: Optional[str],
               have: Sequence[str]) -> str:
    rows = "".join("<tr>" + "".join(f"<td>{html.escape(c.strip())}</td>"
                                    for c in line.strip("|").split("|")) + "</tr>"
                   for line in table.splitlines()[2:])
    failed = f"<p><b>failed: {html.escape(failure)}</b></p>" if failure else ""
    head = "".join(f"<th>{html.escape(c.strip())}"
                   for c in table.splitlines()[0].strip("|").split("|"))
    pieces = html.escape(", ".join(have) or "none")
    divs = "".join(f"<div class=picture>{p}</div>" for p in pictures)
    return (f"<!doctype html><meta charset=utf-8><title>linkvane lab report</title>"
            f"<style>{PAGE_STYLE}</style><h1>linkvane lab report</h1>"
            f"<p>pieces: {pieces}</p>{failed}{divs}<table><tr>{head}</tr>{rows}</table>"
            "<p><a href=events.txt>event log</a></p>")


def put(directory: str, name: str, text: str) -> None:
    with open(os.path.join(directory, name), "w") as f:
        f.write(text)


def write(directory: str, lab: "Lab", monitor: "Monitor", results: Sequence[dict[str, Any]],
          failure: Optional[str], have: Sequence[str], truth: Optional[Truth] = None,
          title: str = "") -> str:
    os.makedirs(directory, exist_ok=True)
    with monitor.cond:
        events = list(monitor.events)
    t0 = monitor.t0
    # the recording ends now (it may have been quiet for a while), and at
    # least a little past the last event, so its state shows
    t_last = max([e["t"] for e in events] + [t0 + 1.0])
    t_end = max(time.monotonic(), t_last + 0.5)
    nodes = [n.name for n in lab.nodes]
    put(directory, "events.jsonl", "".join(json.dumps(dict(e, t_rel=round(e["t"] - t0, 6)))
                                           + "\n" for e in events))
    put(directory, "events.txt", "\n".join(describe(e, t0) for e in events) + "\n")
    put(directory, "results.json", json.dumps({"failure": failure, "pieces": list(have),
                                               "results": list(results)}, indent=1))
    table = latency_table(results)
    put(directory, "latency.md", table)
    # without expectations: what each fault changed, and when
    rows = list(results) or fault_latencies(events, nodes)
    pictures = []
    if rows:
        lat = latency_svg(rows, f"{title}: detection latencies" if title else
                          "detection latencies (fault -> each node's change)")
        put(directory, "latency.svg", lat)
        pictures.append(lat)
    svg = timeline_svg(nodes, events, t0, t_end, truth)
    put(directory, "timeline.svg", svg)
    for n in lab.nodes:
        for log in ("console.log", "syslog.log"):
            src = os.path.join(n.root, log)
            if os.path.exists(src):
                shutil.copy(src, os.path.join(directory, f"{n.name}-{log}"))
    put(directory, "index.html", index_html(table, pictures + [svg], failure, have))
    return directory


def write_summary(directory: str, title: str, run_dirs: Sequence[str]) -> str:
    """The distribution of the latencies over runs, each with its own report."""
    runs = []
    for d in run_dirs:
        with open(os.path.join(d, "results.json")) as f:
            runs.append(json.load(f)["results"])
    table = distribution_table(runs)
    put(directory, "latency.md", table)
    svg = distribution_svg(runs, f"{title}: detection latencies over {len(runs)} runs")
    put(directory, "latency.svg", svg)
    links = "".join(f'<li><a href="{html.escape(os.path.relpath(d, directory))}/index.html">'
                    f"{html.escape(os.path.basename(d))}</a></li>" for d in run_dirs)
    page = index_html(table, [svg], None, [])
    page = page.replace("<p>pieces: none</p>", "")
    page = page.replace("<p><a href=events.txt>event log</a></p>", "<p>the runs' own reports:</p>")
    put(directory, "index.html", page + f"<ul>{links}</ul>")
    return directory
