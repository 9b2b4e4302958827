"""scripts/lab chaos: random faults against the model of the truth.

A fresh lab, then faults drawn from one seed (faultgen) at random moments,
while the checker (oracle.Checker) holds what every node shows against what
the faults in force say it must show. The first violation stops the run; the
report is written, the fault sequence is shrunk by replaying shorter ones on
fresh labs, and the shortest is saved as a scenario file that
`scripts/lab scenario NAME` replays.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import random
import subprocess
import sys
import threading
import time
from typing import TYPE_CHECKING, Any, Callable, Optional, Sequence

from . import commands, report
from .errors import LabError
from .faultgen import FAMILIES, Fault, generate
from .oracle import Checker, Violation, World
from .session import run_lab
from .shrink import shrink

if TYPE_CHECKING:
    from .mesh import Lab
    from .monitor import Event, Monitor

HERE = os.path.dirname(os.path.abspath(__file__))
SAVED = os.path.join(HERE, "scenario_files")
WATCHED = ("linkvane", "ubusd", "syncd", "ledd", "zmpd", "netifd")
SAMPLE_EVERY = 30.0
TICK = 0.2
LINGER = 20.0  # after a violation: how long it lasts is watched up to this
CALM = 1.0  # the first fault comes this long after the cold start settled
# Tests only: "FAULT>NODE" makes NODE's daemon, as the run sees it, show ONLINE
# from the moment FAULT is made, whatever it says: a planted lie.
PLANT = "LV_LAB_PLANT"


# -- resources ---------------------------------------------------------------------

@dataclasses.dataclass
class Sample:
    t: float
    node: str
    pid: int
    rss_kib: int
    fds: int
    cpu_s: float


def _netns(pid: int) -> Optional[str]:
    try:
        return os.readlink("/proc/%d/ns/net" % pid)
    except OSError:
        return None


def daemon_pids(lab: "Lab") -> dict[str, int]:
    """Host PID of each node's linkvane, found by its network namespace."""
    want = {_netns(n.ns.host_pid): n.name for n in lab.nodes}
    out: dict[str, int] = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % d) as f:
                if f.read().strip() != "linkvane":
                    continue
        except OSError:
            continue
        node = want.get(_netns(int(d)))
        if node:
            out[node] = int(d)
    return out


def sample(pid: int, node: str, t: float) -> Optional[Sample]:
    try:
        with open("/proc/%d/status" % pid) as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        fds = len(os.listdir("/proc/%d/fd" % pid))
        with open("/proc/%d/schedstat" % pid) as f:
            cpu = int(f.read().split()[0]) / 1e9
    except (OSError, StopIteration, ValueError):
        return None
    return Sample(t, node, pid, rss, fds, cpu)


def growth(samples: Sequence[Sample]) -> dict[str, dict[str, Any]]:
    """Per node, over its longest-lived daemon: first and last figures, and
    whether they grew steadily (every sample of the last third above every
    sample of the first third by more than a margin)."""
    out: dict[str, dict[str, Any]] = {}
    by_pid: dict[tuple[str, int], list[Sample]] = {}
    for s in samples:
        by_pid.setdefault((s.node, s.pid), []).append(s)
    for (node, _pid), ss in by_pid.items():
        best = out.get(node)
        if best is not None and best["samples"] >= len(ss):
            continue
        third = len(ss) // 3
        steady = {}
        for field, margin in (("rss_kib", 256), ("fds", 2)):
            steady[field] = third >= 3 and (
                min(getattr(s, field) for s in ss[-third:]) >
                max(getattr(s, field) for s in ss[:third]) + margin)
        span = ss[-1].t - ss[0].t
        out[node] = {"pid": ss[0].pid, "samples": len(ss), "minutes": round(span / 60, 1),
                     "rss_kib": [ss[0].rss_kib, ss[-1].rss_kib], "fds": [ss[0].fds, ss[-1].fds],
                     "cpu_s_per_hour": round((ss[-1].cpu_s - ss[0].cpu_s) / span * 3600, 2)
                     if span > 0 else None,
                     "steady_growth": [k for k, v in steady.items() if v]}
    return out


def led_now(path: str) -> Optional[int]:
    """The connectivity LED's value as the LED driver's state file has it."""
    try:
        with open(path) as f:
            conn = json.load(f).get("conn")
    except (OSError, ValueError):
        return None
    return conn if isinstance(conn, int) and conn >= 0 else None


