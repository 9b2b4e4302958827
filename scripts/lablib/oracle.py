"""What every node of the lab must show, worked out from the faults in force
alone: never from the daemon's code or from what the daemons report.

World is the lab's state as the faults left it (cables, DNS, which process
runs where). expected() turns a World into what each node must show once
things have settled; bound() says how long settling may take after a fault,
from the daemon's own timers. Checker follows a run: faults and what the
nodes show, in time order, and opens a Violation when a node is not where
the model says by the time the bound allows.
"""

from __future__ import annotations

import dataclasses
from typing import Iterable, Sequence

from .states import Role

ONLINE, OFFLINE, UNCERTAIN, LOST, LOST_OFFLINE = 0, 1, 2, 4, 5
DNS_MODES = ("normal", "private", "sinkhole", "servfail", "spoof")
PROCS = ("linkvane", "ubusd", "syncd")

# The daemon's own waits (seconds) that every bound is built from.
FAST_POLL = 3.0  # forwarding-statistics trigger, fast mode
SLOW_POLL = 10.0  # ... slow mode: 5 idle polls of the last 8 ask for a check
DNS_QUERY = 9.0  # 3 attempts of 3 s
PING_RUN = 4.0  # one echo burst waits this long at most
FAP_CHECKS = 6 * 1.0 + PING_RUN  # six failed 1 s checks in a row
LOST_TO_OFFLINE = 8.0  # a satellite without its main AP adds OFFLINE
REQUEST_EVERY = 3.0  # a satellite asks for the state every 3 s
BUS_RETRY = 1.0  # reconnection to the bus, 50 ms doubling to 1 s
LINKWATCH = 2.0  # carrier changes pass veth and bridge up to 1 s late each
MESH = 1.0  # a state sent "at once" crosses the mesh
TIPC_FORGET = 3.0  # a publisher not heard for 3 s reads as absent
LEGACY = 3.0  # a request through the sync daemon (2.5 s) after the TIPC check
REFRESH = 100.0  # the main AP repeats its state; satellites re-read it
START = 1.0  # a process starting, reading its files, joining the bus

SLACK = 4.0  # on top of every bound: a loaded machine
CARRY = DNS_QUERY + MESH + 2.0  # a detection under way when the truth changes again
RULE_EARLY = 0.5  # the 8 s rule: OFFLINE added no sooner than 8 s - this ...
RULE_LATE = 2.0  # ... and no later than 8 s + this after FAP.LOST
COLD_START = START + FAST_POLL + DNS_QUERY + FAP_CHECKS + REQUEST_EVERY + MESH


def state_name(status: int | None) -> str:
    return {None: "-", ONLINE: "ONLINE", OFFLINE: "OFFLINE", LOST: "FAP.LOST",
            LOST_OFFLINE: "FAP.LOST+OFFLINE", 7: "FAP.LOST (start)"}.get(status, str(status))


@dataclasses.dataclass
class NodeFaults:
    """One node's part of the faults in force."""

    name: str
    role: Role
    procs: dict[str, bool] = dataclasses.field(
        default_factory=lambda: {p: True for p in PROCS})
    tipc: bool = True
    backhaul: bool = True  # satellites only
    wifi2: bool = False  # a second Wi-Fi interface

    @property
    def seen(self) -> bool:
        """The daemon runs and is on its bus, so the node shows a state."""
        return self.procs["linkvane"] and self.procs["ubusd"]


