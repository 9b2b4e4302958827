"""scripts/lab's command line: one parser, its subcommands from one table
(SUBCOMMANDS, and the fault commands of commands.COMMANDS)."""

from __future__ import annotations

import argparse
import dataclasses
import os
import subprocess
import sys
import time
from typing import Callable, Optional

from . import chaos, commands, prepare, scenarios
from .control import send
from .errors import LabError
from .mesh import MAX_SATELLITES, SOURCE_TREE, Lab
from .monitor import Monitor
from .node import INNER_BIN
from .report import write_summary
from .session import run_lab
from .view import JsonLines, LiveView

DEFAULT_DIR = "/tmp/lv-lab"
DEFAULT_SATELLITES = 2
NEEDS_ROOT = "lab: needs root (network namespaces)"
DESCRIPTION = """\
A main AP (fap) and satellites (sat1..satN) in network namespaces on this
machine, each with its own bus daemon, linkvane and stand-ins for the
platform's programs, behind an "Internet" with a real DNS server.
With no command: up."""


def default_dir() -> str:
    return os.environ.get("LV_LAB_DIR", DEFAULT_DIR)


def default_build() -> str:
    return os.environ.get("LV_BUILD_DIR", os.path.join(SOURCE_TREE, "build"))


def satellites(text: str) -> int:
    n = int(text)
    if not 0 <= n <= MAX_SATELLITES:
        raise argparse.ArgumentTypeError(f"0 to {MAX_SATELLITES}")
    return n


def runs(text: str) -> int:
    n = int(text)
    if not 1 <= n <= 1000:
        raise argparse.ArgumentTypeError("1 to 1000")
    return n


def paths_options(suppress: bool) -> argparse.ArgumentParser:
    """--dir and --build, before or after the command word."""
    p = argparse.ArgumentParser(add_help=False,
                                argument_default=argparse.SUPPRESS if suppress else None)
    p.add_argument("--dir", help="the lab's own directory (default: $LV_LAB_DIR or "
                   f"{DEFAULT_DIR})")
    p.add_argument("--build", help="the build tree (default: $LV_BUILD_DIR or build/ of the "
                   "checkout)")
    return p


def lab_options(suppress: bool) -> argparse.ArgumentParser:
    """What a fresh lab is made of (up, scenario)."""
    p = argparse.ArgumentParser(add_help=False,
                                argument_default=argparse.SUPPRESS if suppress else None)
    p.add_argument("--satellites", "-n", type=satellites, metavar="N",
                   help=f"satellites sat1..satN (default {DEFAULT_SATELLITES})")
    p.add_argument("--no-tipc", action="append", metavar="NODE",
                   help="a node without TIPC (again for more)")
    p.add_argument("--json", action="store_true", default=argparse.SUPPRESS if suppress
                   else False, help="the events as JSON lines instead of the live view")
    return p


# -- the subcommands ------------------------------------------------------------

def root_or(code: int) -> Optional[int]:
    if os.geteuid() != 0:
        print(NEEDS_ROOT, file=sys.stderr)
        return code
    return None


def fresh_lab(args: argparse.Namespace) -> None:
    """Installs and builds first when asked (scripts/lab does)."""
    if args.prepare:
        prepare.prepare(args.build)


def cmd_up(args: argparse.Namespace) -> int:
    denied = root_or(1)
    if denied is not None:
        return denied
    fresh_lab(args)

    def watch(lab: Lab, monitor: Monitor) -> None:
        if args.json:
            JsonLines(monitor).start()
        else:
            LiveView(monitor, f"linkvane lab: {lab.dir}, {len(lab.satellites)} satellite(s) - "
                     "faults: scripts/lab help - Ctrl-C ends").start()

    def body(lab: Lab, monitor: Monitor) -> int:
        while True:
            time.sleep(3600)

    return run_lab(args.dir, args.build, args.satellites, args.no_tipc, body, watch)