# -- one run of a fault sequence ------------------------------------------------------

@dataclasses.dataclass
class Outcome:
    violations: list[Violation]
    log: list[dict[str, Any]]  # the faults as made: at, argv, made (bool), t
    lying: dict[str, float]
    samples: list[Sample]
    truth: dict[str, list[tuple[float, str]]]  # node -> [(t, expected)]
    t0: float  # the faults' time 0 (monotonic)
    end: float
    error: Optional[str] = None


class Run:
    """Follows one lab run: feeds the checker from the monitor's events,
    makes the faults at their moments, samples the daemons."""

    def __init__(self, lab: "Lab", monitor: "Monitor", world: World,
                 stop: Callable[[Violation], bool], say: Callable[[str], None],
                 linger: float = LINGER) -> None:
        self.lab = lab
        self.linger = linger
        self.m = monitor
        self.stop = stop
        self.say = say
        self.lock = threading.RLock()
        self.checker = Checker(world, time.monotonic())
        self.samples: list[Sample] = []
        self.log: list[dict[str, Any]] = []
        self.truth: dict[str, list[tuple[float, str]]] = {n: [] for n in world.nodes}
        self._note_truth(self.checker.now)
        self.stopped_at: Optional[float] = None
        self.first: Optional[Violation] = None
        self.done = threading.Event()
        fault, _, node = os.environ.get(PLANT, "").partition(">")
        self.plant = (fault, node) if node else None
        self.planted = False
        monitor.listeners.append(self._event)
        for n in lab.nodes:  # what the monitor already saw before we listened
            row = monitor.rows[n.name]
            self.checker.shown(self.checker.now, n.name, row.status)
            self.checker.file(self.checker.now, n.name, row.files.get("is_online"))
            self.checker.led(self.checker.now, n.name, led_now(n.tmp("ledd", "state")))
        threading.Thread(target=self._sampler, daemon=True).start()

    def _note_truth(self, t: float) -> None:
        for name, tr in self.checker.tracks.items():
            text = "-" if tr.expect is None else str(tr.expect)
            if not self.truth[name] or self.truth[name][-1][1] != text:
                self.truth[name].append((t, text))

    def _event(self, ev: "Event") -> None:
        node, kind, t = ev["node"], ev["kind"], ev["t"]
        with self.lock:
            if self.done.is_set() or node not in self.checker.tracks:
                return
            if self.planted and self.plant and node == self.plant[1] and kind != "led":
                return
            if kind in ("change", "state"):
                self.checker.shown(t, node, self.m.rows[node].status)
            elif kind == "led":
                conn = ev.get("conn")
                self.checker.led(t, node, None if conn is None or conn < 0 else conn)
            elif kind == "file" and ev["file"] == "is_online":
                self.checker.file(t, node, ev["value"])
            elif kind == "proc":
                proc = ev["proc"]
                if proc in ("linkvane", "ubusd"):
                    self.checker.shown(t, node, None)
                if not ev.get("asked", True) and proc in WATCHED:
                    self.checker.died(t, node, proc, ev.get("rc"))
            self._look()

    def _look(self) -> None:
        """Tells each new violation; notes the first that stops the run."""
        for v in self.checker.violations[self.told:]:
            self.say("chaos: VIOLATION %s %s at %.1f s: expected %s, shown %s (since %s)" % (
                v.node, v.kind, v.t - self.t_faults, v.expected, v.shown, v.since))
        self.told = len(self.checker.violations)
        if self.first is None:
            self.first = next((v for v in self.checker.violations if self.stop(v)), None)

    told = 0

    t_faults = 0.0

    def _sampler(self) -> None:
        while not self.done.wait(SAMPLE_EVERY):
            now = time.monotonic()
            got = [sample(pid, node, now) for node, pid in daemon_pids(self.lab).items()]
            with self.lock:
                self.samples += [s for s in got if s is not None]

    def make(self, f: Fault) -> None:
        with self.lock:
            probe = self.checker.world.copy()
            if not probe.apply(f.argv):
                self.log.append({"at": f.at, "argv": list(f.argv), "made": False})
                return
            t = time.monotonic()
            self.checker.fault(t, f.argv)
            self._note_truth(t)
            self.log.append({"at": f.at, "argv": list(f.argv), "made": True,
                             "t": round(t - self.t_faults, 3)})
        self.say("chaos: %7.1f s  %s" % (t - self.t_faults, " ".join(f.argv)))
        commands.apply(self.lab, self.m, list(f.argv))
        if self.plant and " ".join(f.argv) == self.plant[0]:
            with self.lock:
                self.planted = True
                self.checker.shown(time.monotonic(), self.plant[1], 0)

    def wait_until(self, t: float) -> bool:
        """Ticks the checker until t; False once the run is to stop."""
        while True:
            now = time.monotonic()
            with self.lock:
                self.checker.tick(now)
                self._look()
                if self.first is not None:
                    return False
            if now >= t:
                return True
            time.sleep(min(TICK, t - now))

    def cold_start(self) -> None:
        """Until every node shows what the model says (or its bound passed)."""
        while True:
            now = time.monotonic()
            with self.lock:
                ok = all(tr.expect is None or tr.expect.holds(tr.status)
                         for tr in self.checker.tracks.values())
                if ok or self.checker.settled():
                    break
            if not self.wait_until(now + TICK):
                break
        self.t_faults = time.monotonic() + CALM

    def play(self, faults: Sequence[Fault], until: Optional[float]) -> None:
        """The faults at their moments; then on until the given time after
        the first (or, without, until every bound of the last fault passed)."""
        self.cold_start()
        try:
            for f in faults:
                if not self.wait_until(self.t_faults + f.at):
                    break
                self.make(f)
            else:
                end = self.t_faults + until if until is not None else None
                while self.first is None:
                    stop = end if end is not None else self.checker.latest_deadline() + 2.0
                    if time.monotonic() >= stop or not self.wait_until(
                            min(stop, time.monotonic() + 1.0)):
                        break
            if self.first is not None:
                # how long it lasts, up to linger seconds
                v = self.first
                end2 = time.monotonic() + self.linger
                while v.until is None and time.monotonic() < end2:
                    with self.lock:
                        self.checker.tick(time.monotonic())
                    time.sleep(TICK)
        finally:
            self.done.set()
            with self.lock:
                self.checker.tick(time.monotonic())

    def outcome(self, error: Optional[str] = None) -> Outcome:
        with self.lock:
            c = self.checker
            return Outcome(list(c.violations), list(self.log),
                           {n: c.lying_time(n) for n in c.tracks}, list(self.samples),
                           {k: list(v) for k, v in self.truth.items()}, self.t_faults, c.now,
                           error)


