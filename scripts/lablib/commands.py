"""Faults and other changes to a running lab, as command words. One table
serves the command line (through the lab's control socket) and scenarios."""

import json
import os
import socket
import threading

from mesh import DNS_MODES, LabError, write_atomic

USAGE = """fault commands (scripts/lab COMMAND ... while the lab runs):
  wan down|up                  cut / restore the main AP's WAN cable
  upstream dead|alive          WAN link up, DNS traffic dropped by nftables
  dns MODE                     the Internet's DNS: normal, private (private
                               addresses only), sinkhole (0.0.0.0), servfail,
                               spoof (real server silent, forged replies flood
                               in from another address)
  backhaul NODE down|up        cut / restore a satellite's Wi-Fi backhaul
  delay wan MS [JITTER_MS]     delay (and jitter) on the WAN (vde2 wirefilter)
  delay off                    back to the plain cable
  bus-restart NODE             restart the node's bus daemon
  kill NODE | start NODE       stop (SIGKILL) / start the node's linkvane
  restart NODE                 stop (SIGTERM) and start the node's linkvane
  tipc NODE off|on             switch the node's TIPC layer off / on
  traffic NODE MBIT|off        UDP traffic over the node's Wi-Fi backhaul (to the
                               main AP, or from it to sat1), for the Wi-Fi rate
  check NODE                   ask the node's daemon for a detection now
  files NODE [role=FAP|RE|AP] [mode=Router|AP|none] [bound=0|1]
                               rewrite the node's status files
  state                        print the nodes' rows once (JSON)"""


def _choice(word, on, off):
    if word not in (on, off):
        raise LabError("%r: %s or %s" % (word, on, off))
    return word == on


def _kill_start(lab, node, kill, start):
    if kill:
        lab.kill_daemon(node, kill)
    if start:
        lab.start_daemon(node)


def _files(lab, node, *pairs):
    kv = dict(a.split("=", 1) for a in pairs if "=" in a)
    mode = kv.get("mode")
    node.write_status(role=kv.get("role"), mode=" " if mode == "none" else mode,
                      bound=None if "bound" not in kv else kv["bound"] == "1")


def _delay(lab, *args):
    if args[0] == "off":
        lab.set_wan_delay(None, None)
    elif args[0] == "wan" and len(args) >= 2:
        lab.set_wan_delay(int(args[1]), int(args[2]) if len(args) > 2 else 0)
    else:
        raise LabError("usage: delay wan MS [JITTER] | delay off")


# name: (usage, words it needs, whether the first is a node, action)
COMMANDS = {
    "wan": ("wan down|up", 1, False, lambda lab, w: lab.set_wan(_choice(w, "up", "down"))),
    "upstream": ("upstream dead|alive", 1, False,
                 lambda lab, w: lab.set_upstream(_choice(w, "dead", "alive"))),
    "dns": ("dns " + "|".join(DNS_MODES), 1, False, lambda lab, mode: lab.set_dns(mode)),
    "delay": ("delay wan MS [JITTER] | delay off", 1, False, _delay),
    "backhaul": ("backhaul NODE down|up", 2, True,
                 lambda lab, n, w: lab.set_backhaul(n, _choice(w, "up", "down"))),
    "bus-restart": ("bus-restart NODE", 1, True, lambda lab, n: lab.restart_bus(n)),
    "kill": ("kill NODE", 1, True, lambda lab, n: _kill_start(lab, n, 9, False)),
    "start": ("start NODE", 1, True, lambda lab, n: _kill_start(lab, n, None, True)),
    "restart": ("restart NODE", 1, True, lambda lab, n: _kill_start(lab, n, 15, True)),
    "tipc": ("tipc NODE off|on", 2, True,
             lambda lab, n, w: lab.set_tipc(n, _choice(w, "on", "off"))),
    "traffic": ("traffic NODE MBIT|off", 2, True,
                lambda lab, n, w: lab.set_traffic(n, None if w == "off" else float(w))),
    "check": ("check NODE", 1, True, lambda lab, n: n.ns.run(
        [lab.bins.ubus, "-t", "5", "call", "lv", "check"], check=False)),
    "files": ("files NODE [role=..] [mode=..] [bound=..]", 1, True, _files),
}


def apply(lab, monitor, argv):
    """Runs one command; returns a short text for the caller. The fault is
    logged (and timed) just before it is made."""
    if not argv:
        raise LabError(USAGE)
    cmd, args = argv[0], argv[1:]
    if cmd == "state":
        return json.dumps(monitor.snapshot())
    if cmd not in COMMANDS:
        raise LabError("unknown command %r\n%s" % (cmd, USAGE))
    usage, need, on_node, action = COMMANDS[cmd]
    if len(args) < need:
        raise LabError("usage: %s" % usage)
    if on_node:
        args = [lab.node(args[0])] + args[1:]
    text = " ".join(argv)
    monitor.fault(text)
    try:
        action(lab, *args)
    except (TypeError, ValueError):
        monitor.emit("lab", "log", text="not done: %s (usage: %s)" % (text, usage))
        raise LabError("usage: %s" % usage)
    except LabError as ex:
        monitor.emit("lab", "log", text="not done: %s (%s)" % (text, ex))
        raise
    return "done: " + text


def read_line(sock):
    """One request or answer: bytes up to a newline or the end."""
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


class ControlServer:
    """The running lab's unix socket: one JSON request {"argv": [...]} per
    connection, one JSON answer {"ok": bool, "text": str}."""

    def __init__(self, lab, monitor, path):
        self.lab = lab
        self.monitor = monitor
        self.path = path
        self.lock = threading.Lock()  # one change at a time
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        os.chmod(path, 0o600)
        self.sock.listen(8)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        with conn:
            try:
                argv = json.loads(read_line(conn))["argv"]
                with self.lock:
                    reply = {"ok": True, "text": apply(self.lab, self.monitor, argv)}
            except (LabError, ValueError, KeyError) as ex:
                reply = {"ok": False, "text": str(ex)}
            conn.sendall((json.dumps(reply) + "\n").encode())

    def close(self):
        self.sock.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass


def send(path, argv, timeout=120):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(path)
    except OSError:
        raise LabError("no lab is running at %s (start one with scripts/lab)" % path)
    with s:
        s.sendall((json.dumps({"argv": argv}) + "\n").encode())
        reply = json.loads(read_line(s))
    if not reply["ok"]:
        raise LabError(reply["text"])
    return reply["text"]
