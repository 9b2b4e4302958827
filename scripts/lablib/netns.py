"""One lab namespace: its first process (nodeinit.py) and the requests to it."""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import itertools
import json
import os
import queue
import signal
import subprocess
import sys
import threading
from typing import IO, Any, Iterable, Mapping, Optional, Sequence, cast

from .errors import LabError

HERE = os.path.dirname(os.path.abspath(__file__))
PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)

# what a namespace passes on: (namespace name, message)
NsMessage = tuple[str, dict[str, Any]]


def die_with_parent() -> None:
    """preexec_fn: the child is killed when the lab's controller goes."""
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def helper(name: str) -> str:
    """The path of one of the lab's programs run inside namespaces."""
    return os.path.join(HERE, name)


class Namespace:
    """A network + mount + PID namespace whose first process serves requests.

    Events (process exits, relayed output lines) go to `events` as
    (namespace name, message) pairs; an exit says whether the lab asked for it
    ("asked": it signalled a process of that name since it last started one).
    `keep` names directories (the source and build trees) that stay reachable
    at their own paths inside even when they lie under /tmp or /run, which the
    namespace covers."""

    _ids = itertools.count(1)

    def __init__(self, name: str, root: str, events: "queue.Queue[NsMessage]",
                 shared: Optional[str] = None, keep: Iterable[str] = ()) -> None:
        self.name = name
        self.root = root
        self.events = events
        self.pid: Optional[int] = None
        self.host_pid = 0
        for d in ("tmp", "run", "config"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        argv = ["unshare", "--net", "--mount", "--pid", "--fork", "--kill-child",
                "--mount-proc", sys.executable, helper("nodeinit.py"), root]
        if shared:
            argv += ["--shared", shared]
        for d in keep:
            argv += ["--keep", d]
        with open(os.path.join(root, "nodeinit.err"), "ab") as err:
            self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=err, preexec_fn=die_with_parent, close_fds=True)
        self.lock = threading.Lock()
        self.waiting: dict[int, "queue.Queue[dict[str, Any]]"] = {}
        self.ready: "queue.Queue[dict[str, Any]]" = queue.Queue()
        self.stopping: set[str] = set()  # names the lab signalled to end
        self.ending = False  # everything inside stops: every exit is asked for
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    @property
    def stdin(self) -> IO[bytes]:
        return cast(IO[bytes], self.proc.stdin)

    def wait_ready(self, timeout: float = 30) -> "Namespace":
        """Until the first process inside has set the namespace up."""
        try:
            msg = self.ready.get(timeout=timeout)
        except queue.Empty:
            raise LabError(f"namespace {self.name} did not come up "
                           f"(see {self.root}/nodeinit.err)") from None
        self.pid = msg["pid"]  # PID as seen inside; the host PID is the unshare child
        self.host_pid = self._child_pid()
        return self

    def _child_pid(self) -> int:
        # unshare forks once; its only child is our init, the entry for nsenter
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open(f"/proc/{d}/stat") as f:
                    stat = f.read()
            except OSError:
                continue  # a process that ended meanwhile
            if int(stat.rsplit(")", 1)[1].split()[1]) == self.proc.pid:
                return int(d)
        raise LabError(f"namespace {self.name}: init process not found")

    def _read(self) -> None:
        assert self.proc.stdout is not None
        for raw in self.proc.stdout:
            try:
                msg = json.loads(raw)
            except ValueError:
                continue  # a stray line of a library inside, not a message
            if msg.get("ev") == "ready":
                self.ready.put(msg)
                continue
            rid = msg.get("id")
            if rid is not None:
                with self.lock:
                    slot = self.waiting.pop(rid, None)
                if slot:
                    slot.put(msg)
                continue
            if msg.get("ev") == "exit":
                with self.lock:
                    msg["asked"] = self.ending or msg.get("name") in self.stopping
            self.events.put((self.name, msg))
        self.events.put((self.name, {"ev": "gone"}))
        with self.lock:
            for slot in self.waiting.values():
                slot.put({"error": f"namespace {self.name} is gone"})
            self.waiting.clear()

    def request(self, msg: Mapping[str, Any], timeout: float = 30) -> dict[str, Any]:
        rid = next(self._ids)
        slot: "queue.Queue[dict[str, Any]]" = queue.Queue()
        with self.lock:
            self.waiting[rid] = slot
        line = json.dumps(dict(msg, id=rid)) + "\n"
        try:
            self.stdin.write(line.encode())
            self.stdin.flush()
        except (BrokenPipeError, ValueError):
            raise LabError(f"namespace {self.name} is gone") from None
        try:
            reply = slot.get(timeout=timeout)
        except queue.Empty:
            raise LabError(f"{self.name}: no answer to {msg['op']} within {timeout}s") from None
        if "error" in reply:
            raise LabError(f"{self.name}: {reply['error']}")
        return reply

    def spawn(self, name: str, argv: Sequence[object], env: Optional[Mapping[str, str]] = None,
              relay: bool = False, log: Optional[str] = None, hold_stdin: bool = False) -> int:
        """Starts a process inside; relay=True passes its output lines on as
        events, else they go to log (NAME.log in the namespace's directory)."""
        with self.lock:
            self.stopping.discard(name)
        reply = self.request({"op": "spawn", "name": name, "argv": [str(a) for a in argv],
                              "env": dict(env or {}), "relay": relay,
                              "log": log or f"{name}.log", "hold_stdin": hold_stdin})
        return int(reply["pid"])

    def signal(self, name: str, sig: signal.Signals = signal.SIGTERM) -> int:
        """Signals every process of that name; answers how many there were.
        Their exits count as asked for."""
        with self.lock:
            self.stopping.add(name)
        return int(self.request({"op": "signal", "name": name, "sig": sig.name})["count"])

    def alive(self, name: str) -> int:
        """How many processes of that name run (signal 0: none is sent)."""
        return int(self.request({"op": "signal", "name": name, "sig": None})["count"])

    def run(self, argv: Sequence[object], check: bool = True,
            timeout: float = 30) -> tuple[int, str]:
        """Runs a command inside to completion; returns (rc, output)."""
        words = [str(a) for a in argv]
        reply = self.request({"op": "run", "argv": words}, timeout=timeout)
        if check and reply["rc"] != 0:
            raise LabError(f"{self.name}: {' '.join(words)} failed ({reply['rc']}): "
                           f"{reply['output'].strip()}")
        return int(reply["rc"]), str(reply["output"])

    def sh(self, *lines: str) -> None:
        """Several `ip` commands, in order, as one batch."""
        name = f"ip-{next(self._ids)}.batch"
        batch = os.path.join(self.root, "run", name)  # /var/run inside
        with open(batch, "w") as f:
            for line in lines:
                if not line.startswith("ip "):
                    raise ValueError(f"not an ip command: {line}")
                f.write(line[3:] + "\n")
        try:
            self.run(["ip", "-batch", f"/var/run/{name}"])
        finally:
            os.unlink(batch)

    def end(self) -> None:
        """Closes the request stream: the first process stops everything."""
        with self.lock:
            self.ending = True
        with contextlib.suppress(OSError):  # already closed
            self.stdin.close()

    def close(self) -> None:
        if self.proc.poll() is None:
            self.end()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