# -- files --------------------------------------------------------------------------

def scenario_doc(faults: Sequence[Fault], v: Violation) -> str:
    return f"{v.node}: {v.kind} expected {v.expected}, shown {v.shown} ({len(faults)} fault(s))"


def save_scenario(directory: str, name: str, satellites: int, no_tipc: Sequence[str],
                  seed: Optional[int], faults: Sequence[Fault], v: Violation) -> str:
    """A JSON file, one fault to a line: [seconds after the start, command...]."""
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, name + ".json")
    head = {"doc": scenario_doc(faults, v), "satellites": satellites, "no_tipc": list(no_tipc),
            "seed": seed, "violation": {"node": v.node, "kind": v.kind, "expected": v.expected,
                                        "shown": v.shown, "since": v.since}}
    lines = [f" {json.dumps(k)}: {json.dumps(x)}," for k, x in head.items()]
    steps = ",\n".join(f"  {json.dumps(f.as_json())}" for f in faults)
    with open(path, "w") as f:
        f.write("{\n" + "\n".join(lines) + f'\n "faults": [\n{steps}\n ]\n}}\n')
    return path


def load_scenario(path: str) -> dict[str, Any]:
    with open(path) as f:
        data: dict[str, Any] = json.load(f)
    data["faults"] = [Fault.from_json(x) for x in data["faults"]]
    return data


def saved_scenarios(directory: str = SAVED) -> dict[str, str]:
    """Name -> path of the saved scenario files."""
    try:
        names = sorted(os.listdir(directory))
    except OSError:
        return {}
    return {n[:-5]: os.path.join(directory, n) for n in names if n.endswith(".json")}


