"""The first process of one lab namespace (a node, the Internet or the air).

Started by the lab controller as
    unshare --net --mount --pid --fork --kill-child --mount-proc \\
        python3 nodeinit.py ROOT [--shared SHARED] [--keep DIR]...
it gives the namespace a private /tmp, /var/run, /etc/config, /dev/console
(a pseudo-terminal copied into ROOT/console.log) and /dev/log (copied into
ROOT/syslog.log), /var/run/shared (SHARED, seen by all), keeps each DIR (the
source and build trees) reachable at its own path, then starts and stops
processes on request.

Requests arrive as JSON lines on stdin, answers and events leave as JSON lines
on stdout (see serve()). When stdin closes (the controller ended, however it
ended) everything here is stopped; being PID 1, its exit takes every process
of the namespace with it, and the kernel removes the namespace's links.
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import ctypes.util
import errno
import json
import os
import selectors
import signal
import socket
import subprocess
import sys
import time
from typing import Any, Optional

MS_BIND = 4096
MS_NOSUID = 2
MS_NODEV = 4
MS_REC = 16384
MS_PRIVATE = 1 << 18

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                        ctypes.c_ulong, ctypes.c_char_p]


def mount(src: Optional[str], dst: str, fstype: Optional[str], flags: int,
          data: Optional[str] = None) -> None:
    r = _libc.mount(src.encode() if src else None, dst.encode(),
                    fstype.encode() if fstype else None, flags,
                    data.encode() if data else None)
    if r != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"mount {src} on {dst}: {os.strerror(e)}")


def make_target(path: str, is_dir: bool) -> None:
    if is_dir:
        os.makedirs(path, exist_ok=True)
    else:
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o644))


def fd_path(fd: int) -> str:
    return f"/proc/self/fd/{fd}"


def mount_dev(console_slave: str, log_sock: str) -> None:
    keep = ["null", "zero", "full", "random", "urandom", "tty", "ptmx", "net/tun"]
    fds = {}
    for n in keep:
        try:
            fds[n] = os.open("/dev/" + n, os.O_PATH | os.O_CLOEXEC)
        except FileNotFoundError:
            continue  # a device this host lacks (net/tun in some containers)
    pts = os.open("/dev/pts", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    slave = os.open(console_slave, os.O_PATH | os.O_CLOEXEC)
    mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755")
    for n, fd in fds.items():
        dst = "/dev/" + n
        make_target(os.path.dirname(dst), True)
        make_target(dst, False)
        mount(fd_path(fd), dst, None, MS_BIND)
        os.close(fd)
    make_target("/dev/pts", True)
    mount(fd_path(pts), "/dev/pts", None, MS_BIND)
    os.close(pts)
    make_target("/dev/shm", True)
    mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
    for src, dst in (("/proc/self/fd", "/dev/fd"), ("/proc/self/fd/0", "/dev/stdin"),
                     ("/proc/self/fd/1", "/dev/stdout"), ("/proc/self/fd/2", "/dev/stderr")):
        os.symlink(src, dst)
    make_target("/dev/console", False)
    mount(fd_path(slave), "/dev/console", None, MS_BIND)
    os.close(slave)
    make_target("/dev/log", False)
    mount(log_sock, "/dev/log", None, MS_BIND)


def hold_trees(keep: list[str]) -> list[tuple[str, int]]:
    """The trees to keep, opened before /tmp and /run are covered: a checkout
    under either stays reachable at its path."""
    dirs = {os.path.realpath(d) for d in keep}
    covered = [os.path.realpath(d) for d in ("/tmp", "/run")]
    held = []
    for d in sorted(dirs):  # parents first
        if os.path.isdir(d) and any(d == c or d.startswith(c + "/") for c in covered):
            held.append((d, os.open(d, os.O_PATH | os.O_DIRECTORY)))
    return held


def bind_trees(held: list[tuple[str, int]]) -> None:
    done: list[str] = []
    for d, fd in held:
        if not any(d == b or d.startswith(b + "/") for b in done):
            os.makedirs(d, exist_ok=True)
            mount(fd_path(fd), d, None, MS_BIND | MS_REC)
            done.append(d)
        os.close(fd)


def hold(path: str) -> str:
    return fd_path(os.open(path, os.O_PATH | os.O_DIRECTORY))


def setup(root: str, shared: Optional[str], keep: list[str]) -> tuple[int, int, socket.socket]:
    mount("none", "/", None, MS_REC | MS_PRIVATE)
    trees = hold_trees(keep)
    for d in ("tmp", "run", "config", "etc.upper", "etc.work"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    # console: a pseudo-terminal, so the daemon's streams stay line-buffered
    master, slave = os.openpty()
    os.set_blocking(master, False)
    log_path = os.path.join(root, "log.sock")
    with contextlib.suppress(FileNotFoundError):  # left by an earlier lab
        os.unlink(log_path)
    logsock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    logsock.bind(log_path)
    logsock.setblocking(False)
    mount_dev(os.ttyname(slave), log_path)
    # the lab's directory may itself live under /tmp or /run: what comes from it
    # is held open first, and /run and /tmp are covered last
    run_src, tmp_src = hold(os.path.join(root, "run")), hold(os.path.join(root, "tmp"))
    shared_src = hold(shared) if shared else None
    if not os.path.isdir("/etc/config"):
        mount("overlay", "/etc", "overlay", 0,
              f"lowerdir=/etc,upperdir={root}/etc.upper,workdir={root}/etc.work")
        make_target("/etc/config", True)
    mount(os.path.join(root, "config"), "/etc/config", None, MS_BIND)
    mount(run_src, "/run", None, MS_BIND)
    if shared_src:
        # one directory all namespaces of the lab see (sockets between them)
        make_target("/run/shared", True)
        mount(shared_src, "/run/shared", None, MS_BIND)
    mount(tmp_src, "/tmp", None, MS_BIND)
    bind_trees(trees)
    # the lab is IPv4 only: no IPv6 neighbour chatter in the interfaces'
    # counters, which the forwarding-statistics trigger reads
    for conf in ("default", "all"):
        try:
            with open(f"/proc/sys/net/ipv6/conf/{conf}/disable_ipv6", "w") as f:
                f.write("1\n")
        except FileNotFoundError:
            break  # a kernel without IPv6: nothing to switch off
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    return master, slave, logsock


class Init:
    def __init__(self, root: str, rootfd: int) -> None:
        self.root = root
        self.rootfd = rootfd  # files of the lab are opened relative to it
        self.procs: dict[int, str] = {}  # pid -> name
        self.pipes: dict[int, list[Any]] = {}  # fd -> [name, pending bytes]
        self.runs: dict[int, tuple[int, str]] = {}  # pid -> (request id, output path)
        self.held: dict[int, int] = {}  # pid -> write end of a stdin that stays open
        self.out = sys.stdout
        self.sel = selectors.DefaultSelector()

    def send(self, msg: dict[str, Any]) -> None:
        msg.setdefault("t", time.monotonic())
        self.out.write(json.dumps(msg) + "\n")
        self.out.flush()

    def spawn(self, argv: list[str], env: Optional[dict[str, str]], log: Optional[str],
              relay: bool, hold_stdin: bool = False) -> tuple[int, Optional[int]]:
        rfd = wfd = None
        if relay:
            rfd, wfd = os.pipe()
        # some programs (vde_switch, wirefilter) end at EOF on their console
        held = os.pipe() if hold_stdin else None
        pid = os.fork()
        if pid == 0:
            self._child(argv, env, log, wfd, held[0] if held else None)
        if held:
            os.close(held[0])
            self.held[pid] = held[1]
        if rfd is not None and wfd is not None:
            os.close(wfd)
            os.set_blocking(rfd, False)
            self.pipes[rfd] = [None, b""]
            self.sel.register(rfd, selectors.EVENT_READ, ("pipe", rfd))
        return pid, rfd

    def _child(self, argv: list[str], env: Optional[dict[str, str]], log: Optional[str],
               out: Optional[int], stdin: Optional[int]) -> None:
        try:
            os.setsid()
            signal.pthread_sigmask(signal.SIG_SETMASK, [])
            for s in (signal.SIGCHLD, signal.SIGTERM, signal.SIGINT, signal.SIGPIPE):
                signal.signal(s, signal.SIG_DFL)
            null = os.open("/dev/null", os.O_RDWR)
            os.dup2(stdin if stdin is not None else null, 0)
            lf = (os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644, dir_fd=self.rootfd)
                  if log else null)
            os.dup2(out if out is not None else lf, 1)
            os.dup2(lf, 2)
            os.closerange(3, 65536)
            os.execvpe(argv[0], argv, dict(os.environ, **(env or {})))
        except BaseException as ex:  # noqa: B902 - report and leave the child
            try:
                os.write(2, f"exec {argv[0]}: {ex}\n".encode())
            finally:
                os._exit(127)

    def handle(self, req: dict[str, Any]) -> None:
        op = req.get("op")
        rid: int = req.get("id", 0)
        try:
            if op == "spawn":
                pid, rfd = self.spawn(req["argv"], req.get("env"), req.get("log"),
                                      req.get("relay", False), req.get("hold_stdin", False))
                self.procs[pid] = req["name"]
                if rfd is not None:
                    self.pipes[rfd][0] = req["name"]
                self.send({"id": rid, "pid": pid})
            elif op == "run":
                path = f".run-{rid}.out"
                pid, _ = self.spawn(req["argv"], req.get("env"), path, False)
                self.runs[pid] = (rid, path)
            elif op == "signal":
                # a signal by name; none only counts the processes
                sig = signal.Signals[req["sig"]] if req.get("sig") else 0
                self.send({"id": rid, "count": self.signal(req["name"], sig)})
            else:
                self.send({"id": rid, "error": f"unknown op {op!r}"})
        except (OSError, KeyError) as ex:
            self.send({"id": rid, "error": str(ex)})

    def signal(self, name: str, sig: int) -> int:
        n = 0
        for pid, pname in list(self.procs.items()):
            if pname == name:
                with contextlib.suppress(ProcessLookupError):  # exited, not reaped yet
                    os.killpg(pid, sig)
                n += 1
        return n

    def reap(self) -> None:
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            code = os.waitstatus_to_exitcode(status)
            if pid in self.held:
                os.close(self.held.pop(pid))
            if pid in self.runs:
                rid, path = self.runs.pop(pid)
                self.send({"id": rid, "rc": code, "output": self._take_output(path)})
            elif pid in self.procs:
                self.send({"ev": "exit", "name": self.procs.pop(pid), "pid": pid, "rc": code})

    def _take_output(self, path: str) -> str:
        try:
            fd = os.open(path, os.O_RDONLY, dir_fd=self.rootfd)
        except FileNotFoundError:
            return ""  # the command never started
        with open(fd, errors="replace") as f:
            text = f.read()
        os.unlink(path, dir_fd=self.rootfd)
        return text

    def stop_all(self) -> None:
        for pid in list(self.procs):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(pid, signal.SIGTERM)
        end = time.monotonic() + 2
        while self.procs and time.monotonic() < end:
            self.reap()
            time.sleep(0.02)

    def relay(self, fd: int) -> None:
        name, pending = self.pipes[fd]
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            return
        if not chunk:
            self.sel.unregister(fd)
            os.close(fd)
            del self.pipes[fd]
            return
        pending += chunk
        now = time.monotonic()
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            self.send({"ev": "out", "name": name, "line": line.decode(errors="replace"),
                       "t": now})
        self.pipes[fd][1] = pending


def drain_syslog(logsock: socket.socket, syslog: Any) -> None:
    while True:
        try:
            syslog.write(logsock.recv(65536).rstrip(b"\n") + b"\n")
        except BlockingIOError:
            return


def serve(root: str, shared: Optional[str], keep: list[str]) -> None:
    rootfd = os.open(root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    console = open(os.path.join(root, "console.log"), "ab", buffering=0)
    syslog = open(os.path.join(root, "syslog.log"), "ab", buffering=0)
    master, _slave, logsock = setup(root, shared, keep)
    init = Init(root, rootfd)
    rsig, wsig = os.pipe()
    os.set_blocking(wsig, False)
    os.set_blocking(rsig, False)
    signal.set_wakeup_fd(wsig)
    signal.signal(signal.SIGCHLD, lambda *_: None)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    sel = init.sel
    sel.register(sys.stdin.fileno(), selectors.EVENT_READ, ("ctl", None))
    sel.register(master, selectors.EVENT_READ, ("console", None))
    sel.register(logsock.fileno(), selectors.EVENT_READ, ("syslog", None))
    sel.register(rsig, selectors.EVENT_READ, ("sig", None))
    init.send({"ev": "ready", "pid": os.getpid()})
    buf = b""
    while True:
        for key, _ in sel.select(1.0):
            kind, arg = key.data
            if kind == "ctl":
                chunk = os.read(sys.stdin.fileno(), 65536)
                if not chunk:
                    init.stop_all()
                    return
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    if line.strip():
                        init.handle(json.loads(line))
            elif kind == "console":
                try:
                    console.write(os.read(master, 65536))
                except OSError as ex:
                    # EIO: no process has the console open at the moment
                    if ex.errno not in (errno.EAGAIN, errno.EIO):
                        raise
            elif kind == "syslog":
                drain_syslog(logsock, syslog)
            elif kind == "pipe":
                init.relay(arg)
            elif kind == "sig":
                with contextlib.suppress(BlockingIOError):  # the wake-up only
                    os.read(rsig, 4096)
        init.reap()


def main() -> None:
    p = argparse.ArgumentParser(description="the first process of a lab namespace")
    p.add_argument("root")
    p.add_argument("--shared")
    p.add_argument("--keep", action="append", default=[])
    a = p.parse_args()
    serve(a.root, a.shared, a.keep)


if __name__ == "__main__":
    main()
