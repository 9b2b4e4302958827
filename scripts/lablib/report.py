"""A scenario's report directory: the event log, the latency table and a
timeline picture (SVG, one lane per node coloured by state, fault markers),
with an index page that shows both in a browser."""

import html
import json
import os
import shutil

from monitor import conn_name
from view import describe

STATE_FILL = {"ONLINE": "#2e9e44", "OFFLINE": "#d0342c", "FAP.LOST": "#e8a317",
              "-": "#b8b8b8"}
LED_FILL = {"green": "#2e9e44", "red": "#d0342c", "blue": "#2f6fd6", "white": "#f4f4f4",
            "off": "#444444"}


def fmt(v):
    return "-" if v is None else "%.3f" % v


def latency_table(results):
    lines = ["| step | node | expected | rule | since | limit (s) | measured (s) | result |",
             "|---|---|---|---|---|---|---|---|"]
    for x in results:
        res = {True: "met", False: "NOT MET", None: "n/a"}[x["ok"]]
        if x["note"]:
            res += " (%s)" % x["note"]
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            x["step"], x["node"], x["expect"], x["rule"], x["since"], fmt(x["limit"]),
            fmt(x["measured"]), res))
    return "\n".join(lines) + "\n"


def segments(events, node, t_end):
    """[(t_from, t_to, state name, status)] of one node."""
    out = []
    cur, since = None, None
    started = False
    for e in events:
        if e["node"] != node:
            continue
        if e["kind"] in ("change", "state"):
            status = e["status"]
        elif e["kind"] == "proc" and e["proc"] in ("linkvane", "ubusd"):
            status = None  # the daemon (or its bus) is gone: unknown
        else:
            continue
        if started and status == cur:
            continue
        if started:
            out.append((since, e["t"], conn_name(cur), cur))
        cur, since, started = status, e["t"], True
    if started:
        out.append((since, t_end, conn_name(cur), cur))
    return out


def timeline_svg(nodes, events, t0, t_end):
    lane_h, top, left, width = 34, 40, 70, 1100
    duration = max(t_end - t0, 1.0)
    scale = (width - left - 20) / duration
    height = top + lane_h * len(nodes) + 80
    x = lambda t: left + (t - t0) * scale  # noqa: E731
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
             'viewBox="0 0 %d %d" font-family="sans-serif" font-size="12">' %
             (width, height, width, height),
             '<rect width="100%" height="100%" fill="white"/>',
             '<text x="%d" y="20" font-size="14" font-weight="bold">linkvane lab timeline '
             '(%.1f s)</text>' % (left, duration)]
    # time axis
    step = next(s for s in (1, 2, 5, 10, 20, 30, 60, 120, 300, 600) if duration / s <= 12)
    base = top + lane_h * len(nodes)
    t = 0.0
    while t <= duration:
        parts.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ddd"/>' %
                     (x(t0 + t), top, x(t0 + t), base))
        parts.append('<text x="%.1f" y="%d" text-anchor="middle" fill="#555">%gs</text>' %
                     (x(t0 + t), base + 14, t))
        t += step
    for i, node in enumerate(nodes):
        y = top + i * lane_h
        parts.append('<g class="lane" data-node="%s">' % node)
        parts.append('<text x="8" y="%d">%s</text>' % (y + 20, node))
        parts.append('<rect x="%d" y="%d" width="%.1f" height="22" fill="#b8b8b8"/>' %
                     (left, y + 4, (t_end - t0) * scale))
        for a, b, name, status in segments(events, node, t_end):
            parts.append('<rect class="state" data-state="%s" x="%.1f" y="%d" width="%.1f" '
                         'height="22" fill="%s"><title>%s %s (%d) %.3f-%.3f s</title></rect>' %
                         (name, x(a), y + 4, max(1.0, (b - a) * scale), STATE_FILL.get(name),
                          node, name, -1 if status is None else status, a - t0, b - t0))
        # the LED as a thin strip under the lane
        led_t, led_c = None, None
        for e in [e for e in events if e["node"] == node and e["kind"] == "led"] + [None]:
            t_next = e["t"] if e else t_end
            if led_t is not None:
                parts.append('<rect class="led" x="%.1f" y="%d" width="%.1f" height="5" '
                             'fill="%s"%s/>' % (x(led_t), y + 27, max(1.0, (t_next - led_t) * scale),
                                               LED_FILL.get(led_c[0], "#444"),
                                               ' stroke-dasharray="3 2" stroke="#000" '
                                               'stroke-width="0.5"' if led_c[1] else ""))
            if e:
                led_t, led_c = e["t"], (e["colour"], e["blink"])
        parts.append('</g>')
    for k, e in enumerate(ev for ev in events if ev["kind"] == "fault"):
        fx = x(e["t"])
        parts.append('<g class="fault"><line x1="%.1f" y1="%d" x2="%.1f" y2="%d" '
                     'stroke="#000" stroke-dasharray="4 3"/>'
                     '<text x="%.1f" y="%d" font-size="11" transform="rotate(-20 %.1f %d)">'
                     '%s</text></g>' % (fx, top - 4, fx, base, fx + 2, base + 30 + 13 * (k % 3),
                                        fx + 2, base + 30 + 13 * (k % 3),
                                        html.escape(e["what"])))
    legend_x = left + 330
    for j, (name, fill) in enumerate(list(STATE_FILL.items())[:3]):
        parts.append('<rect x="%d" y="8" width="12" height="12" fill="%s"/>'
                     '<text x="%d" y="19">%s</text>' % (legend_x + j * 95, fill,
                                                       legend_x + j * 95 + 16, name))
    parts.append('</svg>')
    return "\n".join(parts) + "\n"


