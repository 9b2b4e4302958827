"""Random fault sequences for the lab, drawn from one seed: the same seed,
the same sequence, whatever the machine or the daemon does meanwhile.

A sequence is a list of Fault: a lab command line and the moment (seconds
after the run's first fault could be made) it is made. The draw follows the
faults in force (oracle.World), so what it breaks it also mends, more often
than not, and a command that would change nothing is not drawn.
"""

from __future__ import annotations

import dataclasses
import random
from typing import Callable, Iterable, Sequence

from .oracle import DNS_MODES, World
from .states import Role

MIN_GAP, MAX_GAP = 0.2, 30.0
BURST = 0.3  # share of short gaps (up to 2 s): flaps, faults in mid-detection
FAMILIES = ("wan", "upstream", "dns", "backhaul", "delay", "linkvane", "ubusd", "syncd",
            "tipc", "wifi", "check")


@dataclasses.dataclass(frozen=True)
class Fault:
    at: float
    argv: tuple[str, ...]

    def as_json(self) -> list[object]:
        return [round(self.at, 3)] + list(self.argv)

    @classmethod
    def from_json(cls, item: Sequence[object]) -> Fault:
        return cls(float(str(item[0])), tuple(str(a) for a in item[1:]))

    def __str__(self) -> str:
        return "+%.1fs %s" % (self.at, " ".join(self.argv))


Choice = tuple[float, tuple[str, ...]]


def _choices(w: World, families: frozenset[str], kill_procs: frozenset[str]) -> list[Choice]:
    """(weight, command) of everything that may come next: a mend weighs
    more than a break, so the mesh spends most of its time whole enough for
    the checks to bite."""
    out: list[Choice] = []
    sats = [n for n in w.nodes.values() if n.role is Role.RE]
    if "wan" in families:
        out.append((2.0, ("wan", "down")) if w.wan else (4.0, ("wan", "up")))
    if "upstream" in families:
        out.append((3.0, ("upstream", "alive")) if w.upstream_dead else
                   (1.0, ("upstream", "dead")))
    if "dns" in families:
        for mode in DNS_MODES:
            if mode != w.dns:
                out.append((3.0 if mode == "normal" else 0.5, ("dns", mode)))
    if "delay" in families:
        if w.delay is None:
            out.append((1.0, ("delay", "wan", "*", "*")))
        else:
            out += [(2.0, ("delay", "off")), (0.5, ("delay", "wan", "*", "*"))]
    if "check" in families:
        out.append((0.3, ("check", "fap")))
    for n in w.nodes.values():
        share = 1.0 / len(w.nodes)
        if "backhaul" in families and n.role is Role.RE:
            out.append((1.0 / len(sats), ("backhaul", n.name, "down")) if n.backhaul else
                       (3.0, ("backhaul", n.name, "up")))
        if "wifi" in families and n.role is Role.RE:
            # a second radio stays a while: its deletion meets other faults
            out.append((0.3, ("wifi", n.name, "del")) if n.wifi2 else
                       (0.5 / len(sats), ("wifi", n.name, "add")))
        if "tipc" in families:
            # the main AP's TIPC seldom: it moves the whole mesh to the sync daemons
            out.append((3.0, ("tipc", n.name, "on")) if not n.tipc else
                       ((0.1 if n.role is Role.FAP else 0.5 / len(sats)), ("tipc", n.name, "off")))
        for proc in ("linkvane", "ubusd", "syncd"):
            if proc not in families:
                continue
            if not n.procs[proc]:
                out.append((4.0, ("start", n.name, proc)))
                continue
            restart = ("restart", n.name) if proc == "linkvane" else \
                ("bus-restart", n.name) if proc == "ubusd" else ("restart", n.name, proc)
            out.append(((1.0 if proc != "syncd" else 0.4) * share, restart))
            if proc in kill_procs:
                kill = ("kill", n.name) if proc == "linkvane" else ("kill", n.name, proc)
                out.append((0.6 * share, kill))
    return out


def _gap(rng: random.Random) -> float:
    if rng.random() < BURST:
        return rng.uniform(MIN_GAP, 2.0)
    return rng.uniform(2.0, MAX_GAP)


def _concrete(rng: random.Random, argv: tuple[str, ...]) -> tuple[str, ...]:
    if argv[:2] == ("delay", "wan"):
        # small enough that one DNS attempt (3 s) still gets its answer
        return ("delay", "wan", str(rng.randrange(50, 650, 50)), str(rng.randrange(0, 250, 50)))
    return argv


def generate(seed: int, minutes: float, satellites: int, no_tipc: Iterable[str] = (),
             families: Iterable[str] = FAMILIES, kill_procs: Iterable[str] = ("linkvane",),
             ) -> list[Fault]:
    """The faults of a run of that many minutes; kill_procs names the
    processes the lab can stop and start on their own (the others are only
    restarted)."""
    rng = random.Random(seed)
    world = World.fresh(satellites, no_tipc)
    fam, kills = frozenset(families), frozenset(kill_procs)
    out: list[Fault] = []
    t = 0.0
    while True:
        t += _gap(rng)
        if t > minutes * 60:
            return out
        options = _choices(world, fam, kills)
        argv = _concrete(rng, _pick(rng, options))
        world.apply(argv)
        out.append(Fault(round(t, 3), argv))
        if argv[0] == "wan" and rng.random() < 0.3:
            # a flapping cable: a few quick changes, ending where it started or not
            for _ in range(rng.randrange(1, 5)):
                t += rng.uniform(MIN_GAP, 1.5)
                argv = ("wan", "up" if not world.wan else "down")
                world.apply(argv)
                out.append(Fault(round(t, 3), argv))


def _pick(rng: random.Random, options: list[Choice]) -> tuple[str, ...]:
    total = sum(w for w, _ in options)
    x = rng.uniform(0, total)
    for w, argv in options:
        x -= w
        if x <= 0:
            return argv
    return options[-1][1]


def rebase(faults: Sequence[Fault], lead: float = 1.0) -> list[Fault]:
    """The same faults, the first one lead seconds after the start; the
    gaps between them stay."""
    if not faults:
        return []
    first = faults[0].at
    return [Fault(round(f.at - first + lead, 3), f.argv) for f in faults]


def shortened(faults: Sequence[Fault], keep: Callable[[int], bool], factor: float,
              lead: float = 1.0) -> list[Fault]:
    """The gaps before the faults for which keep(i) is false multiplied by
    factor (never below the shortest gap of a draw)."""
    out: list[Fault] = []
    t = lead
    for i, f in enumerate(faults):
        if i:
            gap = f.at - faults[i - 1].at
            t += gap if keep(i) else max(MIN_GAP, gap * factor)
        out.append(Fault(round(t, 3), f.argv))
    return out
