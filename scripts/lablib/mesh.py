"""The lab's mesh: namespaces, links, per-node files and processes, faults.

    [inet]  up0 203.0.113.1/24 (+ .53 the DNS server) | dnsmasq
      | veth (the WAN cable)
    [fap]   wan0 in br-wan 203.0.113.2/24, wifi0 + lan1 in br-lan 192.168.88.1/24
      | [air] bridge "mesh": one port per node's wifi0 (the Wi-Fi backhaul)
    [satN]  wifi0 + lan1 in br-lan 192.168.88.(10+N)/24

Every address lives in these namespaces; none of them has a route anywhere
else. The 203.0.113.0/24 and 198.51.100.0/24 blocks are documentation ranges:
"public" to the daemon, reachable from nowhere.
"""

import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

from netns import HERE, LabError, Namespace

GW = "203.0.113.1"
DNS = "203.0.113.53"
SPOOFER = "203.0.113.66"
FAP_WAN = "203.0.113.2"
GW_MAC = "02:4c:56:ff:00:01"
LAN_NET = "192.168.88"
DOMAINS = ["a.root-servers.net", "www.wikipedia.org", "www.google.com", "www.amazon.com",
           "www.microsoft.com", "www.apple.com", "www.cloudflare.com", "www.github.com",
           "www.mozilla.org", "www.yahoo.com"]
DNS_MODES = ("normal", "private", "sinkhole", "servfail", "spoof")
MAX_SATELLITES = 32
INNER_BIN = "/var/run/shared/bin"  # the lab's bin directory as the namespaces see it


def mac(node_index, port):
    return "02:4c:56:%02x:%02x:%02x" % (port, node_index >> 8, node_index & 0xFF)


def write_atomic(path, text):
    tmp = path + ".lab-tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, path)


class Binaries:
    """Where the build put what the lab runs; None for pieces not built (yet)."""

    def __init__(self, build):
        def find(rel):
            p = os.path.join(build, rel)
            return p if os.access(p, os.X_OK) else None

        self.build = build
        # the node namespaces keep it reachable when it lies under /tmp or /run
        os.environ["LV_LAB_BUILD"] = os.path.realpath(build)
        self.linkvane = find("linkvane")
        self.ubusd = find("platform/ubus/ubusd")
        self.ubus = find("platform/ubus/ubus")
        self.ledd = find("tools/ledd/ledd")
        self.fwident = find("tools/fwident/fwident")
        self.syncd = find("tools/syncd/syncd")
        self.zmpcli = find("tools/zmpcli/zmpcli")
        self.zmpd = find("tools/zmpd/zmpd")
        lib = os.path.join(build, "tools/fwdstat/libfwdstat.so")
        self.fwdstat = lib if os.path.exists(lib) else None
        for need in ("linkvane", "ubusd", "ubus", "ledd", "fwident"):
            if not getattr(self, need):
                raise LabError("%s was not built in %s" % (need, build))


