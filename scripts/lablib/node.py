"""One mesh node of the lab: its files, as the platform's programs would
write them, and its processes."""

from __future__ import annotations

import contextlib
import hashlib
import json
import os
import sys
from typing import TYPE_CHECKING, Optional

from .netns import Namespace, helper
from .states import Role
from .waits import wait_path

if TYPE_CHECKING:
    from .mesh import Lab

LAN_NET = "192.168.88"
INNER_BIN = "/var/run/shared/bin"  # the lab's bin directory as the namespaces see it
INNER_BUS = "/var/run/ubus.sock"


def mac(node_index: int, port: int) -> str:
    return f"02:4c:56:{port:02x}:{node_index >> 8:02x}:{node_index & 0xFF:02x}"


def write_atomic(path: str, text: str) -> None:
    tmp = path + ".lab-tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, path)


def inner_env() -> dict[str, str]:
    return {"PATH": f"{INNER_BIN}:{os.environ.get('PATH', '/usr/bin:/bin')}"}


class Node:
    def __init__(self, lab: "Lab", name: str, index: int, role: Role) -> None:
        self.lab = lab
        self.name = name
        self.index = index
        self.role = role  # FAP or RE
        self._ns: Optional[Namespace] = None
        self.tipc = True
        self.lan_ip = f"{LAN_NET}.{1 if role is Role.FAP else 10 + index}"
        self.lan_mac = mac(index, 1)
        self.dev_id = hashlib.md5(f"linkvane-lab-{name}".encode()).hexdigest() + "00000000"

    @property
    def ns(self) -> Namespace:
        if self._ns is None:
            raise RuntimeError(f"{self.name}: the namespace is not up")
        return self._ns

    @ns.setter
    def ns(self, ns: Namespace) -> None:
        self._ns = ns

    @property
    def has_ns(self) -> bool:
        return self._ns is not None

    @property
    def is_fap(self) -> bool:
        return self.role is Role.FAP

    @property
    def root(self) -> str:
        return os.path.join(self.lab.dir, "nodes", self.name)

    def tmp(self, *parts: str) -> str:
        return os.path.join(self.root, "tmp", *parts)

    @property
    def bus(self) -> str:
        return os.path.join(self.root, "run", "ubus.sock")

    # -- the files the platform's programs would write --------------------

    def write_status(self, role: Optional[Role] = None, mode: Optional[str] = None,
                     bound: Optional[bool] = None) -> None:
        """The role's files; mode and bound only when given (or missing)."""
        role = role or self.role
        if role is Role.FAP:
            work: dict[str, object] = {"work_mode": "FAP", "link2ap": 0, "net_type": "FAP"}
        else:
            work = {"work_mode": role.value, "link2ap": 1, "cap_mac": self.lab.fap.lan_mac,
                    "net_type": role.value}
        write_atomic(self.tmp("work_mode"), json.dumps(work) + "\n")
        write_atomic(self.tmp("group-info"), json.dumps({"role": role.value}) + "\n")
        if bound is not None or not os.path.exists(self.tmp("is_binded")):
            write_atomic(self.tmp("is_binded"), f"{0 if bound is False else 1}\n")
        if mode is not None or not os.path.exists(self.tmp("sys_mode")):
            write_atomic(self.tmp("sys_mode"), f"{mode or 'Router'}\n")

    def write_files(self) -> None:
        self.write_status()
        ns = self.lab.dns_addr if self.is_fap else self.lab.fap.lan_ip
        write_atomic(self.tmp("resolv.conf.auto"), f"nameserver {ns}\n")
        os.makedirs(self.tmp("fwident"), exist_ok=True)
        os.makedirs(self.tmp("sync-server"), exist_ok=True)  # made at boot on a router
        write_atomic(self.tmp("fwident", "DEV_ID"), self.dev_id + "\n")
        cfg = os.path.join(self.root, "config")
        write_atomic(os.path.join(cfg, "network"),
                     "config interface 'lan'\n\toption proto 'static'\n"
                     f"\toption ipaddr '{self.lan_ip}'\n\n"
                     "config interface 'wan'\n\toption proto 'dhcp'\n"
                     "\toption wan_type 'dhcp'\n")
        write_atomic(os.path.join(cfg, "loginvault"),
                     "config account 'admin'\n\toption username 'admin'\n"
                     "\toption shadow 'lab-mesh-account'\n")
        self.set_tipc_file()

    def set_tipc_file(self) -> None:
        # our TIPC layer is off on a node where /tmp/tipc_off exists
        path = self.tmp("tipc_off")
        if self.tipc:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)
        else:
            write_atomic(path, "1\n")

    def write_dev_list(self, nodes: list["Node"]) -> None:
        """The mesh's device list, as the sync daemon keeps it on every node."""
        os.makedirs(self.tmp("sync-server"), exist_ok=True)
        devs = {n.dev_id: {"mac": n.lan_mac, "ip": n.lan_ip, "role": n.role.value,
                           "device_model": "LV-LAB"} for n in nodes}
        write_atomic(self.tmp("sync-server", "mesh_dev_list"), json.dumps(devs, indent=1) + "\n")

    # -- processes ----------------------------------------------------------

    def start_bus(self) -> None:
        with contextlib.suppress(FileNotFoundError):  # the bus never ran
            os.unlink(self.bus)
        self.ns.spawn("ubusd", [self.lab.bins.ubusd, "-s", INNER_BUS])
        wait_path(self.bus, 10, f"{self.name}: bus socket")

    def start_daemon(self) -> None:
        env = inner_env()
        fwdstat = self.lab.bins.fwdstat
        if self.is_fap and fwdstat:
            # the router's forwarding counters, read from the WAN bridge
            # (by name and directory: LD_PRELOAD cannot hold a path with a space)
            env.update(LD_PRELOAD=os.path.basename(fwdstat),
                       LD_LIBRARY_PATH=os.path.dirname(fwdstat), LV_FWDSTAT_IFACE="br-wan")
            # on a sanitizer build the preloaded library comes before the
            # sanitizer's runtime, which refuses to start unless told so
            asan = [o for o in (os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if o]
            env["ASAN_OPTIONS"] = ":".join(asan)
        self.ns.spawn("linkvane", [self.lab.bins.linkvane, *self.lab.linkvane_opts], env=env)

    def start_syncd(self) -> None:
        if self.lab.bins.syncd:
            # the sync daemon keeps the node's device list then
            self.ns.spawn("syncd", [self.lab.bins.syncd, "-s", INNER_BUS, "-r", self.role.value],
                          env=inner_env())

    def start_followers(self) -> None:
        """The lab's eyes on the bus: object additions (to subscribe to "lv"
        again whenever the daemon or the bus restarts), then "lv" itself."""
        self.ns.spawn("objwatch", [self.lab.bins.ubus, "listen", "ubus.object.add"], relay=True)
        if self.lab.monitor:
            self.lab.monitor.follow(self.name)

    def start(self) -> None:
        b = self.lab.bins
        self.start_bus()
        self.ns.spawn("ledd", [b.ledd, "-s", INNER_BUS])
        self.ns.spawn("netifd", [sys.executable, helper("netifd.py"), b.ubus], relay=True)
        self.start_syncd()
        if b.zmpd:
            self.ns.spawn("zmpd", [b.zmpd, "-s", INNER_BUS], env=inner_env())
        self.start_followers()
        self.start_daemon()
