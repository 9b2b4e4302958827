"""scripts/lab: a whole mesh on this machine. See `scripts/lab help`."""

import argparse
import os
import queue
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import commands  # noqa: E402
from mesh import INNER_BIN, LabError, Lab  # noqa: E402
from monitor import Monitor  # noqa: E402

DEFAULT_DIR = os.environ.get("LV_LAB_DIR", "/tmp/lv-lab")
HELP = """usage:
  scripts/lab [up] [--satellites N] [--no-tipc NODE]... [--json] [--dir DIR]
        bring up a main AP (fap) and N satellites (sat1..satN, default 2), show
        the live view until Ctrl-C, then tear everything down; --json prints
        the events as JSON lines instead
  scripts/lab scenario NAME [--report DIR] [--satellites N] [--check]
        run a scripted sequence on a fresh lab and write a report
        (`scripts/lab scenario list` names them)
  scripts/lab shell NODE [COMMAND...]
        a shell (or COMMAND) inside a node of the running lab
  scripts/lab COMMAND ...
        change the running lab:

""" + commands.USAGE


class Interrupted(Exception):
    pass


def on_signal(signum, _frame):
    raise Interrupted(signal.Signals(signum).name)


def run_lab(args, body, watch=None):
    """Brings the lab up, runs body(lab, monitor) and always tears down;
    watch(lab, monitor) runs before the nodes start, to see every event."""
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    events = queue.Queue()
    lab = Lab(args.dir, args.build, satellites=args.satellites, no_tipc=args.no_tipc)
    monitor = None
    server = None
    try:
        lab.setup(events)
        monitor = Monitor(lab, events, os.path.join(lab.dir, "events.jsonl"))
        lab.monitor = monitor
        monitor.start()
        if watch:
            watch(lab, monitor)
        lab.start_nodes()
        server = commands.ControlServer(lab, monitor, os.path.join(lab.dir, "ctl"))
        with open(os.path.join(lab.dir, "pids"), "w") as f:
            for n in lab.nodes + [lab.inet, lab.air]:
                ns = getattr(n, "ns", n)
                f.write("%s %d\n" % (ns.name, ns.host_pid))
        return body(lab, monitor)
    except Interrupted:
        return 130
    finally:
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        if server:
            server.close()
        lab.down()
        if monitor:
            monitor.stop()


def cmd_up(args):
    from view import JsonLines, LiveView

    def watch(lab, monitor):
        if args.json:
            JsonLines(monitor)
        else:
            LiveView(monitor, "linkvane lab: %s, %d satellite(s) - faults: scripts/lab help - "
                     "Ctrl-C ends" % (lab.dir, len(lab.nodes) - 1))

    def body(lab, monitor):
        while True:
            time.sleep(3600)

    return run_lab(args, body, watch)


def cmd_scenario(args):
    import scenarios

    if args.name in (None, "list"):
        for name, sc in scenarios.SCENARIOS.items():
            print("%-22s %s" % (name, sc.doc))
        return 0
    sc = scenarios.SCENARIOS.get(args.name)
    if not sc:
        raise LabError("no scenario %r (scripts/lab scenario list)" % args.name)
    report = args.report or os.path.join(os.getcwd(), "lab-report", args.name)
    if "last" in sc.no_tipc:
        args.no_tipc = args.no_tipc + ["sat%d" % args.satellites]
    return run_lab(args, lambda lab, monitor: scenarios.run(sc, lab, monitor, report, args))


def cmd_shell(args):
    try:
        pids = dict(line.split() for line in open(os.path.join(args.dir, "pids")))
    except OSError:
        raise LabError("no lab is running at %s (start one with scripts/lab)" % args.dir)
    if args.node not in pids:
        raise LabError("no node %r (nodes: %s)" % (args.node, ", ".join(pids)))
    env = dict(os.environ, PATH=INNER_BIN + ":" + os.environ.get("PATH", ""),
               PS1="lab:%s$ " % args.node)
    cmd = args.command or ["bash", "--norc", "-i"]
    return subprocess.call(["nsenter", "-t", pids[args.node], "-n", "-m", "-p", "--"] + cmd,
                           env=env)


def split_globals(argv):
    """--dir and --build may stand anywhere before a shell's command."""
    glob, rest, i = {}, [], 0
    while i < len(argv):
        a = argv[i]
        if a in ("--dir", "--build") and i + 1 < len(argv):
            glob[a[2:]] = argv[i + 1]
            i += 2
            continue
        if a.startswith("--dir=") or a.startswith("--build="):
            k, v = a[2:].split("=", 1)
            glob[k] = v
        elif rest[:1] == ["shell"] and len(rest) >= 2:
            rest += argv[i:]  # the command to run inside, as it is
            break
        else:
            rest.append(a)
        i += 1
    return glob, rest


def main(argv):
    glob, argv = split_globals(argv)
    if not argv or argv[0] == "up" or argv[0].startswith("-") and argv[0] != "-h":
        mode = "up"
        argv = argv[1:] if argv and argv[0] == "up" else argv
    elif argv[0] in ("help", "-h", "--help"):
        print(HELP)
        return 0
    else:
        mode, argv = argv[0], argv[1:]
    p = argparse.ArgumentParser(prog="scripts/lab " + mode, add_help=False)
    p.set_defaults(dir=glob.get("dir", DEFAULT_DIR),
                   build=glob.get("build", os.environ.get("LV_BUILD_DIR", "build")))
    try:
        if mode in ("up", "scenario"):
            p.add_argument("--satellites", "-n", type=int, default=2)
            p.add_argument("--no-tipc", action="append", default=[])
            p.add_argument("--json", action="store_true")
            if mode == "scenario":
                p.add_argument("name", nargs="?")
                p.add_argument("--report")
                p.add_argument("--check", action="store_true",
                               help="exit 1 when an expectation is not met")
            args = p.parse_args(argv)
            if os.geteuid() != 0:
                print("lab: needs root (network namespaces)", file=sys.stderr)
                return 77 if mode == "scenario" else 1
            return cmd_up(args) if mode == "up" else cmd_scenario(args)
        if mode == "shell":
            p.add_argument("node")
            p.add_argument("command", nargs=argparse.REMAINDER)
            return cmd_shell(p.parse_args(argv))
        args = p.parse_args([])
        print(commands.send(os.path.join(args.dir, "ctl"), [mode] + argv))
        return 0
    except LabError as ex:
        print("lab: %s" % ex, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