def cmd_scenario(args: argparse.Namespace) -> int:
    saved = chaos.saved_scenarios()
    if args.name in (None, "list"):
        for name, sc in scenarios.SCENARIOS.items():
            print(f"{name:<22} {sc.doc}")
        for name, path in saved.items():
            print(f"{name:<22} {chaos.load_scenario(path)['doc']}")
        return 0
    denied = root_or(77)
    if denied is not None:
        return denied
    fresh_lab(args)
    if args.name in saved:
        # faults saved by a chaos run: passes when the model finds no violation
        args.replay, args.signature, args.quiet = saved[args.name], None, False
        args.shrink_minutes, args.keep_going, args.recheck = 0.0, False, None
        args.report = args.report or os.path.join(os.getcwd(), "lab-report", args.name)
        return chaos.cmd_chaos(args)
    sc = scenarios.SCENARIOS[args.name]
    report = args.report or os.path.join(os.getcwd(), "lab-report", args.name)
    no_tipc = list(args.no_tipc)
    if sc.no_tipc_last:
        no_tipc.append(f"sat{args.satellites}")

    def once(report_dir: str) -> int:
        def body(lab: Lab, monitor: Monitor) -> int:
            return scenarios.run(args.name, sc, lab, monitor, report_dir, args.check)
        return run_lab(args.dir, args.build, args.satellites, no_tipc, body)

    if args.repeat == 1:
        return once(report)
    done, rcs = [], []
    for i in range(1, args.repeat + 1):
        print(f"scenario {args.name}: run {i} of {args.repeat}", flush=True)
        done.append(os.path.join(report, f"run-{i}"))
        rcs.append(once(done[-1]))
        if rcs[-1] == 130:
            break
    ran = [d for d, rc in zip(done, rcs) if rc != 77]
    if ran:
        summary = write_summary(report, args.name, ran)
        print(f"scenario {args.name}: {sum(1 for rc in rcs if rc == 0)} of {len(rcs)} runs "
              f"passed; latencies over the runs: {summary}/index.html")
    return max(rcs, key=lambda rc: {0: 0, 77: 1, 1: 2, 130: 3}.get(rc, 2))


def cmd_shell(args: argparse.Namespace) -> int:
    try:
        with open(os.path.join(args.dir, "pids")) as f:
            pids = dict(line.split() for line in f)
    except OSError:
        raise LabError(f"no lab is running at {args.dir} (start one with scripts/lab)") from None
    if args.node not in pids:
        raise LabError(f"no node {args.node!r} (nodes: {', '.join(pids)})")
    env = dict(os.environ, PATH=f"{INNER_BIN}:{os.environ.get('PATH', '')}",
               PS1=f"lab:{args.node}$ ")
    cmd = args.argv or ["bash", "--norc", "-i"]
    return subprocess.call(["nsenter", "-t", pids[args.node], "-n", "-m", "-p", "--", *cmd],
                           env=env)


def cmd_fault(args: argparse.Namespace) -> int:
    cmd = commands.COMMANDS[args.command]
    words: list[str] = []
    for i in range(len(cmd.params)):
        w = getattr(args, f"word{i}")
        words += w if isinstance(w, list) else [] if w is None else [w]
    cmd.values(words)  # the checks across words, before the lab sees it
    print(send(os.path.join(args.dir, "ctl"), [cmd.name, *words]))
    return 0


def shell_args(p: argparse.ArgumentParser) -> None:
    p.add_argument("node", metavar="NODE")
    p.add_argument("argv", nargs=argparse.REMAINDER, metavar="COMMAND",
                   help="run this instead of an interactive shell")


def scenario_args(p: argparse.ArgumentParser) -> None:
    p.add_argument("name", nargs="?", metavar="NAME",
                   choices=["list", *scenarios.SCENARIOS, *chaos.saved_scenarios()],
                   help="the scenario (list: name them)")
    p.add_argument("--report", metavar="DIR", help="report directory (default lab-report/NAME)")
    p.add_argument("--repeat", type=runs, default=1, metavar="N",
                   help="N runs, each on a fresh lab with its report in DIR/run-K, and the"
                   " latencies' spread over them in DIR")
    p.add_argument("--check", action="store_true",
                   help="stop at the first expectation not met (for tests); without it the"
                   " scenario runs on and reports them all. It exits 1 either way")


def cmd_chaos(args: argparse.Namespace) -> int:
    if args.recheck:
        return chaos.cmd_chaos(args)
    denied = root_or(77)
    if denied is not None:
        return denied
    fresh_lab(args)
    return chaos.cmd_chaos(args)


