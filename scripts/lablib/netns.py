"""One lab namespace: its first process (nodeinit.py) and the requests to it."""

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

HERE = os.path.dirname(os.path.abspath(__file__))
PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)


def die_with_parent():
    """preexec_fn: the child is killed when the lab's controller goes."""
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class LabError(Exception):
    pass


class Namespace:
    """A network + mount + PID namespace whose first process serves requests.

    Events (process exits, relayed output lines) go to `events` as
    (namespace name, message) pairs."""

    _ids = itertools.count(1)

    def __init__(self, name, root, events, shared=None):
        self.name = name
        self.root = root
        self.events = events
        os.makedirs(root, exist_ok=True)
        for d in ("tmp", "run", "config"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        self.proc = subprocess.Popen(
            ["unshare", "--net", "--mount", "--pid", "--fork", "--kill-child",
             "--mount-proc", sys.executable, os.path.join(HERE, "nodeinit.py"), root] +
            ([shared] if shared else []),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=open(os.path.join(root, "nodeinit.err"), "ab"),
            preexec_fn=die_with_parent, close_fds=True)
        self.lock = threading.Lock()
        self.waiting = {}
        self.ready = queue.Queue()
        self.pid = None
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def wait_ready(self, timeout=30):
        """Until the first process inside has set the namespace up."""
        try:
            msg = self.ready.get(timeout=timeout)
        except queue.Empty:
            raise LabError("namespace %s did not come up (see %s/nodeinit.err)" % (self.name,
                                                                                  self.root))
        self.pid = msg["pid"]  # PID as seen inside; the host PID is the unshare child
        self.host_pid = self._child_pid()
        return self

    def _child_pid(self):
        # unshare forks once; its only child is our init, the entry for nsenter
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % d) as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == self.proc.pid:
                return int(d)
        raise LabError("namespace %s: init process not found" % self.name)

    def _read(self):
        for raw in self.proc.stdout:
            try:
                msg = json.loads(raw)
            except ValueError:
                continue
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
            self.events.put((self.name, msg))
        self.events.put((self.name, {"ev": "gone"}))
        with self.lock:
            for slot in self.waiting.values():
                slot.put({"error": "namespace %s is gone" % self.name})
            self.waiting.clear()

    def request(self, msg, timeout=30):
        rid = next(self._ids)
        slot = queue.Queue()
        with self.lock:
            self.waiting[rid] = slot
        msg = dict(msg, id=rid)
        try:
            self.proc.stdin.write((json.dumps(msg) + "\n").encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            raise LabError("namespace %s is gone" % self.name)
        try:
            reply = slot.get(timeout=timeout)
        except queue.Empty:
            raise LabError("%s: no answer to %s within %ss" % (self.name, msg["op"], timeout))
        if "error" in reply:
            raise LabError("%s: %s" % (self.name, reply["error"]))
        return reply

    def spawn(self, name, argv, env=None, relay=False, log=None, hold_stdin=False):
        if log is None:
            log = name + ".log"  # in the namespace's directory
        return self.request({"op": "spawn", "name": name, "argv": [str(a) for a in argv],
                             "env": env or {}, "relay": relay, "log": log,
                             "hold_stdin": hold_stdin})["pid"]

    def signal(self, name, sig=signal.SIGTERM):
        return self.request({"op": "signal", "name": name, "sig": int(sig)})["count"]

    def run(self, argv, check=True, timeout=30):
        """Runs a command inside to completion; returns (rc, output)."""
        reply = self.request({"op": "run", "argv": [str(a) for a in argv]}, timeout=timeout)
        if check and reply["rc"] != 0:
            raise LabError("%s: %s failed (%s): %s" % (self.name, " ".join(map(str, argv)),
                                                      reply["rc"], reply["output"].strip()))
        return reply["rc"], reply["output"]

    def sh(self, *lines):
        """Several `ip` commands, in order, as one batch."""
        name = "ip-%d.batch" % next(self._ids)
        batch = os.path.join(self.root, "run", name)  # /var/run inside
        with open(batch, "w") as f:
            for line in lines:
                assert line.startswith("ip "), line
                f.write(line[3:] + "\n")
        try:
            self.run(["ip", "-batch", "/var/run/" + name])
        finally:
            os.unlink(batch)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
