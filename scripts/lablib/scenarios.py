"""Scripted sequences on a fresh lab, with expectations and a report.

A scenario is a list of steps (faults and expectations) in SCENARIOS, the
table at the end. Each expectation waits for events (never a fixed sleep) with
a limit taken from the daemon's own timers plus a slack (slack()), and records
the latency it measured. Each fault is held until the nodes have been quiet
for HOLD seconds, so that what the last one caused is over before the next
comes, and the recording goes on until every node has settled (SETTLE).
Every piece an expectation names (see pieces()) must be in the build: a
missing one fails the scenario."""

from __future__ import annotations

import dataclasses
import os
import subprocess
import time
from typing import TYPE_CHECKING, Callable, Optional, Sequence, Union

from . import commands, report
from .errors import Interrupted, LabError
from .monitor import Event, Monitor
from .states import Bit, State, label

if TYPE_CHECKING:
    from .mesh import Lab

AT_ONCE = 0.0  # the daemon's 0 ms timer: what a slack allows, no more
HOLD = 1.0  # quiet seconds before the next fault
HOLD_MAX = 5.0  # ... at most: a node that keeps changing does not stop the scenario
SETTLE = 2.0  # quiet seconds at the end
SETTLE_MAX = 15.0


def slack(limit: float) -> float:
    """What a loaded machine may add to a limit: half a second, and a tenth
    of a longer limit, at most 4 s."""
    return min(4.0, 0.5 + 0.1 * limit)


# The daemon's own waits that the limits are built from (seconds).
FAST_POLL = 3.0  # forwarding-statistics trigger, fast mode
SLOW_POLL = 10.0  # ... slow mode; 5 bad polls of the last 8 ask for a check
DNS_QUERY = 9.0  # 3 attempts of 3 s
FAP_CHECKS = 6 * 1.0 + 4.0  # six failed checks in a row, a ping run lasts up to 4 s
LOST_TO_OFFLINE = 8.0
REQUEST_EVERY = 3.0  # a satellite asks for the Internet state every 3 s
BUS_RETRY = 1.0
# The kernel's neighbour timers (defaults): an entry stays reachable up to 1.5
# x 30 s after its last confirmation; traffic then finds it stale, and after a
# 5 s delay 3 probes 1 s apart go unanswered before it fails.
NEIGH_FAILS = 1.5 * 30.0 + 1.0 + 5.0 + 3 * 1.0
ARP_EXCHANGE = 1.0  # a failed entry's first broadcast request and its answer
LINKWATCH = 2.0  # the kernel passes carrier changes on up to 1 s late, per hop (veth, bridge)
TIPC_FORGET = 3.0  # our TIPC layer forgets a node not heard from for 3 s

# the pieces of the daemon an expectation can need, by an exported symbol
NET, FAP, FWD, EXCHANGE, SYNCD = "net", "fap", "fwd", "exchange", "syncd"


# the exported symbols each piece stands for
PIECES = {NET: ("net_detector_alloc",), FAP: ("fap_detector_alloc",),
          FWD: ("fwd_stat_trigger_alloc",), EXCHANGE: ("tipc_messenger_alloc",
                                                       "net_status_timeout_cb"),
          SYNCD: ("sync_messenger_alloc",)}


def pieces(lab: "Lab") -> set[str]:
    """The pieces of the daemon; LabError when the build lacks one."""
    try:
        syms = subprocess.run(["nm", "-D", "--defined-only", lab.bins.linkvane],
                              capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError) as ex:
        raise LabError(f"cannot list the symbols of {lab.bins.linkvane}: {ex}") from ex
    names = {line.split()[-1] for line in syms.splitlines() if line.strip()}
    lacking = sorted(s for syms_ in PIECES.values() for s in syms_ if s not in names)
    if lacking:
        raise LabError(f"{lab.bins.linkvane} lacks {', '.join(lacking)}")
    return set(PIECES)


class Failed(Exception):
    pass


@dataclasses.dataclass(frozen=True)
class BitIs:
    """A state's bit set or clear, whatever the others: a satellite follows
    the main AP's Internet state in its OFFLINE bit, FAP.LOST or not."""

    bit: Bit
    on: bool

    def match(self, status: int) -> bool:
        return bool(status & self.bit) == self.on

    def __str__(self) -> str:
        return f"{self.bit.name} bit {'set' if self.on else 'clear'}"


