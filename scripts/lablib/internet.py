"""The lab's Internet side and the main AP's WAN: the DNS server, the
firewall that makes the upstream dead, the cable and the delay on it.

    [inet]  up0 203.0.113.1/24 (+ .53 the DNS server) | dnsmasq
      | veth (the WAN cable)
    [fap]   wan0 in br-wan 203.0.113.2/24

With a delay the addresses move behind a delay line inside inet:
    up0 - bridge "wire" - uptap - vde_switch - wirefilter - vde_switch - gwtap
while the cable stays where it is. Each fault changes only its own part of the
state (cable, delay, upstream, DNS mode) and the others hold: the cable can be
cut while a delay is on, and the delay goes off with the cable still cut."""

from __future__ import annotations

import enum
import os
import shutil
import sys
from typing import Optional

from .errors import LabError
from .netns import Namespace, helper
from .node import write_atomic
from .waits import stop, wait_link, wait_path

GW = "203.0.113.1"
DNS = "203.0.113.53"
SPOOFER = "203.0.113.66"
FAP_WAN = "203.0.113.2"
GW_MAC = "02:4c:56:ff:00:01"
CABLE_MAC = "02:4c:56:ff:00:02"  # the cable's end while the gateway sits behind a delay
DOMAINS = ["a.root-servers.net", "www.wikipedia.org", "www.google.com", "www.amazon.com",
           "www.microsoft.com", "www.apple.com", "www.cloudflare.com", "www.github.com",
           "www.mozilla.org", "www.yahoo.com"]


class DnsMode(enum.Enum):
    NORMAL = "normal"  # public addresses
    PRIVATE = "private"  # private addresses only
    SINKHOLE = "sinkhole"  # 0.0.0.0
    SERVFAIL = "servfail"
    SPOOF = "spoof"  # the real server silent, forged replies from another address


DNS_MODES = tuple(m.value for m in DnsMode)
ANSWERS = {DnsMode.NORMAL: "198.51.100.{}", DnsMode.PRIVATE: "192.168.77.{}",
           DnsMode.SINKHOLE: "0.0.0.0"}


def dns_conf(mode: DnsMode) -> str:
    lines = ["no-resolv", "no-hosts", "bind-interfaces", f"listen-address={DNS}",
             "port=53", "log-queries", "log-facility=-", "no-dhcp-interface=up0",
             "cache-size=0"]
    for i, d in enumerate(DOMAINS):
        lines.append(f"address=/{d}/{ANSWERS[mode].format(10 + i)}")
    return "\n".join(lines) + "\n"


UPSTREAM_DEAD_NFT = """table inet lab {
 chain input {
  type filter hook input priority 0; policy accept;
  meta l4proto { udp, tcp } th dport 53 drop
 }
}
"""


