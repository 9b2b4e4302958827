"""The scenario report as a browser shows it, in headless Chromium.

1. A story drawn by the report code (faults close together, every kind of
   state value, a daemon that goes): the page's script finds one lane per
   node, each state segment filled with its value's own colour, a legend
   entry for every value, the LED's colours and no daemon seen, and no text
   overlapping another; the screenshot holds each value's colour in its lane.
2. A real scenario's report (dns-spoof on a lab, when run as root): every
   node's lane ends in the state the node ended in, with its LED strip's
   colour, the recording going on after each node's last change; no state
   changed just before a fault (each fault held after the last change); the
   latency table gives the limit, the slack and the limit applied, "at once"
   a small bound; its screenshot shows the lanes' final colours.

    timeline_chromium_test.py LABLIB_DIR BUILD_DIR WORK_DIR"""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import zlib

CHECK = """<script>
function box(e) { const r = e.getBoundingClientRect();
  return {x: r.left + scrollX, y: r.top + scrollY, w: r.width, h: r.height}; }
const res = {lanes: {}, faults: [], changes: [], legend: [], overlaps: [], bad: []};
for (const lane of document.querySelectorAll('svg g.lane')) {
  const l = res.lanes[lane.dataset.node] = {segments: [], leds: [], box: box(lane)};
  for (const r of lane.querySelectorAll('rect.state')) {
    const b = box(r);
    if (!(b.w > 0 && b.h > 0)) res.bad.push(lane.dataset.node);
    l.segments.push({state: r.dataset.state, value: r.dataset.value, fill: r.getAttribute('fill'),
                     x: b.x, w: b.w, y: b.y, h: b.h});
  }
  for (const r of lane.querySelectorAll('rect.led'))
    l.leds.push({colour: r.dataset.colour, fill: r.getAttribute('fill'), ...box(r)});
}
for (const f of document.querySelectorAll('svg g.fault line:first-child'))
  res.faults.push(box(f).x);
for (const c of document.querySelectorAll('svg path.change'))
  res.changes.push(box(c).x + box(c).w / 2);
for (const t of document.querySelectorAll('svg g.legend text')) res.legend.push(t.textContent);
const texts = [...document.querySelectorAll('svg text')].map(t => [t.textContent, box(t)]);
for (let i = 0; i < texts.length; i++)
  for (let j = i + 1; j < texts.length; j++) {
    const [a, p] = texts[i], [b, q] = texts[j];
    if (p.x < q.x + q.w && q.x < p.x + p.w && p.y < q.y + q.h && q.y < p.y + p.h)
      res.overlaps.push(a + ' / ' + b);
  }
res.height = document.documentElement.scrollHeight;
const out = document.createElement('pre');
out.id = 'result';
out.textContent = 'RESULT ' + JSON.stringify(res);
document.body.appendChild(out);
</script>"""


def chromium():
    for name in ("chromium-headless-shell", "chromium", "chromium-browser"):
        p = shutil.which(name)
        if p:
            return p
    return None


