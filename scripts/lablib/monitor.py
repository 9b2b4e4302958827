"""What the lab sees of its nodes: the daemon's "lv.change" notifications, the
status files and the LED driver's state file. Everything arrives as an event
(no polling): namespace messages from the per-node followers, and inotify on
the nodes' /tmp directories as the host sees them.

Each event is one dict (it is also one JSON line of the event log): t
(seconds, monotonic clock, the same in every namespace), node, kind and the
kind's fields. Kinds:
  change   the daemon notified "lv.change": status (int), name
  cause    the daemon notified "lv.diag.change", or the lab asked "lv.diag
           status" after (re)subscribing (then asked, and stale as for state):
           status, cause (a word of the daemon's list of causes)
  state    the lab asked "lv get" after (re)subscribing: status, name, asked (t
           of the question; the answer holds from then on); stale: true when a
           notification received meanwhile is newer, so the answer was not used
  file     a watched file changed: file, value (stripped text, None if gone)
  led      the LED driver's state changed: colour, blink, conn
  fault    the lab injected a fault: what
  proc     a process of a node or of the Internet exited: proc, rc, asked
           (false: the lab did not stop it, it died)
  log      a line of a helper (netifd, spoofer): text
"""

from __future__ import annotations

import ctypes
import ctypes.util
import dataclasses
import json
import os
import queue
import struct
import threading
import time
from typing import TYPE_CHECKING, Any, Callable, Optional

from .errors import LabError
from .netns import NsMessage
from .states import label

if TYPE_CHECKING:
    from .mesh import Lab

Event = dict[str, Any]

IN_CLOSE_WRITE = 0x8
IN_MOVED_TO = 0x80
IN_CREATE = 0x100
IN_DELETE = 0x200
IN_CLOEXEC = 0o2000000
IN_EVENT = struct.Struct("iIII")  # wd, mask, cookie, len (then the name)

WATCHED = ("is_online", "once_online", "work_mode", "sys_mode", "is_binded", "group-info")
# processes whose end takes the daemon's state out of the lab's sight
STATE_PROCS = ("linkvane", "ubusd")
FOLLOWERS = ("sub", "diagsub", "objwatch")
DIAG = "lv.diag"  # the daemon's object of causes, beside "lv"
# what shows a node still reacting (a quiet lab has none of these for a while)
ACTIVITY = ("change", "state", "file", "led", "proc", "fault")

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)