INET_UP, INET_DOWN = BitIs(Bit.OFFLINE, False), BitIs(Bit.OFFLINE, True)
Want = Union[State, BitIs]


@dataclasses.dataclass
class Result:
    """One expectation's outcome; ok None: not available in this build."""

    step: str
    node: str
    expect: str
    limit: float
    rule: str
    measured: Optional[float]  # None: not measured (no change after the fault)
    ok: Optional[bool]
    note: str
    since: str
    slack: float = 0.0

    @property
    def applied(self) -> float:
        return self.limit + self.slack


def now() -> float:
    return time.monotonic()


class Runner:
    def __init__(self, lab: "Lab", monitor: Monitor, check: bool) -> None:
        self.lab = lab
        self.m = monitor
        self.check = check
        self.have = pieces(lab)
        self.results: list[Result] = []
        self.ran = 0
        self.step = "start"
        self.t_ref = monitor.t0  # what limits count from: the last fault, or a change
        self.t_fault = monitor.t0
        self.ref_what = "lab start"

    def say(self, text: str) -> None:
        print(f"[{now() - self.m.t0:7.2f} s] {text}", flush=True)

    def nodes(self, spec: str) -> list[str]:
        """fap, sats (every satellite), last (the last node), or a node's
        name (none when the lab has no such node)."""
        names = [n.name for n in self.lab.nodes]
        if spec == "sats":
            return names[1:]
        if spec == "last":
            return names[-1:]
        return [spec] if spec in names else []

    # -- actions ---------------------------------------------------------------

    def fault(self, argv: Sequence[str]) -> None:
        self.m.wait_quiet(HOLD, HOLD_MAX)
        self.step = " ".join(argv)
        self.say(f"fault: {self.step}")
        commands.apply(self.lab, self.m, list(argv))
        assert self.m.last_fault is not None
        self.t_ref = self.t_fault = self.m.last_fault[0]
        self.ref_what = self.step

    def missing(self, needs: Sequence[str]) -> list[str]:
        return [n for n in needs if n not in self.have]

    def record(self, node: str, expect: str, limit: float, rule: str,
               measured: Optional[float], ok: Optional[bool], note: str = "",
               allowed: float = 0.0) -> None:
        x = Result(self.step, node, expect, limit, rule, measured, ok, note, self.ref_what,
                   allowed)
        self.results.append(x)
        word = {True: "met", False: "NOT MET", None: "not available"}[ok]
        after = "" if measured is None else f" after {measured:.3f} s"
        self.say(f"  {node}: {expect}: {word}{after} (limit {limit:g} s + {allowed:g} s"
                 f" slack){' - ' + note if note else ''}")

    def settle(self) -> None:
        """The recording goes on until every node has been quiet for a while."""
        self.say("settling")
        if not self.m.wait_quiet(SETTLE, SETTLE_MAX):
            self.say(f"  still changing after {SETTLE_MAX:g} s")

    def fail(self, text: str) -> None:
        if self.check:
            raise Failed(text)

    def no_deaths(self) -> None:
        """A process that ends without the lab stopping it fails the scenario."""
        if self.m.died:
            ev = self.m.died[0]
            raise Failed(f"{ev['node']}: {ev['proc']} died (exit {ev['rc']}) while the lab did"
                         " not stop it")

    def dying(self, e: Event) -> bool:
        return e["kind"] == "proc" and not e["asked"]

    # -- expectations ------------------------------------------------------------

    def expect(self, names: Sequence[str], want: Want, limit: float, rule: str,
               needs: Sequence[str] = (), what: Optional[str] = None,
               cause: Optional[str] = None) -> bool:
        """Every node in names reaches the state value (or, for a BitIs, has
        that bit set or clear), with the daemon's cause when one is named,
        within limit + slack(limit) seconds of the reference (the last fault,
        or what the step counts from)."""
        match: Callable[[int], bool]
        if isinstance(want, BitIs):
            text = what or str(want)
            match = want.match
        else:
            text = what or f"{want.label} ({int(want)})"
            match = want.__eq__
        if cause:
            text += f", cause {cause}"
        allowed = slack(limit)
        missing = self.missing(needs)
        if missing:
            for n in names:
                self.record(n, text, limit, rule, None, None,
                            f"not available: needs {', '.join(missing)}", allowed)
            return False
        self.ran += 1
        deadline = self.t_ref + limit + allowed
        for n in names:
            def reached(m: Monitor, n: str = n) -> bool:
                row = m.rows[n]
                return bool(m.died) or row.status is not None and match(row.status) and \
                    (cause is None or row.cause == cause)

            got = self.m.wait(reached, max(0.0, deadline - now()))
            self.no_deaths()
            row = self.m.rows[n]
            if got is None:
                self.record(n, text, limit, rule, None, False,
                            f"still {label(row.status)} ({row.status}), cause {row.cause}",
                            allowed)
                self.fail(f"{n}: {text} not reached within {limit + allowed:.1f} s")
                continue
            self.record(n, text, limit, rule, *self.latency(row.last_change), allowed=allowed)
        return True

    def latency(self, changed: Optional[float]) -> tuple[Optional[float], bool, str]:
        """(measured, ok, note) of a state reached whose last change was at
        `changed`: none measured when it held since before the fault."""
        if changed is None or changed < self.t_fault:
            return None, True, "held already before the fault"
        if changed < self.t_ref:
            return 0.0, True, "changed before the main AP's notification reached the lab"
        return changed - self.t_ref, True, ""

    def never(self, node: str, bad: Sequence[State], until: Callable[[Event], bool],
              count: int, limit: float, rule: str, needs: Sequence[str] = ()) -> None:
        """node never takes a state in bad until count events match `until`
        (the later positive event that ends the watch)."""
        missing = self.missing(needs)
        text = "never " + "/".join(b.label for b in bad)
        allowed = slack(limit)
        if missing:
            self.record(node, text, limit, rule, None, None,
                        f"not available: needs {', '.join(missing)}", allowed)
            return
        self.ran += 1

        def bad_state(e: Event) -> bool:
            return e["node"] == node and e["kind"] in ("change", "state") and e["status"] in bad

        idx = self.m.mark()
        seen = 0
        end = now() + limit + allowed
        while seen < count:
            ev = self.m.wait_event(lambda e: until(e) or bad_state(e) or self.dying(e),
                                   max(0.0, end - now()), idx)
            self.no_deaths()
            if ev is None:
                self.record(node, text, limit, rule, None, False,
                            f"only {seen} of {count} closing events", allowed)
                self.fail(f"{node}: the closing events did not come")
                return
            idx = self.m.events.index(ev, idx) + 1
            if bad_state(ev):
                self.record(node, text, limit, rule, ev["t"] - self.t_ref, False,
                            f"became {label(ev['status'])}", allowed)
                self.fail(f"{node} became {label(ev['status'])}")
                return
            seen += 1
        self.record(node, text, limit, rule, now() - self.t_ref, True,
                    f"{count} closing events seen", allowed)