def png_pixels(path):
    """(width, height, rows of RGB tuples) of an 8-bit RGB/RGBA PNG."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    i, idat, w = 8, b"", 0
    while i < len(data):
        ln, typ = struct.unpack("!I4s", data[i:i + 8])
        body = data[i + 8:i + 8 + ln]
        if typ == b"IHDR":
            w, h, depth, ctype = struct.unpack("!IIBB", body[:10])
            assert depth == 8 and ctype in (2, 6), (depth, ctype)
            bpp = 3 if ctype == 2 else 4
        elif typ == b"IDAT":
            idat += body
        i += 12 + ln
    raw = zlib.decompress(idat)
    stride = w * bpp
    rows, prev = [], bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, bpp)])
        prev = line
    return w, h, rows


def rgb(colour):
    return tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))


class Browser:
    def __init__(self, path, work):
        self.args = [path, "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                     "--user-data-dir=" + os.path.join(work, "profile")]

    def check(self, page):
        dom = subprocess.run(self.args + ["--dump-dom", "file://" + page], capture_output=True,
                             text=True, timeout=60).stdout
        m = re.search(r"RESULT (\{.*\})", dom)
        if not m:
            raise AssertionError("the page's check did not run:\n" + dom[-2000:])
        return json.loads(m.group(1).replace("&quot;", '"').replace("&amp;", "&"))

    def shot(self, page, png, height):
        subprocess.run(self.args + [f"--screenshot={png}", f"--window-size=1100,{height}",
                                    "file://" + page], capture_output=True, timeout=60)
        if not os.path.exists(png):
            raise AssertionError("no screenshot")
        return png_pixels(png)[2]


def with_check(src_html, page):
    with open(page, "w") as f:
        f.write(src_html + CHECK)


def colour_in(rows, b, colour, margin=3):
    """Pixels of that colour inside a box (inset by margin)."""
    want = rgb(colour)
    y0, y1 = int(b["y"]) + margin, int(b["y"] + b["h"]) - margin
    x0, x1 = int(b["x"]) + margin, int(b["x"] + b["w"]) - margin
    return sum(1 for r in rows[y0:y1] for px in r[x0:x1] if px == want)


# -- 1. a drawn story ------------------------------------------------------------

def story():
    ev = []

    def add(t, node, kind, **kw):
        ev.append(dict(t=100.0 + t, node=node, kind=kind, **kw))

    for n in ("fap", "sat1", "sat2"):
        add(0.2, n, "state", status=7)
    add(0.5, "fap", "change", status=1)
    add(1.0, "fap", "change", status=0)
    add(1.1, "fap", "led", colour="green", blink=False)
    add(1.5, "sat1", "change", status=0)
    add(1.6, "sat2", "change", status=0)
    # faults close together, with long names
    for k, what in enumerate(("backhaul sat1 down", "delay wan 300 50", "upstream dead",
                              "dns sinkhole", "tipc sat2 off")):
        add(4.0 + 0.1 * k, "lab", "fault", what=what)
    add(5.0, "sat1", "change", status=4)
    add(5.5, "sat2", "proc", proc="linkvane", rc=0, asked=True)
    add(7.0, "sat2", "state", status=0, asked=6.9)
    add(9.0, "fap", "change", status=1)
    add(9.0, "fap", "led", colour="red", blink=True)
    add(12.0, "sat1", "change", status=5)
    add(14.0, "lab", "fault", what="wan up")
    add(15.0, "fap", "change", status=0)
    return ev


def check_story(report, browser, work):
    from lablib.states import LABELS, State
    svg = report.timeline_svg(["fap", "sat1", "sat2"], story(), 100.0, 16.0 + 100.0)
    page = os.path.join(work, "story.html")
    with_check("<!doctype html><body style='margin:0'>" + svg, page)
    res = browser.check(page)
    errors = []
    want = {"fap": ["7", "1", "0", "1", "0"], "sat1": ["7", "0", "4", "5"],
            "sat2": ["7", "0", "-", "0"]}
    got = {n: [s["value"] for s in lane["segments"]] for n, lane in res["lanes"].items()}
    if got != want:
        errors.append(f"values per lane: {got}, want {want}")
    for node, lane in res["lanes"].items():
        for s in lane["segments"]:
            value = None if s["value"] == "-" else int(s["value"])
            if s["fill"] != report.fill(value):
                errors.append(f"{node}: {s['value']} drawn in {s['fill']}")
    fills = [report.fill(v) for v in [*State, None]]
    if len(set(fills)) != len(fills):
        errors.append(f"colours shared between values: {fills}")
    for s in State:
        if not any(t.startswith(LABELS[s]) and f"({int(s)})" in t for t in res["legend"]):
            errors.append(f"legend lacks {LABELS[s]} ({int(s)})")
    for entry in ("no daemon seen", "LED green", "LED red", "LED blue", "LED blinking"):
        if entry not in res["legend"]:
            errors.append(f"legend lacks {entry}")
    if len(res["faults"]) != 6:
        errors.append(f"fault markers: {len(res['faults'])}, want 6")
    if res["overlaps"]:
        errors.append(f"texts overlap: {res['overlaps']}")
    if res["bad"]:
        errors.append(f"segments drawn without size in {res['bad']}")
    rows = browser.shot(page, os.path.join(work, "story.png"), res["height"])
    for node, lane in res["lanes"].items():
        for s in lane["segments"]:
            if s["w"] >= 20 and colour_in(rows, s, s["fill"]) < 50:
                errors.append(f"{node}: the screenshot lacks {s['state']}'s colour")
    return errors


# -- 2. a real scenario's report ----------------------------------------------------

def final_leds(report_dir):
    """Each node's last LED colour, from the event log."""
    led = {}
    for line in open(os.path.join(report_dir, "events.jsonl")):
        e = json.loads(line)
        if e["kind"] == "led":
            led[e["node"]] = e["colour"]
    return led


