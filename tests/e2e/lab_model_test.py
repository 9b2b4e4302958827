"""The lab's own model, without a lab: what the monitor makes of events that
arrive out of order, and which fault commands are refused before they act.

    lab_model_test.py LABLIB_DIR"""

import os
import queue
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv.pop(1))))

from lablib import cli, commands, report, view  # noqa: E402
from lablib.errors import LabError  # noqa: E402
from lablib.monitor import Monitor  # noqa: E402


class FakeNode:
    def __init__(self, name):
        self.name = name
        self.is_fap = name == "fap"


class FakeLab:
    """Only the node names: what the monitor's model and a command's words need."""

    def __init__(self):
        self.nodes = [FakeNode("fap"), FakeNode("sat1")]

    def node(self, name):
        for n in self.nodes:
            if n.name == name:
                return n
        raise LabError(f"no node {name!r}")


def monitor(work):
    return Monitor(FakeLab(), queue.Queue(), os.path.join(work, "events.jsonl"))


class Ordering(unittest.TestCase):
    # (events as (kind, t, status, asked), the status shown at the end, stale ones)
    CASES = [
        ("an answer asked before a newer notification is not used",
         [("change", 10.0, 1, None), ("state", 10.2, 0, 9.5)], 1, [1]),
        ("an answer asked after the notification is used",
         [("change", 10.0, 1, None), ("state", 10.2, 0, 10.1)], 0, []),
        ("a notification older than an answer's question is not used",
         [("state", 10.2, 0, 10.1), ("change", 10.0, 1, None)], 0, [1]),
        ("notifications in order",
         [("change", 10.0, 1, None), ("change", 11.0, 0, None)], 0, []),
    ]

    def test_cases(self):
        for what, events, shown, stale in self.CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as work:
                m = monitor(work)
                out = []
                for kind, t, status, asked in events:
                    extra = {} if asked is None else {"asked": asked}
                    out.append(m.emit("fap", kind, t=t, status=status, name="", **extra))
                self.assertEqual(m.rows["fap"].status, shown)
                self.assertEqual([i for i, e in enumerate(out) if e.get("stale")], stale)
                m.stop()


class Causes(unittest.TestCase):
    """The daemon's causes ("lv.diag"): taken from its notification lines,
    dropped when an answer is older news, shown in the view's row and written
    into the timeline without one label running into the next."""

    def test_notification_answer_view_and_timeline(self):
        with tempfile.TemporaryDirectory() as work:
            m = monitor(work)
            m._notification("fap", {"t": 10.0, "line": '{ "lv.diag.change": {"status":1,'
                                    '"desc":"OFFLINE","cause":"wan-link-down","old":0} }'})
            late = m.emit("fap", "cause", t=10.2, status=0, cause="dns-public-answer",
                          asked=9.9)
            self.assertTrue(late.get("stale"))
            self.assertEqual(m.rows["fap"].cause, "wan-link-down")
            self.assertIn(" wan-link-down ", view.render(m, ansi=False)[2])
            self.assertIn("cause wan-link-down", view.describe(m.events[0], m.t0))

            # 10 ms later a second cause: its label would cover the first
            m.emit("fap", "cause", t=10.01, status=1, cause="dns-timeout")
            m.emit("sat1", "cause", t=10.5, status=1, cause="main-ap-offline")
            svg = report.timeline_svg(["fap", "sat1"], m.events, 9.0, 12.0)
            drawn = [c for c in ("wan-link-down", "dns-timeout", "main-ap-offline")
                     if f'<g class="cause" data-cause="{c}"><title>' in svg and
                     f'>{c}</text></g>' in svg]
            self.assertEqual(drawn, ["wan-link-down", "main-ap-offline"])
            self.assertIn('data-cause="dns-timeout"', svg)
            self.assertNotIn("dns-public-answer", svg)
            m.stop()


class Words(unittest.TestCase):
    # (command words, None if accepted, else a piece of the refusal)
    CASES = [
        (["wan", "sideways"], "one of down, up"),
        (["wan"], "usage: wan down|up"),
        (["wan", "down", "now"], "usage"),
        (["files", "sat1", "role=XX"], "role is one of"),
        (["files", "sat1", "colour=red"], "one of role="),
        (["files", "sat1", "role=RE", "bound=0"], None),
        (["backhaul", "fap", "down"], "the main AP has no backhaul"),
        (["backhaul", "sat9", "down"], "no node 'sat9'"),
        (["delay", "wan"], "usage: delay wan MS"),
        (["delay", "off", "5"], "usage: delay wan MS"),
        (["delay", "wan", "fast"], "MS is a number"),
        (["delay", "wan", "300", "50"], None),
        (["traffic", "sat1", "-3"], "lies in"),
        (["traffic", "sat1", "off"], None),
        (["dns", "loud"], "one of normal"),
        (["tipc", "sat1", "maybe"], "one of off, on"),
        (["reboot", "fap"], "unknown command"),
    ]

    def test_refused_commands_change_and_log_nothing(self):
        with tempfile.TemporaryDirectory() as work:
            m = monitor(work)
            lab = FakeLab()
            for argv, refusal in self.CASES:
                with self.subTest(" ".join(argv)):
                    cmd = commands.COMMANDS.get(argv[0])
                    if refusal is None:
                        cmd.bind(lab, argv[1:])
                        continue
                    with self.assertRaises(LabError) as ctx:
                        commands.apply(lab, m, argv)
                    self.assertIn(refusal, str(ctx.exception))
            self.assertEqual(m.events, [])
            m.stop()


class CommandLine(unittest.TestCase):
    # (scripts/lab's words, what the parser must make of them)
    CASES = [
        ([], {"command": None}),
        (["--satellites", "3", "--json"], {"command": None, "satellites": 3, "json": True}),
        (["scenario", "wan-outage", "--check", "--satellites", "2", "--dir", "D", "--report",
          "R", "--build", "B"], {"command": "scenario", "name": "wan-outage", "check": True,
                                 "satellites": 2, "dir": "D", "report": "R", "build": "B"}),
        (["--dir", "D", "wan", "down"], {"command": "wan", "dir": "D", "word0": "down"}),
        (["wan", "down", "--dir", "D"], {"command": "wan", "dir": "D"}),
        (["shell", "sat1", "ubus", "-t", "5", "call", "lv", "get"],
         {"command": "shell", "node": "sat1", "argv": ["ubus", "-t", "5", "call", "lv", "get"]}),
        (["shell", "sat1"], {"command": "shell", "argv": []}),
    ]

    def test_words(self):
        p = cli.parser()
        for argv, want in self.CASES:
            with self.subTest(" ".join(argv)):
                args = vars(p.parse_args(argv))
                self.assertEqual({k: args.get(k) for k in want}, want)


if __name__ == "__main__":
    unittest.main()