# -- the steps a scenario is made of -------------------------------------------------

class Step:
    def run(self, r: Runner) -> None:
        raise NotImplementedError


@dataclasses.dataclass
class Fault(Step):
    """A command of the fault table, as words; {last} stands for the last
    node's name."""

    words: str

    def run(self, r: Runner) -> None:
        r.fault(self.words.format(last=r.lab.nodes[-1].name).split())


@dataclasses.dataclass
class Label(Step):
    """Names the step the following expectations belong to."""

    name: str

    def run(self, r: Runner) -> None:
        r.step = self.name


@dataclasses.dataclass
class Expect(Step):
    """The nodes (see Runner.nodes) reach a state within limit of the last fault."""

    nodes: str
    want: Want
    limit: float
    rule: str
    needs: tuple[str, ...] = ()
    what: Optional[str] = None
    cause: Optional[str] = None  # the daemon's cause ("lv.diag") that comes with it

    def run(self, r: Runner) -> None:
        names = r.nodes(self.nodes)
        if names:
            r.expect(names, self.want, self.limit, self.rule, self.needs, self.what, self.cause)


@dataclasses.dataclass
class Follow(Step):
    """Satellites following the main AP: ONLINE/OFFLINE where the main-AP
    detector is built, else (FAP.LOST throughout) their OFFLINE bit; timed
    from the main AP's own change when it came after the fault."""

    nodes: str
    up: bool
    limit: float
    rule: str
    needs: tuple[str, ...] = (NET, EXCHANGE)
    cause: Optional[str] = None

    def run(self, r: Runner) -> None:
        names = r.nodes(self.nodes)
        if not names:
            return
        saved = r.t_ref, r.ref_what
        fap = r.m.rows["fap"]
        if fap.last_change and fap.last_change >= r.t_ref and \
                fap.status in (State.ONLINE, State.OFFLINE):
            r.t_ref, r.ref_what = fap.last_change, "main AP's change"
        try:
            if FAP in r.have:
                r.expect(names, State.ONLINE if self.up else State.OFFLINE, self.limit,
                         self.rule, self.needs, cause=self.cause)
            else:
                r.expect(names, INET_UP if self.up else INET_DOWN, self.limit,
                         self.rule + " (no main-AP detector in this build: OFFLINE bit only)",
                         self.needs, cause=self.cause)
        finally:
            r.t_ref, r.ref_what = saved