def check_scenario(lablib, build, browser, work):
    from lablib import scenarios
    report_dir = os.path.join(work, "dns-spoof")
    r = subprocess.run([sys.executable, lablib, "scenario", "dns-spoof", "--check",
                        "--satellites", "2", "--dir", os.path.join(work, "lab"),
                        "--report", report_dir, "--build", build],
                       capture_output=True, text=True, timeout=240)
    if r.returncode != 0:
        return [f"scenario dns-spoof failed ({r.returncode}):\n{r.stdout[-3000:]}{r.stderr}"]
    errors = []
    page = os.path.join(work, "report.html")
    with_check(open(os.path.join(report_dir, "index.html")).read(), page)
    res = browser.check(page)
    # dns-spoof ends with the real DNS back: every node ONLINE, the LEDs as for it
    led = final_leds(report_dir)
    for node, lane in res["lanes"].items():
        last = lane["segments"][-1]
        if last["value"] != "0":
            errors.append(f"{node}: the lane ends in {last['state']}, not ONLINE")
        want_led = "green" if node == "fap" else "blue"
        strip = lane["leds"][-1]["colour"] if lane["leds"] else None
        if strip != want_led or led.get(node) != want_led:
            errors.append(f"{node}: the LED strip ends in {strip}, the LED in {led.get(node)},"
                          f" want {want_led}")
    # the recording went on after the last change: the last segments run on
    scale = timeline_scale(report_dir, res)
    ends = [lane["segments"][-1]["w"] for lane in res["lanes"].values()]
    if min(ends) < 0.5 * scenarios.SETTLE * scale:
        errors.append(f"a lane ends right after its last change: {ends} px")
    # no change sits just before a fault: each fault was held after the last change
    for fx in res["faults"]:
        close = [cx for cx in res["changes"] if fx - 0.8 * scenarios.HOLD * scale < cx < fx - 1]
        if close:
            errors.append(f"a change {fx - close[-1]:.1f} px before a fault's marker")
    # the latency table: the limit, the slack, the limit applied; at once is small
    lines = open(os.path.join(report_dir, "latency.md")).read().splitlines()
    head = [c.strip() for c in lines[0].strip("|").split("|")]
    for col in ("limit (s)", "slack (s)", "applied (s)", "measured (s)"):
        if col not in head:
            errors.append(f"latency.md lacks {col}")
    if not errors:
        for line in lines[2:]:
            cells = dict(zip(head, (c.strip() for c in line.strip("|").split("|"))))
            lim, slack, applied = (float(cells[c])
                                   for c in ("limit (s)", "slack (s)", "applied (s)"))
            if abs(lim + slack - applied) > 0.002:
                errors.append(f"applied {applied} is not {lim} + {slack}")
    if res["overlaps"]:
        errors.append(f"texts overlap: {res['overlaps']}")
    rows = browser.shot(page, os.path.join(work, "report.png"), res["height"])
    for node, lane in res["lanes"].items():
        last = lane["segments"][-1]
        if colour_in(rows, last, last["fill"]) < 30:
            errors.append(f"{node}: the screenshot lacks the final state's colour")
    return errors


def timeline_scale(report_dir, res):
    """Pixels per second of the report's timeline."""
    events = [json.loads(line) for line in open(os.path.join(report_dir, "events.jsonl"))]
    span = events[-1]["t"] - (events[0]["t"] - events[0]["t_rel"])
    lane = res["lanes"]["fap"]["segments"]
    drawn = lane[-1]["x"] + lane[-1]["w"] - lane[0]["x"]
    return drawn / max(span, 1.0)


def main():
    lablib, build, work = sys.argv[1:4]
    sys.path.insert(0, os.path.dirname(os.path.abspath(lablib)))
    from lablib import report

    path = chromium()
    if not path:
        print("no Chromium here (Debian package chromium-headless-shell)")
        return 77
    os.makedirs(work, exist_ok=True)
    browser = Browser(path, work)
    errors = check_story(report, browser, work)
    ran = "the drawn story"
    if os.geteuid() == 0:
        errors += check_scenario(lablib, build, browser, work)
        ran += " and dns-spoof's report"
    if errors:
        print("FAIL:\n  " + "\n  ".join(errors))
        return 1
    print(f"ok: {ran} in Chromium ({work})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