class Internet:
    """The inet namespace: its end of the WAN cable and what lies behind."""

    def __init__(self, inet: Namespace, shared: str) -> None:
        self.inet = inet
        self.shared = shared  # the lab's shared directory, /var/run/shared inside
        self.dns_mode = DnsMode.NORMAL
        self.upstream_dead = False
        self.cable_up = True
        self.wan_delay: Optional[tuple[int, int]] = None

    @property
    def gw_if(self) -> str:
        """Where the gateway's and the DNS server's addresses live."""
        return "gwtap" if self.wan_delay else "up0"

    def addresses(self) -> list[str]:
        addrs = [GW, DNS] + ([SPOOFER] if self.dns_mode is DnsMode.SPOOF else [])
        return [f"ip addr replace {a}/24 dev {self.gw_if}" for a in addrs]

    def setup(self) -> None:
        self.inet.sh(*self.addresses(), "ip link set up0 up")
        self.start_dns()

    # -- DNS ----------------------------------------------------------------

    def start_dns(self) -> None:
        mode = self.dns_mode
        if mode in ANSWERS:
            write_atomic(os.path.join(self.inet.root, "run", "dnsmasq.conf"), dns_conf(mode))
            self.inet.spawn("dns", ["dnsmasq", "--keep-in-foreground",
                                    "--conf-file=/var/run/dnsmasq.conf",
                                    "--user=root", "--group=root", "--pid-file="])
        elif mode is DnsMode.SERVFAIL:
            self.inet.spawn("dns", [sys.executable, "-u", helper("labdns.py"), "servfail", DNS],
                            relay=True)
        elif mode is DnsMode.SPOOF:
            # the real server is silent; another host on the WAN answers for it,
            # watching the queries come in on the cable's end
            self.nft_upstream()
            self.inet.run(["ip", "addr", "replace", f"{SPOOFER}/24", "dev", self.gw_if])
            self.inet.spawn("dns", [sys.executable, "-u", helper("labdns.py"), "spoof", DNS,
                                    SPOOFER, "up0"], relay=True)

    def restart_dns(self) -> None:
        stop(self.inet, "dns")
        self.start_dns()

    def set_dns(self, mode: DnsMode) -> None:
        stop(self.inet, "dns")
        self.dns_mode = mode
        self.nft_upstream()
        self.start_dns()

    # -- the upstream: DNS traffic dropped ------------------------------------

    def nft_upstream(self) -> None:
        """DNS to the real server is dropped while the upstream is dead, and
        while the spoofer answers in its place."""
        self.inet.run(["nft", "delete", "table", "inet", "lab"], check=False)
        if self.upstream_dead or self.dns_mode is DnsMode.SPOOF:
            write_atomic(os.path.join(self.inet.root, "run", "upstream-dead.nft"),
                         UPSTREAM_DEAD_NFT)
            self.inet.run(["nft", "-f", "/var/run/upstream-dead.nft"])

    def set_upstream(self, dead: bool) -> None:
        self.upstream_dead = dead
        self.nft_upstream()

    # -- the cable --------------------------------------------------------------

    def set_wan(self, up: bool) -> None:
        """The cable's end in inet: down, and the main AP's wan0 has no carrier."""
        self.cable_up = up
        self.inet.run(["ip", "link", "set", "up0", "up" if up else "down"])

    # -- delay on the WAN: vde_switch + wirefilter between two taps -----------

    def set_wan_delay(self, delay: Optional[tuple[int, int]]) -> None:
        """(delay ms, jitter ms) on the WAN, or None: the plain cable."""
        if delay is None:
            self._vde_off()
            return
        if shutil.which("vde_switch") is None or shutil.which("wirefilter") is None:
            raise LabError("delay needs vde_switch and wirefilter (Debian package vde2)")
        self._vde_off()
        self.wan_delay = delay  # from here on, off() can undo it
        try:
            self._vde_on(*delay)
        except LabError:
            self._vde_off()
            raise

    def _vde_on(self, delay_ms: int, jitter_ms: int) -> None:
        socks = []
        for tap in ("uptap", "gwtap"):
            inner = f"/var/run/shared/vde-{tap}"
            self.inet.spawn(f"vde-{tap}", ["vde_switch", "-s", inner, "-t", tap],
                            hold_stdin=True)
            wait_path(os.path.join(self.shared, f"vde-{tap}", "ctl"), 10, f"vde switch {tap}")
            wait_link(self.inet, tap)
            socks.append(inner)
        # the gateway's MAC moves with its addresses: the bridge would keep
        # frames for its own port's MAC to itself
        self.inet.sh("ip addr flush dev up0", f"ip link set up0 address {CABLE_MAC}",
                     "ip link add wire type bridge", "ip link set up0 master wire",
                     "ip link set uptap master wire", "ip link set uptap up",
                     "ip link set wire up", f"ip link set gwtap address {GW_MAC}",
                     *self.addresses(), "ip link set gwtap up")
        delay = f"{delay_ms}+{jitter_ms}" if jitter_ms else f"{delay_ms}"
        self.inet.spawn("wirefilter", ["wirefilter", "-v", f"{socks[0]}:{socks[1]}",
                                       "-d", delay], hold_stdin=True)
        self.restart_dns()  # it listens on addresses that moved

    def _vde_off(self) -> None:
        if self.wan_delay is None:
            return
        stop(self.inet, "wirefilter")
        for tap in ("uptap", "gwtap"):
            stop(self.inet, f"vde-{tap}")
        self.wan_delay = None
        self.inet.run(["ip", "link", "del", "wire"], check=False)
        # back on the cable's end, which stays cut if it was
        self.inet.sh(f"ip link set up0 address {GW_MAC}", *self.addresses(),
                     f"ip link set up0 {'up' if self.cable_up else 'down'}")
        self.restart_dns()