@dataclasses.dataclass
class FromChange(Step):
    """The next limits count from the node's last state change."""

    node: str

    def run(self, r: Runner) -> None:
        name = r.nodes(self.node)[0]
        row = r.m.rows[name]
        r.t_ref = row.last_change or r.t_ref
        r.ref_what = f"{name} {label(row.status)}"


@dataclasses.dataclass
class Carrier(Step):
    """A link of a node has (or has not) its carrier, as the kernel says, and
    keeps it for a while: the node's network stand-in reports no change of it
    within `hold` seconds (the kernel passes a change on within LINKWATCH)."""

    node: str
    link: str
    up: bool
    rule: str
    hold: float = LINKWATCH + 1.0

    def run(self, r: Runner) -> None:
        want = f"{self.link} carrier {'up' if self.up else 'down'} for {self.hold:g} s"
        for name in r.nodes(self.node):
            r.ran += 1
            note = self._broken(r, name)
            r.record(name, want, self.hold, self.rule, None, not note, note)
            if note:
                r.fail(f"{name}: {want}: {note}")

    def _broken(self, r: Runner, name: str) -> str:
        mark = r.m.mark()
        out = r.lab.node(name).ns.run(["ip", "-o", "link", "show", self.link])[1]
        if ("LOWER_UP" in out.split(">", 1)[0]) != self.up:
            return f"carrier {'down' if self.up else 'up'} now"
        prefix = f"netifd: network.device.link {self.link} "
        ev = r.m.wait_event(lambda e: e["node"] == name and e["kind"] == "log" and
                            e["text"].startswith(prefix), self.hold, mark)
        return f"{ev['text']} after {ev['t'] - r.t_ref:.3f} s" if ev else ""


@dataclasses.dataclass
class Holds(Step):
    """The nodes keep the state they have for `seconds` (any change fails)."""

    nodes: str
    want: State
    seconds: float
    rule: str
    needs: tuple[str, ...] = ()

    def run(self, r: Runner) -> None:
        names = r.nodes(self.nodes)
        text = f"still {self.want.label} for {self.seconds:g} s"
        missing = r.missing(self.needs)
        for n in names:
            if missing:
                r.record(n, text, self.seconds, self.rule, None, None,
                         f"not available: needs {', '.join(missing)}")
                continue
            r.ran += 1
            if r.m.rows[n].status != self.want:
                r.record(n, text, self.seconds, self.rule, None, False,
                         f"was {label(r.m.rows[n].status)}")
                r.fail(f"{n}: {text}: was {label(r.m.rows[n].status)}")
                return
        if missing or not names:
            return
        mark, start = r.m.mark(), now()
        ev = r.m.wait_event(lambda e: e["node"] in names and e["kind"] in ("change", "state")
                            and not e.get("stale") and e["status"] != self.want
                            or r.dying(e), self.seconds, mark)
        r.no_deaths()
        for n in names:
            changed = ev is not None and ev["node"] == n
            r.record(n, text, self.seconds, self.rule,
                     (ev["t"] if changed and ev else now()) - start, not changed,
                     f"became {label(ev['status'])}" if changed and ev else "")
            if changed:
                r.fail(f"{n}: {text}: became {label(ev['status']) if ev else '?'}")


@dataclasses.dataclass
class Never(Step):
    node: str
    bad: tuple[State, ...]
    until: Callable[[Event], bool]
    count: int
    limit: float
    rule: str
    needs: tuple[str, ...] = ()

    def run(self, r: Runner) -> None:
        r.never(self.node, self.bad, self.until, self.count, self.limit, self.rule, self.needs)