class Node:
    def __init__(self, lab, name, index, role):
        self.lab = lab
        self.name = name
        self.index = index
        self.role = role  # "FAP" or "RE"
        self.ns = None
        self.tipc = True
        self.lan_ip = "%s.%d" % (LAN_NET, 1 if role == "FAP" else 10 + index)
        self.lan_mac = mac(index, 1)

    @property
    def root(self):
        return os.path.join(self.lab.dir, "nodes", self.name)

    def tmp(self, *parts):
        return os.path.join(self.root, "tmp", *parts)

    @property
    def bus(self):
        return os.path.join(self.root, "run", "ubus.sock")

    # -- the files the platform's programs would write --------------------

    def write_status(self, role=None, mode=None, bound=None):
        role = role or self.role
        if role == "FAP":
            work = {"work_mode": "FAP", "link2ap": 0, "net_type": "FAP"}
        else:
            work = {"work_mode": role, "link2ap": 1, "cap_mac": self.lab.fap.lan_mac,
                    "net_type": role}
        write_atomic(self.tmp("work_mode"), json.dumps(work) + "\n")
        write_atomic(self.tmp("group-info"), json.dumps({"role": role}) + "\n")
        if bound is not None or not os.path.exists(self.tmp("is_binded")):
            write_atomic(self.tmp("is_binded"), "%d\n" % (1 if bound in (None, True, 1) else 0))
        if mode is not None or not os.path.exists(self.tmp("sys_mode")):
            write_atomic(self.tmp("sys_mode"), (mode or "Router") + "\n")

    def write_files(self):
        self.write_status()
        ns = DNS if self.role == "FAP" else self.lab.fap.lan_ip
        write_atomic(self.tmp("resolv.conf.auto"), "nameserver %s\n" % ns)
        os.makedirs(self.tmp("fwident"), exist_ok=True)
        os.makedirs(self.tmp("sync-server"), exist_ok=True)  # made at boot on a router
        devid = hashlib.md5(("linkvane-lab-" + self.name).encode()).hexdigest() + "00000000"
        write_atomic(self.tmp("fwident", "DEV_ID"), devid + "\n")
        self.dev_id = devid
        cfg = os.path.join(self.root, "config")
        write_atomic(os.path.join(cfg, "network"),
                     "config interface 'lan'\n\toption proto 'static'\n"
                     "\toption ipaddr '%s'\n\n"
                     "config interface 'wan'\n\toption proto 'dhcp'\n"
                     "\toption wan_type 'dhcp'\n" % self.lan_ip)
        write_atomic(os.path.join(cfg, "loginvault"),
                     "config account 'admin'\n\toption username 'admin'\n"
                     "\toption shadow 'lab-mesh-account'\n")
        self.set_tipc_file()

    def set_tipc_file(self):
        # our TIPC layer is off on a node where /tmp/tipc_off exists
        path = self.tmp("tipc_off")
        if self.tipc:
            if os.path.exists(path):
                os.unlink(path)
        else:
            write_atomic(path, "1\n")

    def write_dev_list(self, nodes):
        """The mesh's device list, as the sync daemon keeps it on every node."""
        os.makedirs(self.tmp("sync-server"), exist_ok=True)
        devs = {n.dev_id: {"mac": n.lan_mac, "ip": n.lan_ip, "role": n.role,
                           "device_model": "LV-LAB"} for n in nodes}
        write_atomic(self.tmp("sync-server", "mesh_dev_list"), json.dumps(devs, indent=1) + "\n")

    # -- processes ----------------------------------------------------------

    def env(self):
        return {"PATH": "%s:%s" % (INNER_BIN, os.environ.get("PATH", "/usr/bin:/bin"))}

    def start_bus(self):
        b = self.lab.bins
        try:
            os.unlink(self.bus)
        except FileNotFoundError:
            pass
        self.ns.spawn("ubusd", [b.ubusd, "-s", "/var/run/ubus.sock"])
        wait_path(self.bus, 10, "%s: bus socket" % self.name)

    def start_daemon(self):
        opts = self.lab.linkvane_opts
        env = self.env()
        if self.role == "FAP" and self.lab.bins.fwdstat:
            # the router's forwarding counters, read from the WAN bridge
            # (by name and directory: LD_PRELOAD cannot hold a path with a space)
            env.update(LD_PRELOAD=os.path.basename(self.lab.bins.fwdstat),
                       LD_LIBRARY_PATH=os.path.dirname(self.lab.bins.fwdstat),
                       LV_FWDSTAT_IFACE="br-wan")
        self.ns.spawn("linkvane", [self.lab.bins.linkvane] + opts, env=env)

    def start_followers(self):
        """The lab's eyes on the bus: object additions (to subscribe to "lv"
        again whenever the daemon or the bus restarts), then "lv" itself."""
        self.ns.spawn("objwatch", [self.lab.bins.ubus, "listen", "ubus.object.add"], relay=True)
        if self.lab.monitor:
            self.lab.monitor.follow(self.name)

    def start(self):
        b = self.lab.bins
        self.start_bus()
        self.ns.spawn("ledd", [b.ledd, "-s", "/var/run/ubus.sock"])
        self.ns.spawn("netifd", [sys.executable, os.path.join(HERE, "netifd.py"), b.ubus],
                      relay=True)
        if b.syncd:
            # the sync daemon keeps the node's device list then
            self.ns.spawn("syncd", [b.syncd, "-s", "/var/run/ubus.sock", "-r", self.role],
                          env=self.env())
        if b.zmpd:
            self.ns.spawn("zmpd", [b.zmpd, "-s", "/var/run/ubus.sock"], env=self.env())
        self.start_followers()
        self.start_daemon()


