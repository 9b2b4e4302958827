"""The lab's Internet side and the main AP's WAN: the DNS server, the
firewall that makes the upstream dead, the cable and the delay on it.

    [inet]  up0 203.0.113.1/24 (+ .53 the DNS server) | dnsmasq
      | veth (the WAN cable), or with a delay:
      | uptap - vde_switch - wirefilter - vde_switch - wantap
    [fap]   wan0 (or wantap) in br-wan 203.0.113.2/24"""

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
    """The inet namespace and the main AP's end of the WAN."""

    def __init__(self, inet: Namespace, fap: Namespace, shared: str) -> None:
        self.inet = inet
        self.fap = fap
        self.shared = shared  # the lab's shared directory, /var/run/shared inside
        self.dns_mode = DnsMode.NORMAL
        self.upstream_dead = False
        self.wan_delay: Optional[tuple[int, int]] = None

    def setup(self) -> None:
        self.inet.sh(f"ip addr add {GW}/24 dev up0", f"ip addr add {DNS}/24 dev up0",
                     "ip link set up0 up")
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
            # the real server is silent; another host on the WAN answers for it
            if not self.upstream_dead:
                self.nft_upstream(True)
            self.inet.run(["ip", "addr", "replace", f"{SPOOFER}/24", "dev", "up0"])
            self.inet.spawn("dns", [sys.executable, "-u", helper("labdns.py"), "spoof", DNS,
                                    SPOOFER, "up0"], relay=True)

    def restart_dns(self) -> None:
        stop(self.inet, "dns")
        self.start_dns()

    def set_dns(self, mode: DnsMode) -> None:
        stop(self.inet, "dns")
        if self.dns_mode is DnsMode.SPOOF and mode is not DnsMode.SPOOF and \
                not self.upstream_dead:
            self.nft_upstream(False)
        self.dns_mode = mode
        self.start_dns()

    # -- the upstream: DNS traffic dropped ------------------------------------

    def nft_upstream(self, dead: bool) -> None:
        self.inet.run(["nft", "delete", "table", "inet", "lab"], check=False)
        if dead:
            write_atomic(os.path.join(self.inet.root, "run", "upstream-dead.nft"),
                         UPSTREAM_DEAD_NFT)
            self.inet.run(["nft", "-f", "/var/run/upstream-dead.nft"])

    def set_upstream(self, dead: bool) -> None:
        self.upstream_dead = dead
        self.nft_upstream(dead or self.dns_mode is DnsMode.SPOOF)

    # -- the cable --------------------------------------------------------------

    def set_wan(self, up: bool) -> None:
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
        # the cable gets replaced by tap - switch - wirefilter - switch - tap
        self.inet.run(["ip", "link", "set", "up0", "nomaster"], check=False)
        self.fap.run(["ip", "link", "set", "wan0", "nomaster"])
        self.fap.run(["ip", "link", "set", "wan0", "down"])
        self.inet.run(["ip", "link", "set", "up0", "down"])
        socks = []
        for ns, tap in ((self.fap, "wantap"), (self.inet, "uptap")):
            inner = f"/var/run/shared/vde-{tap}"
            ns.spawn(f"vde-{tap}", ["vde_switch", "-s", inner, "-t", tap], hold_stdin=True)
            wait_path(os.path.join(self.shared, f"vde-{tap}", "ctl"), 10, f"vde switch {tap}")
            socks.append(inner)
        wait_link(self.fap, "wantap")
        wait_link(self.inet, "uptap")
        self.fap.sh("ip link set wantap master br-wan", "ip link set wantap up")
        # the Internet's addresses move from the cable to the tap
        self.inet.sh("ip addr flush dev up0", f"ip link set uptap address {GW_MAC}",
                     f"ip addr add {GW}/24 dev uptap",
                     f"ip addr add {DNS}/24 dev uptap", "ip link set uptap up")
        delay = f"{delay_ms}+{jitter_ms}" if jitter_ms else f"{delay_ms}"
        self.inet.spawn("wirefilter", ["wirefilter", "-v", f"{socks[0]}:{socks[1]}",
                                       "-d", delay], hold_stdin=True)
        if self.dns_mode is not DnsMode.SPOOF:
            self.restart_dns()

    def _vde_off(self) -> None:
        if self.wan_delay is None:
            return
        stop(self.inet, "wirefilter")
        for ns, tap in ((self.fap, "wantap"), (self.inet, "uptap")):
            stop(ns, f"vde-{tap}")
        self.inet.run(["ip", "addr", "flush", "dev", "up0"])
        self.inet.sh(f"ip addr add {GW}/24 dev up0", f"ip addr add {DNS}/24 dev up0",
                     "ip link set up0 up")
        self.fap.sh("ip link set wan0 master br-wan", "ip link set wan0 up")
        self.wan_delay = None
        self.restart_dns()