def summary(seed: Optional[int], sats: int, out: Outcome, extra: Sequence[str] = ()) -> str:
    minutes = max((out.end - out.t0) / 60.0, 1e-9)
    made = [x for x in out.log if x["made"]]
    lines = ["# chaos run", "",
             "seed %s, main AP + %d satellite(s), %.1f min, %d fault(s) made (%.1f per minute),"
             " %d drawn but changing nothing" % (seed, sats, minutes, len(made),
                                                 len(made) / minutes, len(out.log) - len(made)),
             ""]
    lines += list(extra)
    if out.error:
        lines += ["**lab error: %s**" % out.error, ""]
    lines += ["## violations", ""]
    if not out.violations:
        lines.append("none")
    else:
        lines += ["| node | kind | at (s) | lasted (s) | expected | shown | since |",
                  "|---|---|---|---|---|---|---|"]
        for v in out.violations:
            lines.append("| %s | %s | %.1f | %.1f%s | %s | %s | %s |" % (
                v.node, v.kind, v.t - out.t0, v.duration(out.end),
                "" if v.until is not None else " (still)", v.expected, v.shown, v.since))
    lines += ["", "## lying (shown ONLINE while the model says otherwise, bounds included)", "",
              "| node | seconds | share |", "|---|---|---|"]
    for n, s in out.lying.items():
        lines.append("| %s | %.1f | %.2f %% |" % (n, s, 100.0 * s / (minutes * 60)))
    lines += ["", "## resources (each node's longest-lived daemon, sampled every %d s)" %
              SAMPLE_EVERY, "",
              "| node | minutes | samples | RSS KiB first/last | fds first/last | CPU s/h |"
              " steady growth |", "|---|---|---|---|---|---|---|"]
    for n, g in sorted(growth(out.samples).items()):
        lines.append("| %s | %s | %d | %d / %d | %d / %d | %s | %s |" % (
            n, g["minutes"], g["samples"], g["rss_kib"][0], g["rss_kib"][1], g["fds"][0],
            g["fds"][1], g["cpu_s_per_hour"], ", ".join(g["steady_growth"]) or "no"))
    return "\n".join(lines) + "\n"


def write_report(directory: str, lab: "Lab", monitor: "Monitor", seed: Optional[int],
                 out: Outcome, extra: Sequence[str] = ()) -> str:
    failure = None
    if out.violations:
        v = out.violations[0]
        failure = "%s %s: expected %s, shown %s" % (v.node, v.kind, v.expected, v.shown)
    truth = {n: [(t, text) for t, text in segs] for n, segs in out.truth.items()}
    report.write(directory, lab, monitor, [], failure or out.error, [], truth)
    with open(os.path.join(directory, "chaos.json"), "w") as f:
        json.dump({"seed": seed, "satellites": len(lab.nodes) - 1,
                   "no_tipc": [n.name for n in lab.nodes if not n.tipc],
                   "faults": out.log, "t0": out.t0, "end": out.end,
                   "violations": [v.as_dict(out.end) for v in out.violations],
                   "lying_s": out.lying, "truth": out.truth,
                   "samples": [dataclasses.asdict(s) for s in out.samples],
                   "growth": growth(out.samples), "error": out.error}, f, indent=1)
    with open(os.path.join(directory, "summary.md"), "w") as f:
        f.write(summary(seed, len(lab.nodes) - 1, out, extra))
    with open(os.path.join(directory, "resources.svg"), "w") as f:
        f.write(report.curves_svg(out.samples, out.t0))
    return directory


# -- the command ----------------------------------------------------------------------

def lab_faults() -> tuple[list[str], list[str]]:
    """The fault families this lab's command table can make, and the
    processes it can stop and start on their own."""
    have = set(commands.COMMANDS)
    fams = [f for f in FAMILIES if f in have or f in commands.PROCS]
    return fams, list(commands.PROCS)


def run_and_report(args: argparse.Namespace, faults: Sequence[Fault], seed: Optional[int],
                   stop: Callable[[Violation], bool], until: Optional[float],
                   say: Callable[[str], None], report_dir: str,
                   extra: Sequence[str] = ()) -> tuple[int, Optional[Outcome]]:
    """One fresh lab that plays the faults; the report is written before the
    lab goes down (the nodes' logs are copied from it)."""
    result: list[Outcome] = []

    def body(lab: "Lab", monitor: "Monitor") -> int:
        world = World.fresh(len(lab.nodes) - 1, args.no_tipc)
        # a replay that looks for one violation only needs to see it begin
        run = Run(lab, monitor, world, stop, say, 0.0 if args.signature else LINGER)
        try:
            run.play(faults, until)
            out = run.outcome()
        except LabError as ex:
            run.done.set()
            out = run.outcome(f"lab: {ex}")
            say(f"chaos: {out.error}")
        write_report(report_dir, lab, monitor, seed, out, extra)
        result.append(out)
        return 0

    rc = run_lab(args.dir, args.build, args.satellites, args.no_tipc, body)
    return rc, (result[0] if result else None)