@dataclasses.dataclass
class EntryFails(Step):
    """The satellite's kernel gives up on its neighbour entry of the main AP
    (failed or gone: no MAC for the daemon to find) within limit of the last
    fault."""

    node: str
    limit: float
    rule: str

    def run(self, r: Runner) -> None:
        for name in r.nodes(self.node):
            r.ran += 1
            ns = r.lab.node(name).ns
            ip = r.lab.fap.lan_ip
            allowed = slack(self.limit)
            deadline = r.t_ref + self.limit + allowed
            while True:
                out = ns.run(["ip", "neigh", "show", ip, "dev", "br-lan"], check=False)[1]
                words = out.split()
                state = words[-1] if words else "gone"
                if state in ("FAILED", "INCOMPLETE", "gone") or now() >= deadline:
                    break
                # the kernel's timers run on their own: look again shortly
                r.m.wait(lambda m: bool(m.died), 0.25)
                r.no_deaths()
            failed = state in ("FAILED", "INCOMPLETE", "gone")
            r.record(name, "neighbour entry of the main AP failed", self.limit, self.rule,
                     now() - r.t_ref if failed else None, failed, "" if failed else state,
                     allowed)
            if not failed:
                r.fail(f"{name}: the entry of the main AP is still {state}")


@dataclasses.dataclass
class SameAfter(Step):
    """After the faults (each given the node), the daemon's object comes back
    (a fresh "lv get" answer) and the node settles in the state it had."""

    faults: tuple[str, ...]
    node: str
    rule: str

    def run(self, r: Runner) -> None:
        for name in r.nodes(self.node):
            self._one(r, name)

    def _one(self, r: Runner, node: str) -> None:
        before = r.m.rows[node].status
        mark = r.m.mark()
        for f in self.faults:
            r.fault([f, node])
        r.ran += 1
        ev = r.m.wait_event(lambda e: e["node"] == node and e["kind"] == "state" or r.dying(e),
                            BUS_RETRY + 5 + slack(BUS_RETRY + 5), mark)
        r.no_deaths()
        if ev is None:
            r.record(node, "lv object back", BUS_RETRY, self.rule, None, False,
                     "did not come back", slack(BUS_RETRY))
            r.fail(f"{node}: lv did not come back after {' + '.join(self.faults)}")
            return
        r.record(node, "lv object back", BUS_RETRY, self.rule, ev["t"] - r.t_ref,
                 ev["t"] - r.t_ref <= BUS_RETRY + slack(BUS_RETRY), allowed=slack(BUS_RETRY))
        if before is None:
            return
        r.expect([node], State(before), BUS_RETRY + FAP_CHECKS + REQUEST_EVERY,
                 f"back in the state it had ({label(before)})")


def cold_start(satellites: bool = True) -> list[Step]:
    """The start every scenario begins with."""
    steps: list[Step] = [
        Label("cold start"),
        Expect("fap", State.ONLINE, FAST_POLL + DNS_QUERY, "detection at start; fast poll 3 s",
               (NET,))]
    if satellites:
        steps.append(Follow("sats", True, FAP_CHECKS + REQUEST_EVERY,
                            "main AP found (1 s checks), Internet state requested at once, or"
                            " sent 5 s after the satellite joins the device list"))
    return steps


def wan_down(rule: str = "br-wan down: OFFLINE at once") -> list[Step]:
    return [Fault("wan down"),
            Expect("fap", State.OFFLINE, LINKWATCH, rule, (NET,), cause="wan-link-down")]


def wan_up() -> list[Step]:
    return [Fault("wan up"), Expect("fap", State.ONLINE, LINKWATCH + DNS_QUERY,
                                    "br-wan up: detection at once", (NET,))]


def spoofed(e: Event) -> bool:
    return e["node"] == "inet" and e["kind"] == "log" and e["text"].startswith("spoofed")


# the daemon's cause of the OFFLINE each DNS fault gives
DNS_CAUSES = {"private": "dns-non-public-answer", "sinkhole": "dns-non-public-answer",
              "servfail": "dns-error"}


def lost_offline(node: str) -> Callable[[Event], bool]:
    """The node's state turns to FAP.LOST+OFFLINE."""
    return lambda e: (e["node"] == node and e["kind"] in ("change", "state") and
                      e["status"] == State.FAP_LOST_OFFLINE)


def dns_fault(mode: str) -> list[Step]:
    return [Fault(f"dns {mode}"), Fault("check fap"),
            Expect("fap", State.OFFLINE, DNS_QUERY, "no public address in the answer", (NET,),
                   cause=DNS_CAUSES[mode]),
            Fault("dns normal"), Fault("check fap"),
            Expect("fap", State.ONLINE, DNS_QUERY, "public addresses again", (NET,),
                   cause="dns-public-answer")]


