"""What the lab sees of its nodes: the daemon's "lv.change" notifications, the
status files and the LED driver's state file. Everything arrives as an event
(no polling): namespace messages from the per-node followers, and inotify on
the nodes' /tmp directories as the host sees them.

Each event is one dict: t (seconds, monotonic clock, the same in every
namespace), node, kind and the kind's fields. Kinds:
  change   the daemon notified "lv.change": status (int), name
  state    the lab asked "lv get" after (re)subscribing: status, name
  file     a watched file changed: file, value (stripped text, None if gone)
  led      the LED driver's state changed: colour, blink, conn
  fault    the lab injected a fault: what
  proc     a process of the node exited: proc, rc
  log      a line of a helper (netifd, spoofer): text
"""

import ctypes
import ctypes.util
import json
import os
import struct
import threading
import time

IN_MODIFY = 0x2
IN_CLOSE_WRITE = 0x8
IN_MOVED_TO = 0x80
IN_CREATE = 0x100
IN_DELETE = 0x200
IN_NONBLOCK = 0o4000
IN_CLOEXEC = 0o2000000

WATCHED = ("is_online", "once_online", "work_mode", "sys_mode", "is_binded", "group-info")

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)


def conn_name(status):
    if status is None:
        return "-"
    if status & 4:
        return "FAP.LOST"
    if status & 1:
        return "(Uncertainly) OFFLINE" if status & 2 else "OFFLINE"
    return "(Uncertainly) ONLINE" if status & 2 else "ONLINE"


