"""The live view: one row per node, redrawn on every event; or JSON lines."""

from __future__ import annotations

import json
import sys
import threading
import time
from typing import Any, Callable, Optional

from .monitor import Event, Monitor
from .states import LABELS, State, label

COLOURS = {"green": "42", "red": "41", "blue": "44", "white": "47", "off": "100"}
STATE_COLOURS = {State.ONLINE: "32", State.OFFLINE: "31", State.UNCERTAIN_ONLINE: "32",
                 State.UNCERTAIN_OFFLINE: "31", State.FAP_LOST: "33",
                 State.FAP_LOST_OFFLINE: "35", State.FAP_LOST_UNCERTAIN: "33",
                 State.START: "34"}
STATE_W = max(len(v) for v in LABELS.values()) + 2
HEADER = ("node", "role", "mode", "bound", "state", "cause", "LED", "is_online", "once_online",
          "last change", "after fault")
CAUSE_W = 21  # the longest cause, "dns-non-public-answer"


def clock(t: Optional[float], t0: float) -> str:
    return f"{t - t0:8.3f}s" if t is not None else "-"


def led_cell(led: dict[str, Any], ansi: bool) -> str:
    colour = led.get("colour") or "off"
    text = f"{colour:<5}{'~' if led.get('blink') else ' '}"
    if not ansi:
        return text
    blink = "5;" if led.get("blink") else ""
    return f"\x1b[{blink}{COLOURS.get(colour, '100')};30m {text} \x1b[0m"


def rows(monitor: Monitor, ansi: bool) -> list[str]:
    out = []
    t0 = monitor.t0
    for d in monitor.snapshot():
        after = "-" if d["after_fault"] is None else f"+{d['after_fault']:.2f}s"
        status = d["status"]
        text = f"{d['conn']} {'' if status is None else status}"
        colour = STATE_COLOURS.get(status) if status is not None else None
        if ansi and colour:
            state_txt = f"\x1b[1;{colour}m{text:<{STATE_W}}\x1b[0m"
        else:
            state_txt = f"{text:<{STATE_W}}"
        out.append(f"{d['node']:<6} {d['role']:<4} {d['mode'] or '-':<7} {d['bound'] or '-':<5} "
                   f"{state_txt} {d['cause'] or '-':<{CAUSE_W}} {led_cell(d['led'], ansi)} "
                   f"{d['is_online'] or '-':<9} "
                   f"{d['once_online'] or '-':<11} {clock(d['last_change'], t0):<11} {after}")
    return out


DESCRIBE: dict[str, Callable[[Event], str]] = {
    "change": lambda ev: f"lv.change {label(ev['status'])} ({ev['status']})",
    "cause": lambda ev: f"{'lv.diag status' if 'asked' in ev else 'lv.diag.change'} "
                        f"{label(ev['status'])} ({ev['status']}) cause {ev['cause']}"
                        f"{' - older than a notification, not used' if ev.get('stale') else ''}",
    "state": lambda ev: f"lv get: {label(ev['status'])} ({ev['status']})"
                        f"{' - older than a notification, not used' if ev.get('stale') else ''}",
    "file": lambda ev: f"/tmp/{ev['file']} = {ev['value']}",
    "led": lambda ev: f"LED {ev['colour']}{' blinking' if ev['blink'] else ''}",
    "fault": lambda ev: f"FAULT {ev['what']}",
    "proc": lambda ev: f"{ev['proc']} exited ({ev['rc']})"
                       f"{'' if ev.get('asked') else ', not stopped by the lab: it died'}",
    "log": lambda ev: str(ev["text"]),
}


def describe(ev: Event, t0: float) -> str:
    what = DESCRIBE.get(ev["kind"], lambda e: str(e["kind"]))(ev)
    return f"{clock(ev['t'], t0)} {ev['node']:<6} {what}"


def render(monitor: Monitor, ansi: bool = True, log_lines: int = 10,
           title: str = "") -> list[str]:
    h = HEADER
    lines = [title, f"{h[0]:<6} {h[1]:<4} {h[2]:<7} {h[3]:<5} {h[4]:<{STATE_W}} "
                    f"{h[5]:<{CAUSE_W}} {h[6]:<7} {h[7]:<9} {h[8]:<11} {h[9]:<11} {h[10]}"]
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

    def __init__(self, monitor: Monitor, title: str) -> None:
        self.monitor = monitor
        self.title = title
        self.dirty = threading.Event()

    def start(self) -> "LiveView":
        self.monitor.listeners.append(lambda ev: self.dirty.set())
        threading.Thread(target=self._loop, daemon=True).start()
        self.dirty.set()
        return self

    def _loop(self) -> None:
        while True:
            self.dirty.wait()
            self.dirty.clear()
            if self.monitor.stopped:
                return
            lines = render(self.monitor, True, title=self.title)
            sys.stdout.write("\x1b[H\x1b[2J" + "\n".join(lines) + "\n")
            sys.stdout.flush()
            time.sleep(0.05)


class JsonLines:
    def __init__(self, monitor: Monitor) -> None:
        self.monitor = monitor
        self.lock = threading.Lock()

    def start(self) -> "JsonLines":
        self.monitor.listeners.append(self.print)
        return self

    def print(self, ev: Event) -> None:
        with self.lock:
            sys.stdout.write(json.dumps(ev) + "\n")
            sys.stdout.flush()
