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


def _words(argv, n, what):
    if len(argv) < n:
        raise LabError("usage: %s" % what)


def apply(lab, monitor, argv):
    """Runs one command; returns a short text for the caller."""
    if not argv:
        raise LabError(USAGE)
    cmd, args = argv[0], argv[1:]
    text = " ".join(argv)
    if cmd == "state":
        return json.dumps(monitor.snapshot())
    if cmd == "wan":
        _words(args, 1, "wan down|up")
        monitor.fault(text)
        lab.set_wan(args[0] == "up")
    elif cmd == "upstream":
        _words(args, 1, "upstream dead|alive")
        monitor.fault(text)
        lab.set_upstream(args[0] == "dead")
    elif cmd == "dns":
        _words(args, 1, "dns " + "|".join(DNS_MODES))
        monitor.fault(text)
        lab.set_dns(args[0])
    elif cmd == "backhaul":
        _words(args, 2, "backhaul NODE down|up")
        node = lab.node(args[0])
        monitor.fault(text)
        lab.set_backhaul(node, args[1] == "up")
    elif cmd == "delay":
        _words(args, 1, "delay wan MS [JITTER] | delay off")
        if args[0] == "off":
            monitor.fault(text)
            lab.set_wan_delay(None, None)
        else:
            _words(args, 2, "delay wan MS [JITTER]")
            monitor.fault(text)
            lab.set_wan_delay(int(args[1]), int(args[2]) if len(args) > 2 else 0)
    elif cmd == "bus-restart":
        _words(args, 1, "bus-restart NODE")
        node = lab.node(args[0])
        monitor.fault(text)
        lab.restart_bus(node)
    elif cmd in ("kill", "start", "restart"):
        _words(args, 1, cmd + " NODE")
        node = lab.node(args[0])
        monitor.fault(text)
        if cmd in ("kill", "restart"):
            lab.kill_daemon(node, 9 if cmd == "kill" else 15)
        if cmd in ("start", "restart"):
            lab.start_daemon(node)
    elif cmd == "tipc":
        _words(args, 2, "tipc NODE off|on")
        node = lab.node(args[0])
        monitor.fault(text)
        lab.set_tipc(node, args[1] == "on")
    elif cmd == "traffic":
        _words(args, 2, "traffic NODE MBIT|off")
        node = lab.node(args[0])
        monitor.fault(text)
        lab.set_traffic(node, None if args[1] == "off" else float(args[1]))
    elif cmd == "check":
        _words(args, 1, "check NODE")
        node = lab.node(args[0])
        monitor.fault(text)
        node.ns.run([lab.bins.ubus, "-t", "5", "call", "lv", "check"], check=False)
    elif cmd == "files":
        _words(args, 1, "files NODE [role=..] [mode=..] [bound=..]")
        node = lab.node(args[0])
        kv = dict(a.split("=", 1) for a in args[1:] if "=" in a)
        monitor.fault(text)
        mode = kv.get("mode")
        node.write_status(role=kv.get("role"), mode=" " if mode == "none" else mode,
                          bound=None if "bound" not in kv else kv["bound"] == "1")
    else:
        raise LabError("unknown command %r\n%s" % (cmd, USAGE))
    return "done: " + text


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
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            try:
                argv = json.loads(data)["argv"]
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
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    reply = json.loads(data)
    if not reply["ok"]:
        raise LabError(reply["text"])
    return reply["text"]
