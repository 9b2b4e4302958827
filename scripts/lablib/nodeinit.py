"""The first process of one lab namespace (a node, the Internet or the air).

Started by the lab controller as
    unshare --net --mount --pid --fork --kill-child --mount-proc \
        python3 nodeinit.py ROOT [SHARED]
it gives the namespace a private /tmp, /var/run, /etc/config, /dev/console
(a pseudo-terminal copied into ROOT/console.log) and /dev/log (copied into
ROOT/syslog.log), /var/run/shared (SHARED, seen by all), then starts and stops processes on request.

Requests arrive as JSON lines on stdin, answers and events leave as JSON lines
on stdout (see serve()). When stdin closes (the controller ended, however it
ended) everything here is stopped; being PID 1, its exit takes every process
of the namespace with it, and the kernel removes the namespace's links.
"""

import ctypes
import ctypes.util
import errno
import json
import os
import selectors
import signal
import socket
import sys
import time

MS_BIND = 4096
MS_NOSUID = 2
MS_NODEV = 4
MS_REC = 16384
MS_PRIVATE = 1 << 18

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                        ctypes.c_ulong, ctypes.c_char_p]


def mount(src, dst, fstype, flags, data=None):
    r = _libc.mount(src.encode() if src else None, dst.encode(),
                    fstype.encode() if fstype else None, flags,
                    data.encode() if data else None)
    if r != 0:
        e = ctypes.get_errno()
        raise OSError(e, "mount %s on %s: %s" % (src, dst, os.strerror(e)))


def make_target(path, is_dir):
    if is_dir:
        os.makedirs(path, exist_ok=True)
    else:
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o644))