@dataclasses.dataclass(frozen=True)
class Scenario:
    doc: str
    steps: tuple[Step, ...]
    no_tipc_last: bool = False  # the last satellite runs without TIPC


def scenario(doc: str, *parts: Union[Step, list[Step]], no_tipc_last: bool = False) -> Scenario:
    steps: list[Step] = []
    for p in parts:
        steps += p if isinstance(p, list) else [p]
    return Scenario(doc, tuple(steps), no_tipc_last)


SENT_AT_ONCE = "state sent to the mesh at once"
SYNCD_SENDS = "state sent through the sync daemon"
SCENARIOS = {
    "cold-start": scenario(
        "the mesh comes up and reaches ONLINE everywhere", cold_start()),
    "wan-outage": scenario(
        "the WAN cable is cut and plugged in again", cold_start(),
        wan_down("br-wan down: link event, OFFLINE at once"),
        Follow("sats", False, AT_ONCE, f"{SENT_AT_ONCE} (0 ms timer)", cause="main-ap-offline"),
        wan_up(), Follow("sats", True, AT_ONCE, SENT_AT_ONCE)),
    "upstream-dead": scenario(
        "WAN link up, DNS silent (nftables), and back", cold_start(),
        Fault("upstream dead"),
        Expect("fap", State.OFFLINE, 6 * SLOW_POLL + DNS_QUERY,
               "slow polls every 10 s: 5 bad of the last 8 ask for a check (50 s after a"
               " success, one poll of phase); the probe times out (3 x 3 s)", (NET, FWD),
               cause="traffic-stalled"),
        Follow("sats", False, AT_ONCE, SENT_AT_ONCE, (NET, FWD, EXCHANGE)),
        Fault("upstream alive"),
        Expect("fap", State.ONLINE, FAST_POLL + DNS_QUERY, "fast polls every 3 s check",
               (NET, FWD)),
        Follow("sats", True, AT_ONCE, SENT_AT_ONCE, (NET, FWD, EXCHANGE))),
    "backhaul": scenario(
        "a satellite loses and regains its main AP", cold_start(),
        Fault("backhaul sat1 down"),
        Expect("sat1", State.FAP_LOST, FAP_CHECKS,
               "six failed 1 s checks in a row (pings wait 4 s)", (FAP,), "FAP.LOST (4)",
               "main-ap-unreachable"),
        FromChange("sat1"),
        Expect("sat1", State.FAP_LOST_OFFLINE, LOST_TO_OFFLINE,
               "main AP lost for 8 s: OFFLINE added", (FAP,), "FAP.LOST+OFFLINE (5)",
               "main-ap-lost-long"),
        Expect("sat2", State.ONLINE, 0.0, "the other satellite is not affected",
               (NET, FAP, EXCHANGE)),
        Fault("backhaul sat1 up"),
        Expect("sat1", State.ONLINE, 1.0 + REQUEST_EVERY,
               "first good check, state requested at once", (NET, FAP, EXCHANGE))),
    "fap-daemon-gone": scenario(
        "the main AP's daemon is killed for a while: what the satellites show meanwhile",
        cold_start(), Fault("kill fap"),
        Holds("sats", State.ONLINE, 3 * REQUEST_EVERY + 1.0,
              "the main AP still answers pings; requests for its state go unanswered"),
        Fault("start fap"),
        Expect("fap", State.ONLINE, FAST_POLL + DNS_QUERY, "a fresh start detects", (NET,)),
        Holds("sats", State.ONLINE, REQUEST_EVERY, "and they keep it")),
    "fap-silent": scenario(
        "the main AP stops answering a satellite until the satellite's neighbour entry of it"
        " fails, then answers again", cold_start(),
        Fault("answers sat1 off"),
        Expect("sat1", State.FAP_LOST, FAP_CHECKS,
               "six failed 1 s checks in a row (pings wait 4 s)", (FAP,), "FAP.LOST (4)"),
        EntryFails("sat1", NEIGH_FAILS, "kernel defaults: reachable up to 45 s, then a 5 s"
                   " delay and 3 probes 1 s apart"),
        Fault("answers sat1 on"),
        Expect("sat1", State.ONLINE, 1.0 + ARP_EXCHANGE + REQUEST_EVERY,
               "the next check pings the main AP's last address, the kernel resolves it"
               " again; state requested at once", (NET, FAP, EXCHANGE))),
    "wifi-deleted": scenario(
        "a satellite's second Wi-Fi interface is deleted while its main AP is silent",
        cold_start(),
        Fault("wifi sat1 add"),
        Fault("answers sat1 off"),
        Expect("sat1", State.FAP_LOST, FAP_CHECKS,
               "six failed 1 s checks in a row (pings wait 4 s)", (FAP,), "FAP.LOST (4)"),
        Fault("wifi sat1 del"),
        Never("sat1", (State.ONLINE, State.OFFLINE), lost_offline("sat1"), 1, LOST_TO_OFFLINE,
              "the interface that went is no Wi-Fi traffic: still lost, OFFLINE added 8 s"
              " after FAP.LOST", (FAP,)),
        Fault("answers sat1 on"),
        Expect("sat1", State.ONLINE, 1.0 + ARP_EXCHANGE + REQUEST_EVERY,
               "answered again: found at the next check, state requested at once",
               (NET, FAP, EXCHANGE))),
    "fap-restart-wan-down": scenario(
        "the main AP's daemon restarts while its WAN is down", cold_start(), wan_down(),
        Fault("restart fap"),
        Expect("fap", State.OFFLINE, 1.0, "restarted without WAN: OFFLINE from the role"),
        Follow("sats", False, FAP_CHECKS + REQUEST_EVERY,
               "satellites ask the restarted main AP and get OFFLINE", cause="main-ap-offline"),
        wan_up(), Follow("sats", True, AT_ONCE, SENT_AT_ONCE)),
    "fap-killed-wan-down": scenario(
        "the main AP's daemon is killed, its WAN cut, and the daemon started again",
        cold_start(), Fault("kill fap"),
        Holds("sats", State.ONLINE, 3.0, "the main AP's daemon is gone: the satellites keep"
              " the state they had (its services went; the request that follows finds no"
              " answer)"),
        Fault("wan down"), Fault("start fap"),
        Expect("fap", State.OFFLINE, 1.0, "started without WAN: OFFLINE from the role"),
        Follow("sats", False, FAST_POLL + DNS_QUERY,
               "the first detection after the start goes to the mesh, though it changes"
               " nothing there"),
        wan_up(), Follow("sats", True, AT_ONCE, SENT_AT_ONCE)),
    "fap-bus-down-wan-down": scenario(
        "the main AP's bus daemon is killed, its WAN cut, and the bus daemon started again",
        cold_start(), Fault("kill fap ubusd"), Fault("wan down"), Fault("start fap ubusd"),
        Expect("fap", State.OFFLINE, BUS_RETRY, "reconnected without WAN: OFFLINE from the"
               " role"),
        Follow("sats", False, BUS_RETRY + FAST_POLL + DNS_QUERY,
               "the first detection after the reconnection goes to the mesh, though it"
               " changes nothing there"),
        wan_up(), Follow("sats", True, AT_ONCE, SENT_AT_ONCE)),
    "ap-late-devlist": scenario(
        "a node in role AP, AP mode, whose device list comes late speaks for nobody",
        cold_start(), Fault("kill sat2"), Fault("files sat2 role=AP mode=AP"),
        Holds("sat1", State.ONLINE, 3.0, "the sync daemons pass the new role on meanwhile"),
        Fault("devlist sat2 gone"), Fault("start sat2"),
        Holds("sat1", State.ONLINE, 3.0, "the device list is retried every 1 s meanwhile"),
        Fault("devlist sat2 back"),
        Holds("sat1", State.ONLINE, 2 * REQUEST_EVERY + FAP_CHECKS,
              "the list is there within 1 s, and its turns of targeted notifications start"
              " at once: only the main AP sends the mesh's state"),
        Holds("fap", State.ONLINE, 0.0, "the main AP is not moved either")),
    "bus-restart": scenario(
        "the bus daemon restarts on a main AP and a satellite", cold_start(), Label("settle"),
        *[SameAfter(("bus-restart",), n, "reconnect within 1 s (50 ms, doubling)")
          for n in ("fap", "sat1")]),
    "daemon-restart": scenario(
        "linkvane is killed and started again", cold_start(),
        *[SameAfter(("kill", "start"), n, "a fresh start re-reads files and detects")
          for n in ("fap", "sat1")]),
    "dns-spoof": scenario(
        "real DNS silent, forged replies flood in from elsewhere", cold_start(False),
        Fault("dns spoof"), wan_down(), Fault("wan up"),
        Never("fap", (State.ONLINE,), spoofed, 3, DNS_QUERY,
              "forged replies from another address are dropped (3 attempts flooded)", (NET,)),
        Expect("fap", State.OFFLINE, DNS_QUERY, "the probe times out: still OFFLINE", (NET,)),
        Fault("dns normal"),
        Expect("fap", State.ONLINE, DNS_QUERY + FAST_POLL,
               "the real server answers again; fast polls check every 3 s", (NET, FWD))),
    "faults-compose": scenario(
        "the cable is cut under a WAN delay and stays cut when the delay goes",
        cold_start(False), Fault("delay wan 100"),
        wan_down("cable cut under the delay: OFFLINE at once"),
        Fault("delay off"),
        Carrier("fap", "br-wan", False, "the delay off leaves the cable cut"),
        Fault("delay wan 100"),
        Carrier("fap", "br-wan", False, "a delay on leaves the cable cut"),
        wan_up(), Fault("delay off"), Fault("check fap"),
        Expect("fap", State.ONLINE, DNS_QUERY, "the plain cable again", (NET,))),
    "dns-faults": scenario(
        "DNS answers private addresses, 0.0.0.0, SERVFAIL", cold_start(False),
        *[dns_fault(mode) for mode in ("private", "sinkhole", "servfail")]),
    "no-tipc": scenario(
        "one satellite without TIPC follows through the sync daemon", cold_start(), wan_down(),
        Follow("last", False, AT_ONCE, f"{SYNCD_SENDS} to the node without TIPC",
               (NET, EXCHANGE, SYNCD)),
        wan_up(), Follow("last", True, AT_ONCE, "and back", (NET, EXCHANGE, SYNCD)),
        no_tipc_last=True),
    "tipc-off": scenario(
        "a satellite's TIPC is switched off and on while it runs", cold_start(),
        Fault("tipc {last} off"),
        Expect("last", State.ONLINE, FAP_CHECKS + REQUEST_EVERY,
               "the restarted daemon finds its main AP and asks through the sync daemon",
               (NET, FAP, EXCHANGE, SYNCD)),
        # until then the main AP takes the node for one with TIPC and sends by
        # TIPC alone; the node would learn of a change only by its next request
        Holds("last", State.ONLINE, TIPC_FORGET + 1.0,
              "it keeps its state while the main AP's TIPC layer forgets it (3 s)"),
        wan_down(),
        Follow("last", False, AT_ONCE, SYNCD_SENDS, (NET, EXCHANGE, SYNCD)),
        Fault("tipc {last} on"),
        Follow("last", False, FAP_CHECKS + REQUEST_EVERY, "back on TIPC, still OFFLINE",
               (NET, EXCHANGE)),
        wan_up(), Follow("last", True, AT_ONCE, SENT_AT_ONCE)),
}