class Inotify:
    def __init__(self) -> None:
        self.fd = _libc.inotify_init1(IN_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.wds: dict[int, tuple[str, tuple[str, str]]] = {}

    def add(self, path: str, key: tuple[str, str],
            mask: int = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_CREATE) -> None:
        wd = _libc.inotify_add_watch(self.fd, path.encode(), mask)
        if wd < 0:
            raise OSError(ctypes.get_errno(), f"inotify_add_watch {path}")
        self.wds[wd] = (path, key)

    def read(self) -> list[tuple[str, tuple[str, str], str]]:
        """Blocks; returns [(dir, key, name)]."""
        data = os.read(self.fd, 65536)
        out = []
        i = 0
        while i + IN_EVENT.size <= len(data):
            wd, _mask, _cookie, ln = IN_EVENT.unpack_from(data, i)
            i += IN_EVENT.size
            name = data[i:i + ln].split(b"\0", 1)[0].decode(errors="replace")
            i += ln
            if wd in self.wds:
                path, key = self.wds[wd]
                out.append((path, key, name))
        return out


def read_text(path: str) -> Optional[str]:
    try:
        with open(path, errors="replace") as f:
            return f.read(4096).strip()
    except OSError:
        return None  # gone (or never written): the view shows "-"


@dataclasses.dataclass
class NodeView:
    """The row of one node in the live view."""

    name: str
    status: Optional[int] = None
    files: dict[str, Optional[str]] = dataclasses.field(default_factory=dict)
    led: dict[str, Any] = dataclasses.field(default_factory=dict)
    last_change: Optional[float] = None  # t of the last connectivity change
    status_since: float = float("-inf")  # the status holds from then on (at least)
    cause: Optional[str] = None  # why the daemon says the status is what it is
    cause_since: float = float("-inf")
    change_after: Optional[tuple[float, str]] = None  # (seconds, fault text) of a fault before
    procs_down: set[str] = dataclasses.field(default_factory=set)

    @property
    def conn(self) -> str:
        return label(self.status)

    def role(self) -> str:
        try:
            return str(json.loads(self.files.get("work_mode") or "{}").get("work_mode", "?"))
        except ValueError:
            return "?"  # a half-written or foreign file

    def as_dict(self) -> dict[str, Any]:
        return {"node": self.name, "status": self.status, "conn": self.conn, "cause": self.cause,
                "role": self.role(),
                "mode": self.files.get("sys_mode"), "bound": self.files.get("is_binded"),
                "is_online": self.files.get("is_online"),
                "once_online": self.files.get("once_online"), "led": self.led,
                "last_change": self.last_change,
                "after_fault": self.change_after[0] if self.change_after else None}


class Monitor:
    def __init__(self, lab: "Lab", ns_events: "queue.Queue[NsMessage]", log_path: str) -> None:
        self.lab = lab
        self.ns_events = ns_events
        self.cond = threading.Condition()
        self.rows = {n.name: NodeView(n.name) for n in lab.nodes}
        self.events: list[Event] = []
        self.listeners: list[Callable[[Event], None]] = []
        self.last_fault: Optional[tuple[float, str]] = None  # (t, text)
        self.died: list[Event] = []  # exits the lab did not ask for
        self.t0 = time.monotonic()
        self.last_activity = self.t0  # the last fault or change a node showed
        self.log = open(log_path, "a")
        self.inotify = Inotify()
        self.stopped = False
        self.sub_locks = {n.name: threading.Lock() for n in lab.nodes}

    # -- intake -----------------------------------------------------------

    def start(self) -> None:
        for n in self.lab.nodes:
            os.makedirs(n.tmp("ledd"), exist_ok=True)
            self.inotify.add(n.tmp(), (n.name, "tmp"))
            self.inotify.add(n.tmp("ledd"), (n.name, "ledd"))
            row = self.rows[n.name]
            for f in WATCHED:
                row.files[f] = read_text(n.tmp(f))
        threading.Thread(target=self._files, daemon=True).start()
        threading.Thread(target=self._namespaces, daemon=True).start()

    def _files(self) -> None:
        while not self.stopped:
            try:
                batch = self.inotify.read()
            except OSError:
                return  # closed at the end
            for d, (node, key), name in batch:
                if key == "tmp" and name in WATCHED:
                    value = read_text(os.path.join(d, name))
                    if self.rows[node].files.get(name) != value:
                        self.emit(node, "file", file=name, value=value)
                elif key == "ledd" and name == "state":
                    self._led(node, read_text(os.path.join(d, name)))

    def _led(self, node: str, text: Optional[str]) -> None:
        try:
            st = json.loads(text or "{}")
        except ValueError:
            return  # replaced by rename, so never half-written; a foreign file
        self.emit(node, "led", colour=st.get("colour"), blink=st.get("blink"),
                  conn=st.get("conn"))

    def _namespaces(self) -> None:
        while not self.stopped:
            ns, msg = self.ns_events.get()
            ev = msg.get("ev")
            if ev == "exit" and msg["name"] not in FOLLOWERS:
                self.emit(ns, "proc", proc=msg["name"], rc=msg["rc"], asked=msg["asked"],
                          t=msg.get("t"))
            elif ns not in self.rows:
                if ev == "out":
                    self.emit(ns, "log", text=msg["line"], t=msg.get("t"))
            elif ev == "out" and msg["name"] in ("sub", "diagsub"):
                self._notification(ns, msg)
            elif ev == "out" and msg["name"] == "objwatch":
                self._object_added(ns, msg)
            elif ev == "out":
                self.emit(ns, "log", text=msg["line"], t=msg.get("t"))

    def _notification(self, node: str, msg: dict[str, Any]) -> None:
        try:
            obj = json.loads(msg["line"])
        except ValueError:
            return  # not a notification line of the client
        for typ, body in obj.items():
            if not isinstance(body, dict) or "status" not in body:
                continue
            if typ == "lv.change":
                self.emit(node, "change", status=body["status"],
                          name=label(body["status"]), t=msg.get("t"))
            elif typ == "lv.diag.change":
                self.emit(node, "cause", status=body["status"], cause=body.get("cause"),
                          t=msg.get("t"))

    def _object_added(self, node: str, msg: dict[str, Any]) -> None:
        try:
            obj = json.loads(msg["line"])
        except ValueError:
            return  # not an event line of the client
        body = obj.get("ubus.object.add") or {}
        # the daemon (re)appeared: follow its new object, then ask where it is
        if body.get("path") == "lv":
            threading.Thread(target=self._resubscribe, args=(node,), daemon=True).start()
        elif body.get("path") == DIAG:
            threading.Thread(target=self._resubscribe_diag, args=(node,), daemon=True).start()

    def follow(self, node: str) -> None:
        """Subscribes to "lv" on node once it exists (the object-add events
        take over from then on)."""
        def first() -> None:
            n = self.lab.node(node)
            try:
                rc, _ = n.ns.run([self.lab.bins.ubus, "-t", "30", "wait_for", "lv"], check=False,
                                 timeout=40)
            except LabError:
                return  # the node went away
            if rc == 0:
                self._resubscribe(node)
                self._resubscribe_diag(node)
        threading.Thread(target=first, daemon=True).start()

    def _resubscribe(self, node: str) -> None:
        with self.sub_locks[node]:
            self._resubscribe_locked(node)

    def _resubscribe_locked(self, node: str) -> None:
        n = self.lab.node(node)
        try:
            n.ns.signal("sub")
            n.ns.spawn("sub", [self.lab.bins.ubus, "subscribe", "lv"], relay=True)
            asked = time.monotonic()
            rc, out = n.ns.run([self.lab.bins.ubus, "-t", "5", "call", "lv", "get"], check=False)
            if rc == 0:
                st = json.loads(out)["status"]
                self.emit(node, "state", status=st, name=label(st), asked=asked)
        except (LabError, ValueError, KeyError) as ex:  # a node going away meanwhile
            self.emit(node, "log", text=f"lab: cannot follow lv: {ex}")

    def _resubscribe_diag(self, node: str) -> None:
        """Follows the daemon's causes: "lv.diag.change", and "lv.diag status"
        for the cause in force now."""
        with self.sub_locks[node]:
            n = self.lab.node(node)
            try:
                n.ns.signal("diagsub")
                n.ns.spawn("diagsub", [self.lab.bins.ubus, "subscribe", DIAG], relay=True)
                asked = time.monotonic()
                rc, out = n.ns.run([self.lab.bins.ubus, "-t", "5", "call", DIAG, "status"],
                                   check=False)
                if rc == 0:
                    st = json.loads(out)
                    self.emit(node, "cause", status=st["status"], cause=st["cause"],
                              asked=asked)
            except (LabError, ValueError, KeyError) as ex:  # a node going away meanwhile
                self.emit(node, "log", text=f"lab: cannot follow {DIAG}: {ex}")

    # -- the model ----------------------------------------------------------

    def emit(self, node: str, kind: str, t: Optional[float] = None, **fields: Any) -> Event:
        ev: Event = dict(t=t if t is not None else time.monotonic(), node=node, kind=kind,
                         **fields)
        with self.cond:
            if self.stopped:
                return ev  # the lab is down: nobody reads it any more
            row = self.rows.get(node)
            if row is not None:
                self._apply(row, ev)
            if kind in ACTIVITY and (row is not None or kind == "fault"):
                self.last_activity = max(self.last_activity, time.monotonic())
            if kind == "fault":
                self.last_fault = (ev["t"], ev["what"])
            elif kind == "proc" and not ev["asked"]:
                self.died.append(ev)
            self.events.append(ev)
            self.log.write(json.dumps(ev) + "\n")
            self.log.flush()
            self.cond.notify_all()
        for fn in list(self.listeners):
            fn(ev)
        return ev

    def _apply(self, row: NodeView, ev: Event) -> None:
        kind = ev["kind"]
        if kind in ("change", "state"):
            # an answer is as old as its question: a notification that came
            # after the question and before the answer is the newer news
            since = ev.get("asked", ev["t"])
            if since < row.status_since:
                ev["stale"] = True
                return
            row.status_since = since
            if row.status != ev["status"]:
                row.last_change = ev["t"]
                if self.last_fault and self.last_fault[0] <= ev["t"]:
                    row.change_after = (ev["t"] - self.last_fault[0], self.last_fault[1])
                else:
                    row.change_after = None
            row.status = ev["status"]
        elif kind == "cause":
            since = ev.get("asked", ev["t"])
            if since < row.cause_since:
                ev["stale"] = True
                return
            row.cause_since = since
            row.cause = ev["cause"]
        elif kind == "file":
            row.files[ev["file"]] = ev["value"]
        elif kind == "led":
            row.led = {"colour": ev["colour"], "blink": ev["blink"]}
        elif kind == "proc":
            row.procs_down.add(ev["proc"])
            if ev["proc"] in STATE_PROCS and row.status is not None:
                # the lab no longer sees the daemon's state
                row.status = None
                row.status_since = ev["t"]
                row.cause = None
                row.cause_since = ev["t"]
                row.last_change = ev["t"]

    def fault(self, what: str) -> Event:
        return self.emit("lab", "fault", what=what)

    def wait(self, pred: Callable[["Monitor"], bool], timeout: float) -> Optional[float]:
        """Waits until pred(self) is true (checked at every event); returns
        the time it became true, or None after timeout seconds."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                if pred(self):
                    return time.monotonic()
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def wait_quiet(self, quiet: float, timeout: float) -> bool:
        """Waits until nothing happened for `quiet` seconds (see ACTIVITY);
        False when that did not come within timeout seconds."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                t = time.monotonic()
                calm = t - self.last_activity
                if calm >= quiet:
                    return True
                if t >= end:
                    return False
                self.cond.wait(min(quiet - calm, end - t))

    def wait_event(self, match: Callable[[Event], bool], timeout: float,
                   since: int) -> Optional[Event]:
        """The first event at or after index since for which match(ev) holds."""
        end = time.monotonic() + timeout
        i = since
        with self.cond:
            while True:
                while i < len(self.events):
                    ev = self.events[i]
                    i += 1
                    if match(ev):
                        return ev
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def mark(self) -> int:
        with self.cond:
            return len(self.events)

    def snapshot(self) -> list[dict[str, Any]]:
        with self.cond:
            return [self.rows[n.name].as_dict() for n in self.lab.nodes]

    def stop(self) -> None:
        with self.cond:
            self.stopped = True
            self.listeners.clear()
            self.log.close()
            self.cond.notify_all()