def wait_path(path, timeout, what):
    end = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > end:
            raise LabError("%s did not appear within %ss" % (what, timeout))
        time.sleep(0.01)


class Lab:
    def __init__(self, directory, build, satellites=2, no_tipc=(), linkvane_opts=None):
        if not 0 <= satellites <= MAX_SATELLITES:
            raise LabError("--satellites takes 0 to %d" % MAX_SATELLITES)
        self.dir = os.path.abspath(directory)
        self.bins = Binaries(os.path.abspath(build))
        self.linkvane_opts = linkvane_opts or ["-l", "d"]
        self.events = None
        self.monitor = None
        self.nodes = []
        self.fap = Node(self, "fap", 0, "FAP")
        self.nodes.append(self.fap)
        for i in range(1, satellites + 1):
            n = Node(self, "sat%d" % i, i, "RE")
            n.tipc = n.name not in no_tipc
            self.nodes.append(n)
        self.inet = None
        self.air = None
        self.dns_mode = "normal"
        self.upstream_dead = False
        self.wan_delay = None

    def node(self, name):
        for n in self.nodes:
            if n.name == name:
                return n
        raise LabError("no node %r (nodes: %s)" % (name, ", ".join(n.name for n in self.nodes)))

    # -- bring-up -----------------------------------------------------------

    def prepare_dir(self):
        ctl = os.path.join(self.dir, "ctl")
        if os.path.exists(ctl):
            probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                probe.connect(ctl)
                raise LabError("a lab is already running at %s (scripts/lab --dir elsewhere)" %
                               self.dir)
            except OSError:
                pass  # left over from a lab that was killed
            finally:
                probe.close()
        if os.path.exists(self.dir):
            shutil.rmtree(self.dir)
        os.makedirs(os.path.join(self.dir, "nodes"))
        # the node's sibling programs, on PATH inside every namespace
        self.bindir = os.path.join(self.dir, "shared", "bin")
        os.makedirs(self.bindir)
        for name in ("ubus", "fwident", "zmpcli", "ledd"):
            p = getattr(self.bins, name)
            if p:
                os.symlink(p, os.path.join(self.bindir, name))

    def link(self, a, a_if, b, b_if, a_mac=None):
        cmd = ["ip", "link", "add", a_if, "netns", str(a.host_pid)]
        if a_mac:
            cmd += ["address", a_mac]
        cmd += ["type", "veth", "peer", "name", b_if, "netns", str(b.host_pid)]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode:
            raise LabError("%s: %s" % (" ".join(cmd), r.stderr.strip()))

    def setup(self, events):
        """Namespaces, links, addresses and files; no process of a node yet."""
        self.events = events
        self.prepare_dir()
        shared = os.path.join(self.dir, "shared")
        # all namespaces come up side by side (created here, in the main thread,
        # whose end they follow)
        self.inet = Namespace("inet", os.path.join(self.dir, "nodes", "inet"), events, shared)
        self.air = Namespace("air", os.path.join(self.dir, "nodes", "air"), events, shared)
        for n in self.nodes:
            n.ns = Namespace(n.name, n.root, events, shared)
        for ns in [self.inet, self.air] + [n.ns for n in self.nodes]:
            ns.wait_ready()
        self.link(self.inet, "up0", self.fap.ns, "wan0", a_mac=GW_MAC)
        self.inet.sh("ip addr add %s/24 dev up0" % GW, "ip addr add %s/24 dev up0" % DNS,
                     "ip link set up0 up")
        air = ["ip link add mesh type bridge", "ip link set mesh up"]
        for n in self.nodes:
            self.link(n.ns, "wifi0", self.air, n.name)
            self.link(n.ns, "lan1", n.ns, "lanhost")
            air += ["ip link set %s master mesh" % n.name, "ip link set %s up" % n.name]
        self.air.sh(*air)
        for n in self.nodes:
            cmds = ["ip link add br-lan address %s type bridge" % n.lan_mac,
                    "ip link set wifi0 master br-lan", "ip link set lan1 master br-lan",
                    "ip link set wifi0 up", "ip link set lan1 up", "ip link set lanhost up",
                    "ip addr add %s/24 dev br-lan" % n.lan_ip, "ip link set br-lan up"]
            if n.role == "FAP":
                cmds += ["ip link add br-wan address %s type bridge" % mac(0, 2),
                         "ip link set wan0 master br-wan", "ip link set wan0 up",
                         "ip addr add %s/24 dev br-wan" % FAP_WAN, "ip link set br-wan up",
                         "ip route add default via %s" % GW,
                         # the gateway is known from the start, as after the WAN's
                         # address was obtained: its MAC is no news to the daemon
                         "ip neigh replace %s lladdr %s dev br-wan nud permanent" % (GW, GW_MAC)]
            else:
                cmds += ["ip route add default via %s" % self.fap.lan_ip,
                         "ip neigh replace %s lladdr %s dev br-lan nud permanent" %
                         (self.fap.lan_ip, self.fap.lan_mac)]
            n.ns.sh(*cmds)
            n.write_files()
        # with many nodes the main AP knows its satellites statically as well
        if len(self.nodes) > 1:
            self.fap.ns.sh(*["ip neigh replace %s lladdr %s dev br-lan nud permanent" %
                             (s.lan_ip, s.lan_mac) for s in self.nodes[1:]])
        self.start_dns()
        # a bridge gets its carrier a moment after its first port (the kernel's
        # link watch): the daemons start on links that are up, as after a boot
        for n in self.nodes:
            wait_carrier(n.ns, ["br-lan", "br-wan"] if n.role == "FAP" else ["br-lan"])

    def start_nodes(self):
        for n in self.nodes:
            n.start()

    # -- the Internet side ---------------------------------------------------

    def dns_conf(self, mode):
        lines = ["no-resolv", "no-hosts", "bind-interfaces", "listen-address=%s" % DNS,
                 "port=53", "log-queries", "log-facility=-", "no-dhcp-interface=up0",
                 "cache-size=0"]
        for i, d in enumerate(DOMAINS):
            addr = {"normal": "198.51.100.%d" % (10 + i), "private": "192.168.77.%d" % (10 + i),
                    "sinkhole": "0.0.0.0"}[mode]
            lines.append("address=/%s/%s" % (d, addr))
        return "\n".join(lines) + "\n"

    def start_dns(self):
        mode = self.dns_mode
        if mode in ("normal", "private", "sinkhole"):
            write_atomic(os.path.join(self.inet.root, "run", "dnsmasq.conf"), self.dns_conf(mode))
            self.inet.spawn("dns", ["dnsmasq", "--keep-in-foreground",
                                    "--conf-file=/var/run/dnsmasq.conf",
                                    "--user=root", "--group=root", "--pid-file="])
        elif mode == "servfail":
            self.inet.spawn("dns", [sys.executable, "-u", os.path.join(HERE, "labdns.py"),
                                    "servfail", DNS], relay=True)
        elif mode == "spoof":
            # the real server is silent; another host on the WAN answers for it
            if not self.upstream_dead:
                self.nft_upstream(True)
            self.inet.run(["ip", "addr", "replace", SPOOFER + "/24", "dev", "up0"])
            self.inet.spawn("dns", [sys.executable, "-u", os.path.join(HERE, "labdns.py"),
                                    "spoof", DNS, SPOOFER, "up0"], relay=True)

    def set_dns(self, mode):
        if mode not in DNS_MODES:
            raise LabError("DNS mode is one of %s" % ", ".join(DNS_MODES))
        self.inet.signal("dns", signal.SIGTERM)
        wait_gone(self.inet, "dns")
        if self.dns_mode == "spoof" and mode != "spoof" and not self.upstream_dead:
            self.nft_upstream(False)
        self.dns_mode = mode
        self.start_dns()

    def nft_upstream(self, dead):
        self.inet.run(["nft", "delete", "table", "inet", "lab"], check=False)
        if dead:
            write_atomic(os.path.join(self.inet.root, "run", "upstream-dead.nft"), "table inet lab {\n chain input {\n"
                         "  type filter hook input priority 0; policy accept;\n"
                         "  meta l4proto { udp, tcp } th dport 53 drop\n }\n}\n")
            self.inet.run(["nft", "-f", "/var/run/upstream-dead.nft"])

    def set_upstream(self, dead):
        self.upstream_dead = dead
        self.nft_upstream(dead or self.dns_mode == "spoof")

    def set_wan(self, up):
        self.inet.run(["ip", "link", "set", "up0", "up" if up else "down"])

    def set_backhaul(self, node, up):
        if node.role == "FAP":
            raise LabError("the main AP has no backhaul of its own; cut a satellite's")
        self.air.run(["ip", "link", "set", node.name, "up" if up else "down"])

    def set_traffic(self, node, mbit):
        node.ns.signal("traffic")
        wait_gone(node.ns, "traffic")
        if mbit:
            if node.role == "FAP" and len(self.nodes) < 2:
                raise LabError("no satellite to send to")
            peer = self.nodes[1] if node.role == "FAP" else self.fap
            node.ns.spawn("traffic", [sys.executable, os.path.join(HERE, "blaster.py"),
                                      peer.lan_ip, mbit])

    # -- delay on the WAN: vde_switch + wirefilter between two taps -----------

    def set_wan_delay(self, delay_ms, jitter_ms):
        if delay_ms is None:
            self._wan_vde_off()
            return
        if shutil.which("vde_switch") is None or shutil.which("wirefilter") is None:
            raise LabError("delay needs vde_switch and wirefilter (Debian package vde2)")
        self._wan_vde_off()
        self.wan_delay = (delay_ms, jitter_ms)  # from here on, off() can undo it
        try:
            self._wan_vde_on(delay_ms, jitter_ms)
        except LabError:
            self._wan_vde_off()
            raise

    def _wan_vde_on(self, delay_ms, jitter_ms):
        # the cable gets replaced by tap - switch - wirefilter - switch - tap
        self.inet.run(["ip", "link", "set", "up0", "nomaster"], check=False)
        self.fap.ns.run(["ip", "link", "set", "wan0", "nomaster"])
        self.fap.ns.run(["ip", "link", "set", "wan0", "down"])
        self.inet.run(["ip", "link", "set", "up0", "down"])
        socks = []
        for ns, tap in ((self.fap.ns, "wantap"), (self.inet, "uptap")):
            inner = "/var/run/shared/vde-" + tap
            ns.spawn("vde-" + tap, ["vde_switch", "-s", inner, "-t", tap], hold_stdin=True)
            wait_path(os.path.join(self.dir, "shared", "vde-" + tap, "ctl"), 10,
                      "vde switch " + tap)
            socks.append(inner)
        wait_link(self.fap.ns, "wantap")
        wait_link(self.inet, "uptap")
        self.fap.ns.sh("ip link set wantap master br-wan", "ip link set wantap up")
        # the Internet's addresses move from the cable to the tap
        self.inet.sh("ip addr flush dev up0", "ip link set uptap address %s" % GW_MAC,
                     "ip addr add %s/24 dev uptap" % GW,
                     "ip addr add %s/24 dev uptap" % DNS, "ip link set uptap up")
        delay = "%d+%d" % (delay_ms, jitter_ms) if jitter_ms else "%d" % delay_ms
        self.inet.spawn("wirefilter", ["wirefilter", "-v", "%s:%s" % (socks[0], socks[1]),
                                       "-d", delay], hold_stdin=True)
        if self.dns_mode != "spoof":
            self.inet.signal("dns", signal.SIGTERM)
            wait_gone(self.inet, "dns")
            self.start_dns()

    def _wan_vde_off(self):
        if self.wan_delay is None:
            return
        self.inet.signal("wirefilter")
        wait_gone(self.inet, "wirefilter")
        for ns, tap in ((self.fap.ns, "wantap"), (self.inet, "uptap")):
            ns.signal("vde-" + tap)
            wait_gone(ns, "vde-" + tap)
        self.inet.run(["ip", "addr", "flush", "dev", "up0"])
        self.inet.sh("ip addr add %s/24 dev up0" % GW, "ip addr add %s/24 dev up0" % DNS,
                     "ip link set up0 up")
        self.fap.ns.sh("ip link set wan0 master br-wan", "ip link set wan0 up")
        self.wan_delay = None
        self.inet.signal("dns", signal.SIGTERM)
        wait_gone(self.inet, "dns")
        self.start_dns()

    # -- node faults ------------------------------------------------------------

    def restart_bus(self, node):
        node.ns.signal("ubusd", signal.SIGTERM)
        wait_gone(node.ns, "ubusd")
        node.start_bus()
        # the followers end with the bus; the daemon and ledd reconnect themselves
        for p in ("sub", "objwatch"):
            node.ns.signal(p, signal.SIGTERM)
            wait_gone(node.ns, p)
        node.start_followers()

    def kill_daemon(self, node, sig=signal.SIGKILL):
        node.ns.signal("linkvane", sig)
        wait_gone(node.ns, "linkvane")

    def start_daemon(self, node):
        node.start_daemon()

    def set_tipc(self, node, on):
        """The layer reads its switch once per process: the daemon restarts."""
        node.tipc = on
        node.set_tipc_file()
        self.kill_daemon(node, signal.SIGTERM)
        self.start_daemon(node)

    # -- teardown -------------------------------------------------------------

    def down(self):
        spaces = [n.ns for n in self.nodes if n.ns] + [s for s in (self.inet, self.air) if s]
        for s in spaces:
            try:
                s.proc.stdin.close()
            except OSError:
                pass
        for s in spaces:
            s.close()


def wait_gone(ns, name, timeout=10):
    """Until no process of that name is left in ns (its exit was reaped)."""
    end = time.monotonic() + timeout
    while ns.signal(name, 0) > 0:
        if time.monotonic() > end:
            ns.signal(name, signal.SIGKILL)
        if time.monotonic() > end + 2:
            raise LabError("%s: %s does not stop" % (ns.name, name))
        time.sleep(0.02)


def wait_carrier(ns, names, timeout=10):
    end = time.monotonic() + timeout
    while True:
        out = ns.run(["ip", "-o", "link", "show"])[1]
        up = {line.split(":")[1].strip().split("@")[0] for line in out.splitlines()
              if "LOWER_UP" in line}
        if all(n in up for n in names):
            return
        if time.monotonic() > end:
            raise LabError("%s: no carrier on %s" % (ns.name, ", ".join(names)))
        time.sleep(0.02)


def wait_link(ns, ifname, timeout=10):
    end = time.monotonic() + timeout
    while ns.run(["ip", "link", "show", ifname], check=False)[0] != 0:
        if time.monotonic() > end:
            raise LabError("%s: %s did not appear" % (ns.name, ifname))
        time.sleep(0.05)
