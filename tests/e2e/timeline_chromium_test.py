"""The scenario report's timeline, as a browser shows it: headless Chromium
loads the report page and (1) its script finds one lane per node, every state
segment drawn with a width and the fault markers in place; (2) the screenshot
holds each state's colour inside its own node's lane.

    timeline_chromium_test.py LABLIB_DIR WORK_DIR"""

import os
import re
import shutil
import struct
import subprocess
import sys
import zlib


def chromium():
    for name in ("chromium-headless-shell", "chromium", "chromium-browser"):
        p = shutil.which(name)
        if p:
            return p
    return None


def events():
    # a small mesh's story: start, the WAN cut at 4 s, back at 8 s
    ev = []

    def add(t, node, kind, **kw):
        ev.append(dict(t=100.0 + t, node=node, kind=kind, **kw))

    for n in ("fap", "sat1", "sat2"):
        add(0.2, n, "state", status=7, name="FAP.LOST")
    add(0.5, "fap", "change", status=0, name="ONLINE")
    add(0.6, "fap", "led", colour="green", blink=False, conn=0)
    add(1.5, "sat1", "change", status=0, name="ONLINE")
    add(1.6, "sat2", "change", status=0, name="ONLINE")
    add(4.0, "lab", "fault", what="wan down")
    add(4.01, "fap", "change", status=1, name="OFFLINE")
    add(4.02, "fap", "led", colour="red", blink=True, conn=1)
    add(4.1, "sat1", "change", status=1, name="OFFLINE")
    add(4.1, "sat2", "change", status=1, name="OFFLINE")
    add(8.0, "lab", "fault", what="wan up")
    add(8.1, "fap", "change", status=0, name="ONLINE")
    add(8.2, "sat1", "change", status=0, name="ONLINE")
    add(8.2, "sat2", "change", status=0, name="ONLINE")
    add(12.0, "lab", "log", text="end")
    return ev


CHECK = """<script>
const lanes = [...document.querySelectorAll('svg g.lane')];
const res = {lanes: lanes.length, faults: document.querySelectorAll('svg g.fault').length,
             bad: 0, states: {}};
for (const lane of lanes) {
  const node = lane.dataset.node;
  for (const r of lane.querySelectorAll('rect.state')) {
    const b = r.getBBox();
    if (!(b.width > 0 && b.height > 0)) res.bad++;
    (res.states[node] = res.states[node] || []).push(r.dataset.state);
  }
}
const out = document.createElement('pre');
out.id = 'result';
out.textContent = 'RESULT ' + JSON.stringify(res);
document.body.appendChild(out);
</script>"""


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


def main():
    lablib, work = sys.argv[1:3]
    sys.path.insert(0, os.path.dirname(os.path.abspath(lablib)))
    from lablib import report

    browser = chromium()
    if not browser:
        print("no Chromium here (Debian package chromium-headless-shell)")
        return 77
    os.makedirs(work, exist_ok=True)
    ev = events()
    svg = report.timeline_svg(["fap", "sat1", "sat2"], ev, 100.0, 112.0)
    page = os.path.join(work, "check.html")
    with open(page, "w") as f:
        f.write("<!doctype html><body style='margin:0'>" + svg + CHECK + "</body>")
    args = [browser, "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
            "--user-data-dir=" + os.path.join(work, "profile")]
    dom = subprocess.run(args + ["--dump-dom", "file://" + page], capture_output=True,
                         text=True, timeout=60).stdout
    m = re.search(r"RESULT (\{.*\})", dom)
    if not m:
        print("FAIL: the page's check did not run:\n" + dom[-2000:])
        return 1
    import json
    res = json.loads(m.group(1).replace("&quot;", '"'))
    want = {"fap": ["FAP.LOST", "ONLINE", "OFFLINE", "ONLINE"],
            "sat1": ["FAP.LOST", "ONLINE", "OFFLINE", "ONLINE"],
            "sat2": ["FAP.LOST", "ONLINE", "OFFLINE", "ONLINE"]}
    errors = []
    if res["lanes"] != 3:
        errors.append("lanes: %d, want 3" % res["lanes"])
    if res["faults"] != 2:
        errors.append("fault markers: %d, want 2" % res["faults"])
    if res["bad"]:
        errors.append("%d state segments drawn without size" % res["bad"])
    if res["states"] != want:
        errors.append("states per lane: %s, want %s" % (res["states"], want))

    shot = os.path.join(work, "timeline.png")
    subprocess.run(args + ["--screenshot=" + shot, "--window-size=1100,260",
                           "file://" + page], capture_output=True, timeout=60)
    if not os.path.exists(shot):
        errors.append("no screenshot")
    else:
        w, h, rows = png_pixels(shot)
        fills = {name: tuple(int(c[i:i + 2], 16) for i in (1, 3, 5))
                 for name, c in report.STATE_FILL.items()}
        # lane i covers y = 40 + 34 i + 4 ... + 26
        for i, node in enumerate(("fap", "sat1", "sat2")):
            band = rows[40 + 34 * i + 6:40 + 34 * i + 24]
            for state in ("ONLINE", "OFFLINE", "FAP.LOST"):
                n = sum(1 for r in band for px in r if px == fills[state])
                if n < 50:
                    errors.append("%s lane: %d pixels of %s" % (node, n, state))
    if errors:
        print("FAIL:\n  " + "\n  ".join(errors))
        return 1
    print("ok: 3 lanes, 2 fault markers, every state in its colour (%s)" % shot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