def mount_dev(console_slave, log_sock):
    keep = ["null", "zero", "full", "random", "urandom", "tty", "ptmx",
            "net/tun"]
    fds = {}
    for n in keep:
        try:
            fds[n] = os.open("/dev/" + n, os.O_PATH | os.O_CLOEXEC)
        except OSError:
            pass
    pts = os.open("/dev/pts", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    slave = os.open(console_slave, os.O_PATH | os.O_CLOEXEC)
    mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755")
    for n, fd in fds.items():
        dst = "/dev/" + n
        make_target(os.path.dirname(dst), True)
        make_target(dst, False)
        mount("/proc/self/fd/%d" % fd, dst, None, MS_BIND)
        os.close(fd)
    make_target("/dev/pts", True)
    mount("/proc/self/fd/%d" % pts, "/dev/pts", None, MS_BIND)
    os.close(pts)
    make_target("/dev/shm", True)
    mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
    for src, dst in (("/proc/self/fd", "/dev/fd"), ("/proc/self/fd/0", "/dev/stdin"),
                     ("/proc/self/fd/1", "/dev/stdout"), ("/proc/self/fd/2", "/dev/stderr")):
        os.symlink(src, dst)
    make_target("/dev/console", False)
    mount("/proc/self/fd/%d" % slave, "/dev/console", None, MS_BIND)
    os.close(slave)
    make_target("/dev/log", False)
    mount(log_sock, "/dev/log", None, MS_BIND)


def hold_trees():
    """The source tree and the build tree (LV_LAB_BUILD) opened before /tmp and
    /run are covered: a checkout under either stays reachable at its path."""
    here = os.path.dirname(os.path.realpath(__file__))
    dirs = {os.path.realpath(os.path.join(here, "..", ".."))}
    if os.environ.get("LV_LAB_BUILD"):
        dirs.add(os.path.realpath(os.environ["LV_LAB_BUILD"]))
    covered = [os.path.realpath(d) for d in ("/tmp", "/run")]
    held = []
    for d in sorted(dirs):  # parents first
        if os.path.isdir(d) and any(d == c or d.startswith(c + "/") for c in covered):
            held.append((d, os.open(d, os.O_PATH | os.O_DIRECTORY)))
    return held


def bind_trees(held):
    done = []
    for d, fd in held:
        if not any(d == b or d.startswith(b + "/") for b in done):
            os.makedirs(d, exist_ok=True)
            mount("/proc/self/fd/%d" % fd, d, None, MS_BIND | MS_REC)
            done.append(d)
        os.close(fd)


def setup(root, shared):
    mount("none", "/", None, MS_REC | MS_PRIVATE)
    trees = hold_trees()
    for d in ("tmp", "run", "config", "etc.upper", "etc.work"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    # console: a pseudo-terminal, so the daemon's streams stay line-buffered
    master, slave = os.openpty()
    os.set_blocking(master, False)
    log_path = os.path.join(root, "log.sock")
    try:
        os.unlink(log_path)
    except FileNotFoundError:
        pass
    logsock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    logsock.bind(log_path)
    logsock.setblocking(False)
    mount_dev(os.ttyname(slave), log_path)
    # the lab's directory may itself live under /tmp or /run: what comes from it
    # is held open first, and /run and /tmp are covered last
    def hold(path):
        return "/proc/self/fd/%d" % os.open(path, os.O_PATH | os.O_DIRECTORY)
    run_src, tmp_src = hold(os.path.join(root, "run")), hold(os.path.join(root, "tmp"))
    shared_src = hold(shared) if shared else None
    if not os.path.isdir("/etc/config"):
        mount("overlay", "/etc", "overlay", 0,
              "lowerdir=/etc,upperdir=%s/etc.upper,workdir=%s/etc.work" % (root, root))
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
            with open("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % conf, "w") as f:
                f.write("1\n")
        except OSError:
            pass
    os.system("ip link set lo up")
    return master, slave, logsock


class Init:
    def __init__(self, root, rootfd):
        self.root = root
        self.rootfd = rootfd  # files of the lab are opened relative to it
        self.procs = {}  # pid -> name
        self.pipes = {}  # fd -> (name, buffer)
        self.runs = {}  # pid -> (request id, output path)
        self.held = {}  # pid -> write end of a stdin that stays open
        self.out = sys.stdout
        self.sel = selectors.DefaultSelector()

    def send(self, msg):
        msg.setdefault("t", time.monotonic())
        self.out.write(json.dumps(msg) + "\n")
        self.out.flush()

    def spawn(self, argv, env, log, relay, hold_stdin=False):
        rfd = wfd = None
        if relay:
            rfd, wfd = os.pipe()
        # some programs (vde_switch, wirefilter) end at EOF on their console
        held = os.pipe() if hold_stdin else None
        pid = os.fork()
        if pid == 0:
            try:
                os.setsid()
                signal.pthread_sigmask(signal.SIG_SETMASK, [])
                for s in (signal.SIGCHLD, signal.SIGTERM, signal.SIGINT, signal.SIGPIPE):
                    signal.signal(s, signal.SIG_DFL)
                null = os.open("/dev/null", os.O_RDWR)
                os.dup2(held[0] if held else null, 0)
                lf = (os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644, dir_fd=self.rootfd)
                      if log else null)
                os.dup2(wfd if relay else lf, 1)
                os.dup2(lf, 2)
                os.closerange(3, 65536)
                e = dict(os.environ)
                e.update(env or {})
                os.execvpe(argv[0], argv, e)
            except BaseException as ex:  # noqa: B902 - report and leave the child
                try:
                    os.write(2, ("exec %s: %s\n" % (argv[0], ex)).encode())
                finally:
                    os._exit(127)
        if held:
            os.close(held[0])
            self.held[pid] = held[1]
        if relay:
            os.close(wfd)
            os.set_blocking(rfd, False)
            self.pipes[rfd] = [None, b""]
            self.sel.register(rfd, selectors.EVENT_READ, ("pipe", rfd))
        return pid, rfd

    def handle(self, req):
        op = req.get("op")
        rid = req.get("id")
        try:
            if op == "spawn":
                pid, rfd = self.spawn(req["argv"], req.get("env"), req.get("log"),
                                      req.get("relay", False), req.get("hold_stdin", False))
                self.procs[pid] = req["name"]
                if rfd is not None:
                    self.pipes[rfd][0] = req["name"]
                self.send({"id": rid, "pid": pid})
            elif op == "run":
                path = ".run-%d.out" % rid
                pid, _ = self.spawn(req["argv"], req.get("env"), path, False)
                self.runs[pid] = (rid, path)
            elif op == "signal":
                n = 0
                for pid, name in list(self.procs.items()):
                    if name == req["name"]:
                        try:
                            os.killpg(pid, req.get("sig", signal.SIGTERM))
                        except ProcessLookupError:
                            pass
                        n += 1
                self.send({"id": rid, "count": n})
            else:
                self.send({"id": rid, "error": "unknown op %r" % op})
        except (OSError, KeyError) as ex:
            self.send({"id": rid, "error": str(ex)})

    def reap(self):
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
                try:
                    fd = os.open(path, os.O_RDONLY, dir_fd=self.rootfd)
                    with open(fd, errors="replace") as f:
                        text = f.read()
                    os.unlink(path, dir_fd=self.rootfd)
                except OSError:
                    text = ""
                self.send({"id": rid, "rc": code, "output": text})
            elif pid in self.procs:
                self.send({"ev": "exit", "name": self.procs.pop(pid), "pid": pid, "rc": code})

    def stop_all(self):
        for pid in list(self.procs):
            try:
                os.killpg(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        end = time.monotonic() + 2
        while self.procs and time.monotonic() < end:
            self.reap()
            time.sleep(0.02)


def serve(root, shared):
    rootfd = os.open(root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    console = open(os.path.join(root, "console.log"), "ab", buffering=0)
    syslog = open(os.path.join(root, "syslog.log"), "ab", buffering=0)
    master, slave, logsock = setup(root, shared)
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
                    if ex.errno not in (errno.EAGAIN, errno.EIO):
                        raise
            elif kind == "syslog":
                try:
                    while True:
                        syslog.write(logsock.recv(65536).rstrip(b"\n") + b"\n")
                except BlockingIOError:
                    pass
            elif kind == "pipe":
                name, pending = init.pipes[arg]
                try:
                    chunk = os.read(arg, 65536)
                except BlockingIOError:
                    continue
                if not chunk:
                    sel.unregister(arg)
                    os.close(arg)
                    del init.pipes[arg]
                    continue
                pending += chunk
                now = time.monotonic()
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    init.send({"ev": "out", "name": name, "line": line.decode(errors="replace"),
                               "t": now})
                init.pipes[arg][1] = pending
            elif kind == "sig":
                try:
                    os.read(rsig, 4096)
                except BlockingIOError:
                    pass
        init.reap()


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None)
