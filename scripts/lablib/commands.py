"""Faults and other changes to a running lab, as command words. One table
serves the command line (its usage, its parser, and through the lab's control
socket the running lab) and the scenarios: every command's words are checked
and converted before it acts or is logged."""

from __future__ import annotations

import dataclasses
import json
import shutil
import signal
import textwrap
from typing import TYPE_CHECKING, Any, Callable, Optional, Sequence

from .errors import LabError
from .internet import DnsMode
from .states import Role

if TYPE_CHECKING:
    from .mesh import Lab
    from .monitor import Monitor


# -- the kinds of words a command takes --------------------------------------

@dataclasses.dataclass(frozen=True)
class Param:
    """One word of a command: `check` turns it into a value without a lab (the
    command line's parser uses it too), `bind` with the running lab."""

    metavar: str
    optional: bool = False
    many: bool = False

    @property
    def usage(self) -> str:
        if self.many:
            return f"[{self.metavar}]..."
        return f"[{self.metavar}]" if self.optional else self.metavar

    def check(self, word: str) -> Any:
        return word

    def bind(self, lab: "Lab", value: Any) -> Any:
        return value


@dataclasses.dataclass(frozen=True)
class Choice(Param):
    words: tuple[str, ...] = ()
    values: tuple[Any, ...] = ()

    def check(self, word: str) -> Any:
        if word not in self.words:
            raise LabError(f"{word!r}: one of {', '.join(self.words)}")
        return self.values[self.words.index(word)] if self.values else word


def choice(*pairs: tuple[str, Any]) -> Choice:
    words = tuple(w for w, _ in pairs)
    return Choice("|".join(words), words=words, values=tuple(v for _, v in pairs))


@dataclasses.dataclass(frozen=True)
class NodeName(Param):
    satellite: bool = False  # the main AP is refused

    def bind(self, lab: "Lab", value: Any) -> Any:
        node = lab.node(value)
        if self.satellite and node.is_fap:
            raise LabError(f"{value}: the main AP has no backhaul of its own (nor a check that"
                           " reads its Wi-Fi rate): name a satellite")
        return node


@dataclasses.dataclass(frozen=True)
class Number(Param):
    kind: type = int
    low: float = 0
    high: float = 1e6
    off: Optional[str] = None  # a word that stands for "none"

    def check(self, word: str) -> Any:
        if self.off is not None and word == self.off:
            return None
        try:
            value = self.kind(word)
        except ValueError:
            raise LabError(f"{word!r}: {self.metavar} is a number") from None
        if not self.low <= value <= self.high:
            raise LabError(f"{word!r}: {self.metavar} lies in {self.low:g}..{self.high:g}")
        return value


@dataclasses.dataclass(frozen=True)
class Pairs(Param):
    """KEY=VALUE words, each key at most once, from a fixed set of values."""

    keys: tuple[tuple[str, tuple[str, ...]], ...] = ()

    def check(self, word: str) -> Any:
        allowed = dict(self.keys)
        key, eq, value = word.partition("=")
        if not eq or key not in allowed:
            raise LabError(f"{word!r}: one of {', '.join(k + '=...' for k in allowed)}")
        if value not in allowed[key]:
            raise LabError(f"{word!r}: {key} is one of {', '.join(allowed[key])}")
        return (key, value)


# -- the commands ----------------------------------------------------------------

Action = Callable[..., Optional[str]]


@dataclasses.dataclass(frozen=True)
class Command:
    name: str
    params: tuple[Param, ...]
    action: Action  # action(lab, *values): None, or a text for the caller
    help: str
    usage_text: Optional[str] = None
    fault: bool = True  # logged (and timed) as a fault before it acts
    validate: Optional[Callable[[list[Any]], None]] = None  # across the words

    @property
    def usage(self) -> str:
        return self.usage_text or " ".join([self.name] + [p.usage for p in self.params])

    def bounds(self) -> tuple[int, Optional[int]]:
        """How many words it takes: at least, at most (None: no limit)."""
        least = sum(1 for p in self.params if not p.optional and not p.many)
        most = None if any(p.many for p in self.params) else len(self.params)
        return least, most

    def values(self, words: Sequence[str]) -> list[Any]:
        """The words checked and converted (no lab needed)."""
        least, most = self.bounds()
        if len(words) < least or most is not None and len(words) > most:
            raise LabError(f"usage: {self.usage}")
        out: list[Any] = []
        for i, word in enumerate(words):
            p = self.params[min(i, len(self.params) - 1)]
            out.append(p.check(word))
        if self.validate:
            self.validate(out)
        return out

    def bind(self, lab: "Lab", words: Sequence[str]) -> list[Any]:
        values = self.values(words)
        return [self.params[min(i, len(self.params) - 1)].bind(lab, v)
                for i, v in enumerate(values)]


UP_DOWN = choice(("down", False), ("up", True))
NODE = NodeName("NODE")


def _delay_words(values: list[Any]) -> None:
    if (values[0] == "wan") != (len(values) > 1):
        raise LabError("usage: delay wan MS [JITTER_MS] | delay off")


def _delay(lab: "Lab", what: str, ms: int = 0, jitter: int = 0) -> None:
    lab.internet.set_wan_delay(None if what == "off" else (ms, jitter))


def _files(lab: "Lab", node: Any, *pairs: tuple[str, str]) -> None:
    kv = dict(pairs)
    mode = kv.get("mode")
    node.write_status(role=Role(kv["role"]) if "role" in kv else None,
                      mode=" " if mode == "none" else mode,
                      bound=None if "bound" not in kv else kv["bound"] == "1")


PROCS = ("linkvane", "ubusd", "syncd")  # a node's programs kill, start and restart take
PROC = Choice("PROC", optional=True, words=PROCS)