def run(name: str, sc: Scenario, lab: "Lab", monitor: Monitor, report_dir: str,
        check: bool) -> int:
    r = Runner(lab, monitor, check)
    failure = None
    try:
        for step in sc.steps:
            step.run(r)
            r.no_deaths()
        r.settle()
        r.no_deaths()
    except Failed as ex:
        failure = str(ex)
    except Interrupted as ex:
        failure = f"stopped by {ex}"
    except LabError as ex:
        failure = f"lab: {ex}"
    results = [dataclasses.asdict(x) for x in r.results]
    path = report.write(report_dir, lab, monitor, results, failure, sorted(r.have), title=name)
    bad = [x for x in r.results if x.ok is False]
    met = sum(1 for x in r.results if x.ok)
    na = sum(1 for x in r.results if x.ok is None)
    print(f"scenario {name}: {met} expectation(s) met, {len(bad)} not met, {na} not available;"
          f" report: {path}")
    if failure or bad:
        # what a test log needs to tell why
        with open(os.path.join(path, "latency.md")) as f:
            print(f.read())
        print("last events:")
        with open(os.path.join(path, "events.txt")) as f:
            print("".join(f.readlines()[-40:]))
    if failure:
        print(f"scenario {name} FAILED: {failure}")
        return 130 if failure.startswith("stopped by") else 1
    if bad:
        print(f"scenario {name} FAILED: {len(bad)} expectation(s) not met")
        return 1
    return 77 if r.ran == 0 else 0