def replay_cmd(args: argparse.Namespace, path: str, directory: str,
               signature: tuple[str, str]) -> list[str]:
    return [sys.executable, HERE, "chaos", "--replay", path, "--dir", directory,
            "--build", args.build, "--report", directory + "-report", "--quiet",
            "--shrink-minutes", "0",
            "--signature", "%s:%s" % signature]


def shrink_found(args: argparse.Namespace, base: str, seed: Optional[int], faults: Sequence[Fault],
                 v: Violation, say: Callable[[str], None]) -> tuple[list[Fault], int]:
    """Replays shorter sequences on fresh labs (each in a process of its own,
    up to --jobs at once) down to the shortest that still shows v."""
    counter = [0]
    lock = threading.Lock()

    def fails(candidate: Sequence[Fault]) -> bool:
        with lock:
            counter[0] += 1
            d = "%s-%d" % (base, counter[0])
        save_scenario(os.path.dirname(d), os.path.basename(d), args.satellites, args.no_tipc,
                      seed, candidate, v)
        r = subprocess.run(replay_cmd(args, d + ".json", d, v.signature()),
                           capture_output=True, text=True)
        if r.returncode not in (0, 1):
            say("shrink: replay %s did not run (%d): %s" % (d, r.returncode,
                                                            r.stderr.strip()[-300:]))
        return r.returncode == 1

    def effective(candidate: list[Fault]) -> list[Fault]:
        world = World.fresh(args.satellites, args.no_tipc)
        return [f for f in candidate if world.apply(f.argv)]

    os.makedirs(os.path.dirname(base), exist_ok=True)
    return shrink(faults, fails, args.shrink_minutes * 60, args.jobs, say, effective)


def cmd_replay(args: argparse.Namespace, say: Callable[[str], None]) -> int:
    """A saved sequence: exit 1 when it shows a violation (only the one of
    --signature, if given), 0 when none."""
    data = load_scenario(args.replay)
    args.satellites = data["satellites"]
    args.no_tipc = data.get("no_tipc", [])
    sig = tuple(args.signature.split(":", 1)) if args.signature else None

    def stop(v: Violation) -> bool:
        return sig is None or v.signature() == sig

    report_dir = args.report or os.path.join(os.getcwd(), "lab-report", "replay")
    say(f"replay of {args.replay}: {data['doc']}")
    rc, out = run_and_report(args, data["faults"], data.get("seed"), stop, None, say,
                             report_dir, [f"replay of {args.replay}", ""])
    if out is None:
        return rc or 2
    hit = [v for v in out.violations if stop(v)]
    if hit:
        v = hit[0]
        if not args.quiet:
            print(f"replay: {v.node} {v.kind}: expected {v.expected}, shown {v.shown} "
                  f"(since {v.since}); report: {report_dir}", flush=True)
        made = [Fault(float(x["t"]), tuple(x["argv"])) for x in out.log
                if x["made"] and x["t"] <= v.t - out.t0]
        return shrink_and_save(args, report_dir, data.get("seed"), made, v, say)
    if out.error:
        print(f"replay: {out.error}; report: {report_dir}")
        return 2
    if not args.quiet:
        print(f"replay: no violation; report: {report_dir}")
    return 0