@dataclasses.dataclass
class World:
    """The faults in force over the whole lab."""

    nodes: dict[str, NodeFaults]
    wan: bool = True
    upstream_dead: bool = False
    dns: str = "normal"
    delay: tuple[int, int] | None = None

    @classmethod
    def fresh(cls, satellites: int, no_tipc: Iterable[str] = ()) -> World:
        nodes = {"fap": NodeFaults("fap", Role.FAP)}
        for i in range(1, satellites + 1):
            nodes["sat%d" % i] = NodeFaults("sat%d" % i, Role.RE)
        for n in no_tipc:
            nodes[n].tipc = False
        return cls(nodes)

    def copy(self) -> World:
        return dataclasses.replace(self, nodes={k: dataclasses.replace(v, procs=dict(v.procs))
                                                for k, v in self.nodes.items()})

    @property
    def fap(self) -> NodeFaults:
        return self.nodes["fap"]

    @property
    def internet(self) -> bool:
        """The main AP reaches the Internet: WAN up and DNS answers with
        public addresses (sinkhole, private, SERVFAIL, silence: it does not)."""
        return self.wan and not self.upstream_dead and self.dns == "normal"

    def path(self, sat: NodeFaults) -> bool:
        """The main AP's state can reach this satellite: its backhaul is up,
        the main AP's daemon is on its bus, and TIPC or the sync daemons
        carry it."""
        fap = self.fap
        return (sat.backhaul and fap.seen and
                ((fap.tipc and sat.tipc) or (fap.procs["syncd"] and sat.procs["syncd"])))

    # -- faults -------------------------------------------------------------

    def apply(self, argv: Sequence[str]) -> bool:
        """Makes the fault (a lab command line); False when it changes
        nothing here or cannot be made in this world, so a run skips it."""
        cmd, args = argv[0], list(argv[1:])
        if cmd == "wan":
            return self._set("wan", args[0] == "up")
        if cmd == "upstream":
            return self._set("upstream_dead", args[0] == "dead")
        if cmd == "dns":
            return self._set("dns", args[0])
        if cmd == "delay":
            value = None if args[0] == "off" else (int(args[1]), int(args[2]) if len(args) > 2
                                                   else 0)
            return self._set("delay", value)
        if cmd == "check":
            return self.nodes[args[0]].seen
        node = self.nodes[args[0]]
        if cmd == "backhaul":
            if node.role is Role.FAP or node.backhaul == (args[1] == "up"):
                return False
            node.backhaul = args[1] == "up"
            return True
        if cmd == "tipc":
            if node.tipc == (args[1] == "on"):
                return False
            node.tipc = args[1] == "on"
            node.procs["linkvane"] = True  # the daemon restarts to read the switch
            return True
        if cmd == "wifi":
            if node.role is Role.FAP or node.wifi2 == (args[1] == "add"):
                return False
            node.wifi2 = args[1] == "add"
            return True
        proc = args[1] if len(args) > 1 else "linkvane"
        if cmd == "bus-restart":
            cmd, proc = "restart", "ubusd"
        if cmd == "kill":
            if not node.procs[proc]:
                return False
            node.procs[proc] = False
            return True
        if cmd == "start":
            if node.procs[proc]:
                return False
            node.procs[proc] = True
            return True
        if cmd == "restart":
            node.procs[proc] = True
            return True
        raise ValueError("the model knows no fault %r" % " ".join(argv))

    def _set(self, field: str, value: object) -> bool:
        if getattr(self, field) == value:
            return False
        setattr(self, field, value)
        return True


# -- what each node must show -------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Expect:
    """The states a node may show once settled, with the LED value and the
    /tmp/is_online text they come with."""

    states: frozenset[int]
    role: Role

    @property
    def leds(self) -> frozenset[int]:
        return frozenset(led_value(s, self.role) for s in self.states)

    @property
    def files(self) -> frozenset[str]:
        return frozenset(online_file(s, self.role) for s in self.states)

    def __str__(self) -> str:
        return "/".join(state_name(s) for s in sorted(self.states))

    def holds(self, status: int | None) -> bool:
        """The shown value says what the model says: the start value's
        uncertainty bit stays until the first change and says nothing here
        (7 is FAP.LOST+OFFLINE not yet changed)."""
        return status is not None and status & ~UNCERTAIN in self.states


