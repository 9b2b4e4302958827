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

from __future__ import annotations

import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
from typing import TYPE_CHECKING, Iterable, Optional, Sequence

from .binaries import Binaries
from .errors import LabError
from .internet import DNS, FAP_WAN, GW, GW_MAC, Internet
from .netns import HERE, Namespace, NsMessage, helper
from .node import Node, mac
from .states import Role
from .waits import stop, wait_carrier

if TYPE_CHECKING:
    from .monitor import Monitor

MAX_SATELLITES = 32

# the main AP silent towards one satellite
SILENT_NFT = """table arp {table} {{
 chain input {{
  type filter hook input priority 0; policy accept;
  arp saddr ip {ip} drop
 }}
}}
table ip {table} {{
 chain input {{
  type filter hook input priority 0; policy accept;
  ip saddr {ip} icmp type echo-request drop
 }}
}}
"""

SOURCE_TREE = os.path.realpath(os.path.join(HERE, "..", ".."))


def lab_running(ctl: str) -> bool:
    """Whether a lab answers on that control socket (a socket file alone may
    be left over from a lab that was killed)."""
    if not os.path.exists(ctl):
        return False
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        try:
            probe.connect(ctl)
        except OSError:
            return False
    return True


class Lab:
    def __init__(self, directory: str, build: str, satellites: int = 2,
                 no_tipc: Iterable[str] = (), linkvane_opts: Optional[Sequence[str]] = None
                 ) -> None:
        if not 0 <= satellites <= MAX_SATELLITES:
            raise LabError(f"--satellites takes 0 to {MAX_SATELLITES}")
        self.dir = os.path.abspath(directory)
        self.bins = Binaries.find(build)
        self.linkvane_opts = list(linkvane_opts or ["-l", "d"])
        self.monitor: Optional[Monitor] = None
        self.dns_addr = DNS
        self.fap = Node(self, "fap", 0, Role.FAP)
        self.nodes = [self.fap]
        no_tipc = set(no_tipc)
        for i in range(1, satellites + 1):
            n = Node(self, f"sat{i}", i, Role.RE)
            n.tipc = n.name not in no_tipc
            self.nodes.append(n)
        self._inet: Optional[Namespace] = None
        self._air: Optional[Namespace] = None
        self._internet: Optional[Internet] = None

    @property
    def satellites(self) -> list[Node]:
        return self.nodes[1:]

    @property
    def inet(self) -> Namespace:
        if self._inet is None:
            raise RuntimeError("the lab is not up")
        return self._inet

    @property
    def air(self) -> Namespace:
        if self._air is None:
            raise RuntimeError("the lab is not up")
        return self._air

    @property
    def internet(self) -> Internet:
        if self._internet is None:
            raise RuntimeError("the lab is not up")
        return self._internet

    @property
    def shared(self) -> str:
        return os.path.join(self.dir, "shared")

    def node(self, name: str) -> Node:
        for n in self.nodes:
            if n.name == name:
                return n
        raise LabError(f"no node {name!r} (nodes: {', '.join(n.name for n in self.nodes)})")

    def namespaces(self) -> list[Namespace]:
        """Every namespace that is up: the nodes', the Internet's, the air's."""
        spaces = [n.ns for n in self.nodes if n.has_ns]
        return spaces + [s for s in (self._inet, self._air) if s is not None]

    # -- bring-up -----------------------------------------------------------

    def prepare_dir(self) -> None:
        if lab_running(os.path.join(self.dir, "ctl")):
            raise LabError(f"a lab is already running at {self.dir} (scripts/lab --dir elsewhere)")
        if os.path.exists(self.dir):
            shutil.rmtree(self.dir)
        os.makedirs(os.path.join(self.dir, "nodes"))
        bindir = os.path.join(self.shared, "bin")
        os.makedirs(bindir)
        for name, path in self.bins.tools().items():
            if path:
                os.symlink(path, os.path.join(bindir, name))

    def link(self, a: Namespace, a_if: str, b: Namespace, b_if: str,
             a_mac: Optional[str] = None) -> None:
        cmd = ["ip", "link", "add", a_if, "netns", str(a.host_pid)]
        if a_mac:
            cmd += ["address", a_mac]
        cmd += ["type", "veth", "peer", "name", b_if, "netns", str(b.host_pid)]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode:
            raise LabError(f"{' '.join(cmd)}: {r.stderr.strip()}")

    def _namespace(self, name: str, root: str, events: "queue.Queue[NsMessage]") -> Namespace:
        return Namespace(name, root, events, self.shared, keep=[SOURCE_TREE, self.bins.build])

    def setup(self, events: "queue.Queue[NsMessage]") -> None:
        """Namespaces, links, addresses and files; no process of a node yet."""
        self.prepare_dir()
        # all namespaces come up side by side (created here, in the main thread,
        # whose end they follow)
        nodes_dir = os.path.join(self.dir, "nodes")
        self._inet = self._namespace("inet", os.path.join(nodes_dir, "inet"), events)
        self._air = self._namespace("air", os.path.join(nodes_dir, "air"), events)
        for n in self.nodes:
            n.ns = self._namespace(n.name, n.root, events)
        for ns in self.namespaces():
            ns.wait_ready()
        self.link(self.inet, "up0", self.fap.ns, "wan0", a_mac=GW_MAC)
        self._internet = Internet(self.inet, self.shared)
        air = ["ip link add mesh type bridge", "ip link set mesh up"]
        for n in self.nodes:
            self.link(n.ns, "wifi0", self.air, n.name)
            self.link(n.ns, "lan1", n.ns, "lanhost")
            air += [f"ip link set {n.name} master mesh", f"ip link set {n.name} up"]
        self.air.sh(*air)
        for n in self.nodes:
            n.ns.sh(*self._node_links(n))
            n.write_files()
        self.internet.setup()
        # a bridge gets its carrier a moment after its first port (the kernel's
        # link watch): the daemons start on links that are up, as after a boot
        for n in self.nodes:
            wait_carrier(n.ns, ["br-lan", "br-wan"] if n.is_fap else ["br-lan"])

    def _node_links(self, n: Node) -> list[str]:
        cmds = [f"ip link add br-lan address {n.lan_mac} type bridge",
                "ip link set wifi0 master br-lan", "ip link set lan1 master br-lan",
                "ip link set wifi0 up", "ip link set lan1 up", "ip link set lanhost up",
                f"ip addr add {n.lan_ip}/24 dev br-lan", "ip link set br-lan up"]
        if n.is_fap:
            return cmds + [
                f"ip link add br-wan address {mac(0, 2)} type bridge",
                "ip link set wan0 master br-wan", "ip link set wan0 up",
                f"ip addr add {FAP_WAN}/24 dev br-wan", "ip link set br-wan up",
                f"ip route add default via {GW}",
                # the gateway is known from the start, as after the WAN's
                # address was obtained: its MAC is no news to the daemon
                f"ip neigh replace {GW} lladdr {GW_MAC} dev br-wan nud permanent"]
        # the main AP's neighbour entry is learnt, as on a real network
        return cmds + [f"ip route add default via {self.fap.lan_ip}"]

    def start_nodes(self) -> None:
        for n in self.satellites:
            # the exchange that gave the satellite its address: the main AP's
            # MAC is known (and then ages as any entry does)
            n.ns.run(["ping", "-c", "1", "-W", "2", self.fap.lan_ip], check=False)
        for n in self.nodes:
            n.start()

    def write_pids(self, path: str) -> None:
        """NAME HOST_PID per namespace, for `scripts/lab shell` and tests."""
        with open(path, "w") as f:
            for n in self.nodes:
                f.write(f"{n.name} {n.ns.host_pid}\n")
            for ns in (self.inet, self.air):
                f.write(f"{ns.name} {ns.host_pid}\n")

    # -- faults on a node -------------------------------------------------------

    def set_backhaul(self, node: Node, up: bool) -> None:
        self.air.run(["ip", "link", "set", node.name, "up" if up else "down"])

    def set_wifi2(self, node: Node, present: bool) -> None:
        """A second Wi-Fi interface (wifi1) in the node's LAN bridge: the
        bridge's broadcasts move its counters; deleting it takes them away."""
        if present:
            node.ns.sh("ip link add wifi1 type veth peer name wifi1p",
                       "ip link set wifi1 master br-lan", "ip link set wifi1 up",
                       "ip link set wifi1p up")
        else:
            node.ns.sh("ip link del wifi1")

    def set_answers(self, node: Node, on: bool) -> None:
        """The main AP answers the satellite, or drops its ARP and echo
        requests (nftables in the main AP): silence, with every link up."""
        table = f"silent_{node.name}"
        for family in ("arp", "ip"):
            self.fap.ns.run(["nft", "delete", "table", family, table], check=False)
        if on:
            return
        path = f"{table}.nft"
        with open(os.path.join(self.fap.ns.root, "run", path), "w") as f:
            f.write(SILENT_NFT.format(table=table, ip=node.lan_ip))
        self.fap.ns.run(["nft", "-f", f"/var/run/{path}"])

    def set_traffic(self, node: Node, mbit: Optional[float]) -> None:
        stop(node.ns, "traffic")
        if mbit:
            if node.is_fap and not self.satellites:
                raise LabError("no satellite to send to")
            peer = self.nodes[1] if node.is_fap else self.fap
            node.ns.spawn("traffic", [sys.executable, helper("blaster.py"), peer.lan_ip, mbit])

    def restart_bus(self, node: Node) -> None:
        stop(node.ns, "ubusd")
        node.start_bus()
        # the followers end with the bus; the daemon and ledd reconnect themselves
        for p in ("sub", "objwatch"):
            stop(node.ns, p)
        node.start_followers()

    def kill_daemon(self, node: Node, sig: signal.Signals = signal.SIGKILL) -> None:
        stop(node.ns, "linkvane", sig)

    def stop_proc(self, node: Node, proc: str, sig: signal.Signals) -> None:
        """Stops one of the node's programs (PROCS), alone."""
        stop(node.ns, proc, sig)
        if proc == "ubusd":
            for p in ("sub", "objwatch"):  # they end with the bus anyway
                stop(node.ns, p)

    def start_proc(self, node: Node, proc: str) -> None:
        if node.ns.alive(proc):
            raise LabError(f"{node.name}: {proc} runs already")
        if proc == "linkvane":
            node.start_daemon()
        elif proc == "syncd":
            node.start_syncd()
        else:
            node.start_bus()
            node.start_followers()

    def start_daemon(self, node: Node) -> None:
        node.start_daemon()

    def set_tipc(self, node: Node, on: bool) -> None:
        """The layer reads its switch once per process: the daemon restarts."""
        node.tipc = on
        node.set_tipc_file()
        self.kill_daemon(node, signal.SIGTERM)
        self.start_daemon(node)

    def check(self, node: Node) -> None:
        node.ns.run([self.bins.ubus, "-t", "5", "call", "lv", "check"], check=False)

    # -- teardown -------------------------------------------------------------

    def down(self) -> None:
        spaces = self.namespaces()
        for s in spaces:
            s.end()
        for s in spaces:
            s.close()