def write(directory, lab, monitor, results, failure, have):
    os.makedirs(directory, exist_ok=True)
    with monitor.cond:
        events = list(monitor.events)
    t0 = monitor.t0
    t_last = max([e["t"] for e in events] + [t0 + 1.0])
    # a little past the last event, so its state shows
    t_end = t_last + max(0.5, 0.05 * (t_last - t0))
    nodes = [n.name for n in lab.nodes]
    with open(os.path.join(directory, "events.jsonl"), "w") as f:
        for e in events:
            f.write(json.dumps(dict(e, t_rel=round(e["t"] - t0, 6))) + "\n")
    with open(os.path.join(directory, "events.txt"), "w") as f:
        f.write("\n".join(describe(e, t0) for e in events) + "\n")
    with open(os.path.join(directory, "results.json"), "w") as f:
        json.dump({"failure": failure, "pieces": have, "results": results}, f, indent=1)
    table = latency_table(results)
    with open(os.path.join(directory, "latency.md"), "w") as f:
        f.write(table)
    svg = timeline_svg(nodes, events, t0, t_end)
    with open(os.path.join(directory, "timeline.svg"), "w") as f:
        f.write(svg)
    for n in lab.nodes:
        for log in ("console.log", "syslog.log"):
            src = os.path.join(n.root, log)
            if os.path.exists(src):
                shutil.copy(src, os.path.join(directory, "%s-%s" % (n.name, log)))
    rows = "".join("<tr>%s</tr>" % "".join("<td>%s</td>" % html.escape(c.strip())
                                           for c in line.strip("|").split("|"))
                   for line in table.splitlines()[2:])
    with open(os.path.join(directory, "index.html"), "w") as f:
        f.write("<!doctype html><meta charset=utf-8><title>linkvane lab report</title>"
                "<style>body{font-family:sans-serif}td{border:1px solid #ccc;padding:2px 6px}"
                "</style><h1>linkvane lab report</h1><p>pieces: %s%s</p>"
                "<div id=timeline>%s</div><table><tr><th>step<th>node"
                "<th>expected<th>rule<th>since<th>limit (s)<th>measured (s)<th>result</tr>%s</table>"
                "<p><a href=events.txt>event log</a></p>" % (
                    html.escape(", ".join(have) or "none"),
                    "<p><b>failed: %s</b></p>" % html.escape(failure) if failure else "", svg,
                    rows))
    return directory
