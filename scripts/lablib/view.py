"""The live view: one row per node, redrawn on every event; or JSON lines."""

import json
import sys
import threading
import time

COLOURS = {"green": "42", "red": "41", "blue": "44", "white": "47", "off": "100"}
STATE_COLOURS = {"ONLINE": "32", "OFFLINE": "31", "FAP.LOST": "33"}
HEADER = ("node", "role", "mode", "bound", "state", "LED", "is_online", "once_online",
          "last change", "after fault")


def clock(t, t0):
    return "%8.3fs" % (t - t0) if t is not None else "-"


def led_cell(led, ansi):
    colour = led.get("colour") or "off"
    text = "%-5s%s" % (colour, "~" if led.get("blink") else " ")
    if not ansi:
        return text
    blink = "5;" if led.get("blink") else ""
    return "\x1b[%s%s;30m %s \x1b[0m" % (blink, COLOURS.get(colour, "100"), text)


def rows(monitor, ansi):
    out = []
    t0 = monitor.t0
    for d in monitor.snapshot():
        after = "-"
        if d["after_fault"] is not None:
            after = "+%.2fs" % d["after_fault"]
        state = d["conn"]
        text = "%-8s %s" % (state, "-" if d["status"] is None else d["status"])
        if ansi and state in STATE_COLOURS:
            state_txt = "\x1b[1;%sm%-10s\x1b[0m" % (STATE_COLOURS[state], text)
        else:
            state_txt = "%-10s" % text
        out.append("%-6s %-4s %-7s %-5s %s %s %-9s %-11s %-11s %s" % (
            d["node"], d["role"], d["mode"] or "-", d["bound"] or "-", state_txt,
            led_cell(d["led"], ansi), d["is_online"] or "-", d["once_online"] or "-",
            clock(d["last_change"], t0), after))
    return out


def describe(ev, t0):
    k = ev["kind"]
    what = {"change": lambda: "lv.change %s (%d)" % (ev["name"], ev["status"]),
            "state": lambda: "lv get: %s (%d)" % (ev["name"], ev["status"]),
            "file": lambda: "/tmp/%s = %s" % (ev["file"], ev["value"]),
            "led": lambda: "LED %s%s" % (ev["colour"], " blinking" if ev["blink"] else ""),
            "fault": lambda: "FAULT %s" % ev["what"],
            "proc": lambda: "%s exited (%s)" % (ev["proc"], ev["rc"]),
            "log": lambda: ev["text"]}.get(k, lambda: k)()
    return "%s %-6s %s" % (clock(ev["t"], t0), ev["node"], what)


def render(monitor, ansi=True, log_lines=10, title=""):
    lines = [title, "%-6s %-4s %-7s %-5s %-10s %-7s %-9s %-11s %-11s %s" % HEADER]
    lines += rows(monitor, ansi)
    lines.append("")
    lines.append("recent events:")
    with monitor.cond:
        recent = [e for e in monitor.events if e["kind"] != "log" or "netifd" in e.get("text", "")]
        recent = recent[-log_lines:]
    lines += ["  " + describe(e, monitor.t0) for e in recent]
    return lines


class LiveView:
    """Redraws the terminal after each event, at most 20 times a second."""

    def __init__(self, monitor, title):
        self.monitor = monitor
        self.title = title
        self.dirty = threading.Event()
        monitor.listeners.append(lambda ev: self.dirty.set())
        threading.Thread(target=self._loop, daemon=True).start()
        self.dirty.set()

    def _loop(self):
        while True:
            self.dirty.wait()
            self.dirty.clear()
            lines = render(self.monitor, True, title=self.title)
            sys.stdout.write("\x1b[H\x1b[2J" + "\n".join(lines) + "\n")
            sys.stdout.flush()
            time.sleep(0.05)


class JsonLines:
    def __init__(self, monitor):
        self.lock = threading.Lock()
        monitor.listeners.append(self.print)

    def print(self, ev):
        with self.lock:
            sys.stdout.write(json.dumps(ev) + "\n")
            sys.stdout.flush()