def led_value(status: int, role: Role) -> int:
    """The connectivity LED: 2 while the main AP is lost or on a satellite,
    else the main AP's OFFLINE bit."""
    if status & LOST or role is Role.RE:
        return 2
    return status & OFFLINE


def online_file(status: int, role: Role) -> str:
    """/tmp/is_online: the OFFLINE bit on the main AP, the FAP.LOST bit on a
    satellite (whose mode is known in the lab)."""
    return str(status & OFFLINE if role is Role.FAP else (status & LOST) >> 2)


def expected(world: World) -> dict[str, Expect | None]:
    """Per node what it must show; None for a node that shows nothing (its
    daemon or its bus is down)."""
    out: dict[str, Expect | None] = {}
    inet = ONLINE if world.internet else OFFLINE
    for name, n in world.nodes.items():
        if not n.seen:
            out[name] = None
        elif n.role is Role.FAP:
            out[name] = Expect(frozenset([inet]), n.role)
        elif not n.backhaul:
            out[name] = Expect(frozenset([LOST_OFFLINE]), n.role)
        elif world.path(n):
            out[name] = Expect(frozenset([inet]), n.role)
        else:
            # the main AP is reachable but nothing can tell its state
            out[name] = Expect(frozenset([ONLINE, OFFLINE]), n.role)
    return out


def _restarts(argv: Sequence[str], node: str) -> bool:
    """The fault starts the node's daemon afresh (or brings back its bus)."""
    cmd = argv[0]
    if len(argv) < 2 or argv[1] != node:
        return False
    proc = argv[2] if cmd in ("kill", "start", "restart") and len(argv) > 2 else "linkvane"
    return (cmd in ("restart", "bus-restart", "tipc") or
            (cmd == "start" and proc in ("linkvane", "ubusd")))


def _dns_extra(world: World) -> float:
    """A WAN delay lengthens every DNS exchange (there and back)."""
    return 0.0 if world.delay is None else 2 * (world.delay[0] + world.delay[1]) / 1000.0


def fap_bound(before: World, after: World, argv: Sequence[str]) -> float | None:
    """Seconds the main AP may take to show after's state after this fault;
    None when the fault does not concern it."""
    extra = _dns_extra(after)
    if _restarts(argv, "fap"):
        return START + BUS_RETRY + FAST_POLL + DNS_QUERY + extra
    if argv[0] == "delay":
        # the cable is replaced: the link bounces and the DNS server restarts
        return LINKWATCH + FAST_POLL + 2 * DNS_QUERY + extra
    if before.internet == after.internet:
        return None
    if after.wan != before.wan:
        return LINKWATCH if not after.wan else LINKWATCH + DNS_QUERY + extra
    if not after.internet:
        # found by the idle polls: 5 of the last 8, one poll of phase
        return 6 * SLOW_POLL + DNS_QUERY + extra
    return FAST_POLL + DNS_QUERY + extra


def sat_bound(before: World, after: World, argv: Sequence[str], name: str) -> float | None:
    """The same for a satellite."""
    b, a = before.nodes[name], after.nodes[name]
    own = None
    if _restarts(argv, name):
        own = START + BUS_RETRY + 1.0 + PING_RUN + REQUEST_EVERY + MESH + TIPC_FORGET
        if not a.backhaul:
            own += FAP_CHECKS + LOST_TO_OFFLINE
    elif b.backhaul and not a.backhaul:
        own = FAP_CHECKS + LOST_TO_OFFLINE
    elif a.backhaul and not b.backhaul:
        own = 1.0 + PING_RUN + REQUEST_EVERY + MESH + TIPC_FORGET
    if not after.path(a):
        return own
    fap = fap_bound(before, after, argv)
    if fap is not None:
        fap += MESH
        if _restarts(argv, "fap") or argv[0] == "tipc":
            fap += TIPC_FORGET + LEGACY
    elif not before.path(b):
        # the way back opened without a change of state: the next repetition
        fap = REFRESH + MESH + LEGACY
    bounds = [x for x in (own, fap) if x is not None]
    return max(bounds) if bounds else None


