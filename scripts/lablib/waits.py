"""Bounded waits for what the lab's namespaces do in their own time."""

from __future__ import annotations

import os
import signal
import time

from .errors import LabError
from .netns import Namespace


def wait_path(path: str, timeout: float, what: str) -> None:
    end = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > end:
            raise LabError(f"{what} did not appear within {timeout}s")
        time.sleep(0.01)


def wait_gone(ns: Namespace, name: str, timeout: float = 10) -> None:
    """Until no process of that name is left in ns (its exit was reaped);
    SIGKILL after timeout seconds."""
    end = time.monotonic() + timeout
    while ns.alive(name) > 0:
        if time.monotonic() > end:
            ns.signal(name, signal.SIGKILL)
        if time.monotonic() > end + 2:
            raise LabError(f"{ns.name}: {name} does not stop")
        time.sleep(0.02)


def stop(ns: Namespace, name: str, sig: signal.Signals = signal.SIGTERM) -> None:
    """Signals every process of that name and waits until they are gone."""
    ns.signal(name, sig)
    wait_gone(ns, name)


def wait_carrier(ns: Namespace, names: list[str], timeout: float = 10) -> None:
    end = time.monotonic() + timeout
    while True:
        out = ns.run(["ip", "-o", "link", "show"])[1]
        up = {line.split(":")[1].strip().split("@")[0] for line in out.splitlines()
              if "LOWER_UP" in line}
        if all(n in up for n in names):
            return
        if time.monotonic() > end:
            raise LabError(f"{ns.name}: no carrier on {', '.join(names)}")
        time.sleep(0.02)


def wait_link(ns: Namespace, ifname: str, timeout: float = 10) -> None:
    end = time.monotonic() + timeout
    while ns.run(["ip", "link", "show", ifname], check=False)[0] != 0:
        if time.monotonic() > end:
            raise LabError(f"{ns.name}: {ifname} did not appear")
        time.sleep(0.05)