def recheck(directory: str) -> Outcome:
    """The model held again against a recorded run (its event log), as the
    run's own checker would have: for a run made with an older model."""
    with open(os.path.join(directory, "chaos.json")) as f:
        run = json.load(f)
    with open(os.path.join(directory, "events.jsonl")) as f:
        events = [json.loads(line) for line in f if line.strip()]
    sats = run.get("satellites") or len({e["node"] for e in events
                                         if e["node"].startswith("sat")})
    c = Checker(World.fresh(sats, run.get("no_tipc", [])), events[0]["t"] if events else 0.0)
    for e in events:
        node, kind, t = e["node"], e["kind"], e["t"]
        if kind == "fault":
            c.fault(t, e["what"].split())
        elif node not in c.tracks:
            continue
        elif kind in ("change", "state") and not e.get("stale"):
            c.shown(t, node, e["status"])
        elif kind == "led":
            conn = e.get("conn")
            c.led(t, node, conn if isinstance(conn, int) and conn >= 0 else None)
        elif kind == "file" and e["file"] == "is_online":
            c.file(t, node, e["value"])
        elif kind == "proc":
            if e["proc"] in ("linkvane", "ubusd"):
                c.shown(t, node, None)
            if not e.get("asked", True) and e["proc"] in WATCHED:
                c.died(t, node, e["proc"], e.get("rc"))
    c.tick(run["end"])
    return Outcome(list(c.violations), run["faults"], {n: c.lying_time(n) for n in c.tracks},
                   [Sample(**x) for x in run["samples"]], {}, run["t0"], run["end"])


def cmd_recheck(args: argparse.Namespace) -> int:
    out = recheck(args.recheck)
    with open(os.path.join(args.recheck, "chaos.json")) as f:
        seed = json.load(f).get("seed")
    text = summary(seed, len(out.lying) - 1, out, ["rechecked with the model of this tree", ""])
    with open(os.path.join(args.recheck, "recheck.md"), "w") as f:
        f.write(text)
    print(text)
    return 1 if out.violations else 0


def cmd_chaos(args: argparse.Namespace) -> int:
    if args.recheck:
        return cmd_recheck(args)

    def say(text: str) -> None:
        if not args.quiet:
            print(text, flush=True)

    if args.replay:
        return cmd_replay(args, say)
    seed: int = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 31)
    print(f"chaos: seed {seed} (scripts/lab chaos --seed {seed} --minutes {args.minutes:g} "
          f"--satellites {args.satellites})", flush=True)
    fams, kills = lab_faults()
    fams = [f for f in fams if f not in args.without]
    faults = generate(seed, args.minutes, args.satellites, args.no_tipc, fams, kills)
    report_dir = args.report or os.path.join(os.getcwd(), "lab-report", f"chaos-{seed}")
    rc, out = run_and_report(args, faults, seed, lambda v: not args.keep_going,
                             args.minutes * 60, say, report_dir)
    if out is None:
        return rc or 2
    if not out.violations:
        print(f"chaos: {out.error or 'no violation'}; report: {report_dir}")
        return 2 if out.error else 0
    v = out.violations[0]
    if args.keep_going:
        print(f"chaos: {len(out.violations)} violation(s), the first: {v.node} {v.kind} at "
              f"{v.t - out.t0:.1f} s; report: {report_dir}")
        return 1
    print(f"chaos: violation: {v.node} {v.kind} at {v.t - out.t0:.1f} s, expected {v.expected}, "
          f"shown {v.shown}, since {v.since}; report: {report_dir}", flush=True)
    made = [Fault(float(x["t"]), tuple(x["argv"])) for x in out.log
            if x["made"] and x["t"] <= v.t - out.t0]
    found = save_scenario(report_dir, "found", args.satellites, args.no_tipc, seed, made, v)
    print(f"chaos: {len(made)} fault(s) up to the violation: {found}", flush=True)
    return shrink_and_save(args, report_dir, seed, made, v, say)


def shrink_and_save(args: argparse.Namespace, report_dir: str, seed: Optional[int],
                    made: Sequence[Fault], v: Violation, say: Callable[[str], None]) -> int:
    """Shrinks the faults that led to v and saves the shortest as a scenario."""
    if args.shrink_minutes <= 0:
        return 1
    t = time.monotonic()
    small, replays = shrink_found(args, os.path.join(report_dir, "shrink", "replay"), seed,
                                  made, v, say)
    name = f"chaos-{seed if seed is not None else 'replay'}-{v.node}-{v.kind}"
    path = save_scenario(args.save_dir or SAVED, name, args.satellites, args.no_tipc, seed,
                         small, v)
    save_scenario(report_dir, "shrunk", args.satellites, args.no_tipc, seed, small, v)
    steps = "\n  ".join(str(f) for f in small)
    print(f"chaos: shrunk to {len(small)} fault(s) in {replays} replay(s), "
          f"{time.monotonic() - t:.0f} s: {path}\n  {steps}\n"
          f"  replay: scripts/lab scenario {name}", flush=True)
    return 1