def bound(before: World, after: World, argv: Sequence[str], name: str) -> float | None:
    if after.nodes[name].role is Role.FAP:
        return fap_bound(before, after, argv)
    return sat_bound(before, after, argv, name)


# -- following a run ------------------------------------------------------------

@dataclasses.dataclass
class Violation:
    node: str
    kind: str  # "state", "led", "file", "8s-rule", "died", "growth"
    t: float  # when it began (seconds, the run's clock)
    expected: str
    shown: str
    since: str  # the fault the expectation comes from
    until: float | None = None  # when it ended; None while it lasts

    def duration(self, now: float) -> float:
        return (self.until if self.until is not None else now) - self.t

    def signature(self) -> tuple[str, str]:
        """What a replay must show to count as the same fault."""
        return (self.node, self.kind)

    def as_dict(self, now: float) -> dict[str, object]:
        d = dataclasses.asdict(self)
        d["lasted"] = round(self.duration(now), 3)
        return d


@dataclasses.dataclass
class Track:
    """One node as the checker follows it."""

    name: str
    role: Role
    expect: Expect | None
    deadline: float
    since: str = "cold start"
    status: int | None = None
    led: int | None = None
    file: str | None = None
    lying_since: float | None = None
    lying: float = 0.0  # seconds shown ONLINE while the model says otherwise
    lost_at: float | None = None  # shown FAP.LOST from ONLINE, for the 8 s rule
    changed: dict[str, float] = dataclasses.field(default_factory=dict)  # kind -> when
    open: dict[str, Violation] = dataclasses.field(default_factory=dict)