def _kill(lab: "Lab", node: Any, proc: str = "linkvane") -> None:
    lab.stop_proc(node, proc, signal.SIGKILL)


def _start(lab: "Lab", node: Any, proc: str = "linkvane") -> None:
    lab.start_proc(node, proc)


def _devlist(lab: "Lab", node: Any, back: bool) -> None:
    if back:
        node.write_dev_list(lab.nodes)
    else:
        shutil.rmtree(node.tmp("sync-server"), ignore_errors=True)


def _restart(lab: "Lab", node: Any, proc: str = "linkvane") -> None:
    lab.stop_proc(node, proc, signal.SIGTERM)
    lab.start_proc(node, proc)


def _state(lab: "Lab") -> str:
    assert lab.monitor is not None
    return json.dumps(lab.monitor.snapshot())


COMMANDS = {c.name: c for c in (
    Command("wan", (UP_DOWN,), lambda lab, up: lab.internet.set_wan(up),
            "cut / restore the main AP's WAN cable"),
    Command("upstream", (choice(("dead", True), ("alive", False)),),
            lambda lab, dead: lab.internet.set_upstream(dead),
            "WAN link up, DNS traffic dropped by nftables"),
    Command("dns", (choice(*((m.value, m) for m in DnsMode)),),
            lambda lab, mode: lab.internet.set_dns(mode),
            "the Internet's DNS: normal, private (private addresses only), sinkhole (0.0.0.0),"
            " servfail, spoof (real server silent, forged replies flood in from another"
            " address)", usage_text="dns MODE"),
    Command("backhaul", (NodeName("NODE", satellite=True), UP_DOWN),
            lambda lab, n, up: lab.set_backhaul(n, up),
            "cut / restore a satellite's Wi-Fi backhaul"),
    Command("answers", (NodeName("NODE", satellite=True), choice(("off", False), ("on", True))),
            lambda lab, n, on: lab.set_answers(n, on),
            "the main AP stops answering the satellite (its ARP and echo requests dropped by"
            " nftables in the main AP) / answers again"),
    Command("delay", (Choice("wan|off", words=("wan", "off")),
                      Number("MS", optional=True, high=60000),
                      Number("JITTER_MS", optional=True, high=60000)),
            _delay, "delay (and jitter) on the WAN (vde2 wirefilter); off: the plain cable",
            usage_text="delay wan MS [JITTER_MS] | delay off", validate=_delay_words),
    Command("bus-restart", (NODE,), lambda lab, n: lab.restart_bus(n),
            "restart the node's bus daemon"),
    Command("kill", (NODE, PROC), _kill,
            "stop the node's linkvane (or its bus daemon, or its sync daemon) with SIGKILL"),
    Command("start", (NODE, PROC), _start, "start the node's linkvane (or ubusd, syncd) again"),
    Command("restart", (NODE, PROC), _restart,
            "stop (SIGTERM) and start the node's linkvane (or ubusd, syncd)"),
    Command("tipc", (NODE, choice(("off", False), ("on", True))),
            lambda lab, n, on: lab.set_tipc(n, on), "switch the node's TIPC layer off / on"),
    Command("wifi", (NodeName("NODE", satellite=True), choice(("add", True), ("del", False))),
            lambda lab, n, add: lab.set_wifi2(n, add),
            "add / delete a satellite's second Wi-Fi interface (wifi1, in its LAN bridge)"),
    Command("traffic", (NODE, Number("MBIT|off", kind=float, low=0.001, high=10000, off="off")),
            lambda lab, n, mbit: lab.set_traffic(n, mbit),
            "UDP traffic over the node's Wi-Fi backhaul (to the main AP, or from it to sat1),"
            " for the Wi-Fi rate"),
    Command("check", (NODE,), lambda lab, n: lab.check(n),
            "ask the node's daemon for a detection now"),
    Command("files", (NODE, Pairs("KEY=VALUE", many=True,
                                  keys=(("role", ("FAP", "RE", "AP")),
                                        ("mode", ("Router", "AP", "none")),
                                        ("bound", ("0", "1"))))),
            _files, "rewrite the node's status files",
            usage_text="files NODE [role=FAP|RE|AP] [mode=Router|AP|none] [bound=0|1]"),
    Command("devlist", (NODE, choice(("gone", False), ("back", True))), _devlist,
            "remove the node's device-list directory (/tmp/sync-server, as before the sync"
            " daemon made it) / write the list there again"),
    Command("state", (), _state, "print the nodes' rows once (JSON)", fault=False),
)}


def usage(width: int = 79) -> str:
    lines = ["fault commands (scripts/lab COMMAND ... while the lab runs):"]
    indent = " " * 31
    for c in COMMANDS.values():
        if len(c.usage) < 29:
            first = f"  {c.usage:<28} "
        else:
            lines.append(f"  {c.usage}")
            first = indent
        lines += textwrap.wrap(c.help, width, initial_indent=first, subsequent_indent=indent)
    return "\n".join(lines)


def apply(lab: "Lab", monitor: "Monitor", argv: Sequence[str]) -> str:
    """Runs one command; returns a short text for the caller. Its words are
    checked first (a refused command changes and logs nothing); a fault is
    logged (and timed) just before it is made."""
    if not argv:
        raise LabError(usage())
    cmd = COMMANDS.get(argv[0])
    if cmd is None:
        raise LabError(f"unknown command {argv[0]!r}\n{usage()}")
    values = cmd.bind(lab, argv[1:])
    text = " ".join(argv)
    if not cmd.fault:
        return cmd.action(lab, *values) or ""
    monitor.fault(text)
    try:
        cmd.action(lab, *values)
    except LabError as ex:
        monitor.emit("lab", "log", text=f"not done: {text} ({ex})")
        raise
    return f"done: {text}"