class Inotify:
    def __init__(self):
        self.fd = _libc.inotify_init1(IN_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.wds = {}

    def add(self, path, key, mask=IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_CREATE):
        wd = _libc.inotify_add_watch(self.fd, path.encode(), mask)
        if wd < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch " + path)
        self.wds[wd] = (path, key)

    def read(self):
        """Blocks; returns [(dir, key, name, mask)]."""
        data = os.read(self.fd, 65536)
        out = []
        i = 0
        while i + 16 <= len(data):
            wd, mask, _cookie, ln = struct.unpack_from("iIII", data, i)
            name = data[i + 16:i + 16 + ln].split(b"\0", 1)[0].decode(errors="replace")
            i += 16 + ln
            if wd in self.wds:
                out.append(self.wds[wd] + (name, mask))
        return out


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read(4096).strip()
    except OSError:
        return None


class NodeView:
    """The row of one node in the live view."""

    def __init__(self, name):
        self.name = name
        self.status = None
        self.files = {}
        self.led = {}
        self.last_change = None  # t of the last connectivity change
        self.change_after = None  # (seconds, fault text) when a fault came before it
        self.procs_down = set()

    @property
    def conn(self):
        return conn_name(self.status)

    def role(self):
        try:
            return json.loads(self.files.get("work_mode") or "{}").get("work_mode", "?")
        except ValueError:
            return "?"

    def as_dict(self):
        return {"node": self.name, "status": self.status, "conn": self.conn, "role": self.role(),
                "mode": self.files.get("sys_mode"), "bound": self.files.get("is_binded"),
                "is_online": self.files.get("is_online"),
                "once_online": self.files.get("once_online"), "led": self.led,
                "last_change": self.last_change,
                "after_fault": self.change_after[0] if self.change_after else None}


class Monitor:
    def __init__(self, lab, ns_events, log_path):
        self.lab = lab
        self.ns_events = ns_events
        self.cond = threading.Condition()
        self.rows = {n.name: NodeView(n.name) for n in lab.nodes}
        self.events = []
        self.listeners = []
        self.last_fault = None  # (t, text)
        self.t0 = time.monotonic()
        self.log = open(log_path, "a")
        self.inotify = Inotify()
        self.stopped = False
        self.sub_locks = {n.name: threading.Lock() for n in lab.nodes}

    # -- intake -----------------------------------------------------------

    def start(self):
        for n in self.lab.nodes:
            os.makedirs(n.tmp("ledd"), exist_ok=True)
            self.inotify.add(n.tmp(), (n.name, "tmp"))
            self.inotify.add(n.tmp("ledd"), (n.name, "ledd"))
            row = self.rows[n.name]
            for f in WATCHED:
                row.files[f] = read_text(n.tmp(f))
        threading.Thread(target=self._files, daemon=True).start()
        threading.Thread(target=self._namespaces, daemon=True).start()

    def _files(self):
        while not self.stopped:
            try:
                batch = self.inotify.read()
            except OSError:
                return
            for d, (node, key), name, _mask in batch:
                if key == "tmp" and name in WATCHED:
                    value = read_text(os.path.join(d, name))
                    row = self.rows[node]
                    if row.files.get(name) != value:
                        self.emit(node, "file", file=name, value=value)
                elif key == "ledd" and name == "state":
                    try:
                        st = json.loads(read_text(os.path.join(d, name)) or "{}")
                    except ValueError:
                        continue
                    self.emit(node, "led", colour=st.get("colour"), blink=st.get("blink"),
                              conn=st.get("conn"))

    def _namespaces(self):
        while not self.stopped:
            ns, msg = self.ns_events.get()
            if ns not in self.rows:
                if msg.get("ev") == "out":
                    self.emit(ns, "log", text=msg["line"], t=msg.get("t"))
                continue
            ev = msg.get("ev")
            if ev == "out" and msg["name"] == "sub":
                self._notification(ns, msg)
            elif ev == "out" and msg["name"] == "objwatch":
                self._object_added(ns, msg)
            elif ev == "out":
                self.emit(ns, "log", text=msg["line"], t=msg.get("t"))
            elif ev == "exit" and msg["name"] not in ("sub", "objwatch"):
                self.emit(ns, "proc", proc=msg["name"], rc=msg["rc"], t=msg.get("t"))

    def _notification(self, node, msg):
        try:
            obj = json.loads(msg["line"])
        except ValueError:
            return
        for typ, body in obj.items():
            if typ == "lv.change" and isinstance(body, dict) and "status" in body:
                self.emit(node, "change", status=body["status"], name=conn_name(body["status"]),
                          t=msg.get("t"))

    def _object_added(self, node, msg):
        try:
            obj = json.loads(msg["line"])
        except ValueError:
            return
        body = obj.get("ubus.object.add") or {}
        if body.get("path") != "lv":
            return
        # the daemon (re)appeared: follow its new object, then ask where it is
        threading.Thread(target=self._resubscribe, args=(node,), daemon=True).start()

    def follow(self, node):
        """Subscribes to "lv" on node once it exists (the object-add events
        take over from then on)."""
        def first():
            n = self.lab.node(node)
            try:
                rc, _ = n.ns.run([self.lab.bins.ubus, "-t", "30", "wait_for", "lv"], check=False,
                                 timeout=40)
            except Exception:  # noqa: B902 - the node went away
                return
            if rc == 0:
                self._resubscribe(node)
        threading.Thread(target=first, daemon=True).start()

    def _resubscribe(self, node):
        with self.sub_locks[node]:
            self._resubscribe_locked(node)

    def _resubscribe_locked(self, node):
        n = self.lab.node(node)
        try:
            n.ns.signal("sub")
            n.ns.spawn("sub", [self.lab.bins.ubus, "subscribe", "lv"], relay=True)
            rc, out = n.ns.run([self.lab.bins.ubus, "-t", "5", "call", "lv", "get"], check=False)
            if rc == 0:
                st = json.loads(out)["status"]
                self.emit(node, "state", status=st, name=conn_name(st))
        except Exception as ex:  # noqa: B902 - a node going away meanwhile
            self.emit(node, "log", text="lab: cannot follow lv: %s" % ex)

    # -- the model ----------------------------------------------------------

    def emit(self, node, kind, t=None, **fields):
        ev = dict(t=t if t is not None else time.monotonic(), node=node, kind=kind, **fields)
        with self.cond:
            row = self.rows.get(node)
            if row is not None:
                if kind in ("change", "state"):
                    if row.status != ev["status"]:
                        row.last_change = ev["t"]
                        if self.last_fault and self.last_fault[0] <= ev["t"]:
                            row.change_after = (ev["t"] - self.last_fault[0], self.last_fault[1])
                        else:
                            row.change_after = None
                    row.status = ev["status"]
                elif kind == "file":
                    row.files[ev["file"]] = ev["value"]
                elif kind == "led":
                    row.led = {"colour": ev["colour"], "blink": ev["blink"]}
                elif kind == "proc":
                    row.procs_down.add(ev["proc"])
                    if ev["proc"] in ("linkvane", "ubusd") and row.status is not None:
                        # the lab no longer sees the daemon's state
                        row.status = None
                        row.last_change = ev["t"]
            if kind == "fault":
                self.last_fault = (ev["t"], ev["what"])
            self.events.append(ev)
            self.log.write(json.dumps(ev) + "\n")
            self.log.flush()
            self.cond.notify_all()
        for fn in list(self.listeners):
            fn(ev)
        return ev

    def fault(self, what):
        return self.emit("lab", "fault", what=what)

    def wait(self, pred, timeout):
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

    def wait_event(self, match, timeout, since):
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

    def mark(self):
        with self.cond:
            return len(self.events)

    def snapshot(self):
        with self.cond:
            return [self.rows[n.name].as_dict() for n in self.lab.nodes]

    def stop(self):
        self.stopped = True
        self.log.close()