class Checker:
    """Follows a run in time order: fault(), shown(), led(), file() as they
    happen, tick() as time passes. violations lists what was found."""

    def __init__(self, world: World, t0: float, slack: float = SLACK) -> None:
        self.world = world
        self.slack = slack
        self.now = t0
        self.violations: list[Violation] = []
        exp = expected(world)
        self.tracks = {name: Track(name, n.role, exp[name], t0 + COLD_START + slack)
                       for name, n in world.nodes.items()}

    # -- inputs ------------------------------------------------------------

    def fault(self, t: float, argv: Sequence[str]) -> bool:
        """A fault was made at t; False (and nothing changes) when the model
        finds it changes nothing."""
        self.tick(t)
        before = self.world.copy()
        if not self.world.apply(argv):
            return False
        exp = expected(self.world)
        what = " ".join(argv)
        for name, tr in self.tracks.items():
            b = bound(before, self.world, argv, name)
            new = exp[name]
            if new != tr.expect:
                reach = t + (b or 0.0) + self.slack
                tr.deadline = max(reach, min(tr.deadline, t + CARRY))
            elif b is not None:
                tr.deadline = max(tr.deadline, t + b + self.slack)
            else:
                continue
            fap = self.tracks["fap"]
            if tr is not fap and self.world.path(self.world.nodes[name]):
                # a satellite shows what its main AP shows: not before the
                # main AP may itself still be on its way
                tr.deadline = max(tr.deadline, fap.deadline + MESH)
            tr.expect, tr.since = new, what
            tr.lost_at = None
            self._close(tr, t, ("state", "led", "file", "8s-rule"))
            self._lying(tr, t)
        return True

    def shown(self, t: float, node: str, status: int | None) -> None:
        self.tick(t)
        tr = self.tracks[node]
        if status == tr.status:
            return
        old, tr.status = tr.status, status
        tr.changed["state"] = t
        if status == LOST and old == ONLINE and tr.expect and tr.expect.states == {LOST_OFFLINE}:
            tr.lost_at = t
        elif status == LOST_OFFLINE and old == LOST and tr.lost_at is not None:
            waited = t - tr.lost_at
            if waited < LOST_TO_OFFLINE - RULE_EARLY:
                self._open(tr, "8s-rule", t, "FAP.LOST+OFFLINE %.0f s after FAP.LOST" %
                           LOST_TO_OFFLINE, "after %.2f s" % waited)
            tr.lost_at = None
        else:
            tr.lost_at = None
        self._lying(tr, t)
        self.tick(t)

    def led(self, t: float, node: str, value: int | None) -> None:
        self.tick(t)
        tr = self.tracks[node]
        if value != tr.led:
            tr.led, tr.changed["led"] = value, t
        self.tick(t)

    def file(self, t: float, node: str, value: str | None) -> None:
        self.tick(t)
        tr = self.tracks[node]
        if value != tr.file:
            tr.file, tr.changed["file"] = value, t
        self.tick(t)

    def died(self, t: float, node: str, proc: str, rc: object) -> None:
        """A process ended that the run did not stop."""
        self.tick(t)
        v = Violation(node, "died", t, "%s running" % proc, "exited (%s)" % rc,
                      self.tracks[node].since, until=t)
        self.violations.append(v)

    # -- evaluation ----------------------------------------------------------

    def tick(self, t: float) -> None:
        """Time passed to t: opens and closes violations."""
        self.now = max(self.now, t)
        for tr in self.tracks.values():
            self._evaluate(tr, self.now)

    def _evaluate(self, tr: Track, t: float) -> None:
        e = tr.expect
        if e is None:
            self._close(tr, t, ("state", "led", "file", "8s-rule"))
            return
        if tr.lost_at is not None and tr.status == LOST and \
                t > tr.lost_at + LOST_TO_OFFLINE + RULE_LATE:
            self._open(tr, "8s-rule", tr.lost_at + LOST_TO_OFFLINE + RULE_LATE,
                       "FAP.LOST+OFFLINE %.0f s after FAP.LOST" % LOST_TO_OFFLINE,
                       "still FAP.LOST")
        elif tr.status != LOST:
            self._close(tr, t, ("8s-rule",))
        if t < tr.deadline:
            return
        checks = (("state", e.holds(tr.status), str(e), state_name(tr.status)),
                  ("led", tr.led in e.leds, "LED %s" % "/".join(map(str, sorted(e.leds))),
                   "LED %s" % tr.led),
                  ("file", tr.file in e.files, "is_online %s" % "/".join(sorted(e.files)),
                   "is_online %s" % tr.file))
        for kind, ok, want, got in checks:
            if ok:
                self._close(tr, t, (kind,))
            elif kind not in tr.open:
                self._open(tr, kind, max(tr.deadline, tr.changed.get(kind, tr.deadline)), want,
                           got)

    def _open(self, tr: Track, kind: str, t: float, want: str, got: str) -> None:
        if kind in tr.open:
            return
        v = Violation(tr.name, kind, t, want, got, tr.since)
        tr.open[kind] = v
        self.violations.append(v)

    def _close(self, tr: Track, t: float, kinds: Iterable[str]) -> None:
        for k in kinds:
            v = tr.open.pop(k, None)
            if v is not None:
                v.until = t

    def _lying(self, tr: Track, t: float) -> None:
        lying = tr.status == ONLINE and tr.expect is not None and ONLINE not in tr.expect.states
        if lying and tr.lying_since is None:
            tr.lying_since = t
        elif not lying and tr.lying_since is not None:
            tr.lying += t - tr.lying_since
            tr.lying_since = None

    def lying_time(self, node: str) -> float:
        tr = self.tracks[node]
        return tr.lying + (self.now - tr.lying_since if tr.lying_since is not None else 0.0)

    def settled(self) -> bool:
        """Every node's deadline has passed."""
        return all(self.now >= tr.deadline for tr in self.tracks.values())

    def latest_deadline(self) -> float:
        return max(tr.deadline for tr in self.tracks.values())