def chaos_args(p: argparse.ArgumentParser) -> None:
    p.add_argument("--minutes", type=float, default=10.0, metavar="N",
                   help="how long the faults go on (default 10)")
    p.add_argument("--seed", type=int, metavar="S",
                   help="the draw's seed (default: a random one, printed first)")
    p.add_argument("--report", metavar="DIR", help="report directory (default "
                   "lab-report/chaos-SEED)")
    p.add_argument("--shrink-minutes", type=float, default=30.0, metavar="M",
                   help="time for shrinking a violation's faults (0: none; default 30)")
    p.add_argument("--jobs", type=int, default=4, metavar="J",
                   help="replays at once while shrinking (default 4)")
    p.add_argument("--save-dir", metavar="DIR", help="where the shrunk scenario goes (default "
                   "the lab's scenario files, scripts/lablib/scenario_files)")
    p.add_argument("--keep-going", action="store_true",
                   help="do not stop at a violation: record them all (a soak)")
    p.add_argument("--without", action="append", default=[], metavar="FAMILY",
                   choices=chaos.FAMILIES, help="draw no faults of this family (again for more):"
                   f" {', '.join(chaos.FAMILIES)}")
    p.add_argument("--replay", metavar="FILE", help="replay a saved fault sequence instead")
    p.add_argument("--recheck", metavar="DIR", help="hold the model again against the run "
                   "recorded in this report directory (no lab)")
    p.add_argument("--signature", metavar="NODE:KIND",
                   help="with --replay: stop at (and exit 1 for) this violation only")
    p.add_argument("--quiet", action="store_true", help="print the outcome only")


@dataclasses.dataclass(frozen=True)
class Sub:
    name: str
    help: str
    run: Callable[[argparse.Namespace], int]
    args: Optional[Callable[[argparse.ArgumentParser], None]] = None
    fresh: bool = False  # brings up a lab of its own: takes lab_options


SUBCOMMANDS = (
    Sub("up", "bring up a main AP (fap) and N satellites, show the live view until Ctrl-C, then"
        " tear everything down (the default command)", cmd_up, fresh=True),
    Sub("scenario", "run a scripted sequence on a fresh lab and write a report", cmd_scenario,
        scenario_args, fresh=True),
    Sub("chaos", "random faults drawn from a seed on a fresh lab, checked against a model of"
        " what every node must show; stops at the first violation, writes the report, shrinks"
        " the faults to the shortest sequence that still shows it and saves that as a scenario",
        cmd_chaos, chaos_args, fresh=True),
    Sub("shell", "a shell (or COMMAND) inside a node of the running lab", cmd_shell,
        shell_args),
)


def word_type(param: commands.Param) -> Callable[[str], str]:
    def check(word: str) -> str:
        try:
            param.check(word)
        except LabError as ex:
            raise argparse.ArgumentTypeError(str(ex)) from None
        return word
    return check


def fault_parser(subs: "argparse._SubParsersAction[argparse.ArgumentParser]",
                 cmd: commands.Command) -> None:
    p = subs.add_parser(cmd.name, help=cmd.help, usage=f"scripts/lab {cmd.usage}",
                        parents=[paths_options(True)], description=cmd.help)
    for i, param in enumerate(cmd.params):
        if param.many or param.optional:
            p.add_argument(f"word{i}", metavar=param.metavar, nargs="*" if param.many else "?",
                           type=word_type(param))
        else:
            p.add_argument(f"word{i}", metavar=param.metavar, type=word_type(param))
    p.set_defaults(run=cmd_fault)


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="scripts/lab", parents=[paths_options(False), lab_options(False)],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=DESCRIPTION, epilog=commands.usage())
    top.add_argument("--prepare", action="store_true",
                     help="install missing Debian packages and build the lab's programs first"
                     " (scripts/lab passes it)")
    subs = top.add_subparsers(dest="command", metavar="COMMAND")
    for sub in SUBCOMMANDS:
        parents = [paths_options(True)] + ([lab_options(True)] if sub.fresh else [])
        p = subs.add_parser(sub.name, help=sub.help, description=sub.help, parents=parents)
        if sub.args:
            sub.args(p)
        p.set_defaults(run=sub.run)
    subs.add_parser("help", help="this text").set_defaults(run=None)
    for cmd in commands.COMMANDS.values():
        fault_parser(subs, cmd)
    return top


def main(argv: list[str]) -> int:
    top = parser()
    args = top.parse_args(argv)
    if args.command == "help":
        top.print_help()
        return 0
    fresh = args.command in (None, *(s.name for s in SUBCOMMANDS if s.fresh))
    if not fresh and (args.satellites is not None or args.no_tipc or args.json):
        top.error("--satellites, --no-tipc and --json go with up or scenario")
    args.dir = args.dir or default_dir()
    args.build = os.path.abspath(args.build or default_build())
    args.satellites = DEFAULT_SATELLITES if args.satellites is None else args.satellites
    args.no_tipc = args.no_tipc or []
    run = cmd_up if args.command is None else args.run
    try:
        return int(run(args))
    except LabError as ex:
        print(f"lab: {ex}", file=sys.stderr)
        return 1
