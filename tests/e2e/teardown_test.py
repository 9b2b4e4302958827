"""The lab leaves nothing behind when its controller is killed outright
(SIGKILL: no handler runs): every namespace's first process, and with it every
process and link of the namespace, goes.

    teardown_test.py LABLIB_DIR BUILD_DIR WORK_DIR"""

import ctypes
import ctypes.util
import json
import os
import select
import signal
import subprocess
import sys
import time

PR_SET_PDEATHSIG = 1


def _die_with_us():
    """preexec_fn: the controller is killed when this test is (a ctest
    time-out), so a failed run leaves no lab behind either."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def main():
    lab, build, work = sys.argv[1:4]
    if os.geteuid() != 0:
        print("needs root (network namespaces)")
        return 77
    labdir = os.path.join(work, "lab")
    ctl = subprocess.Popen([sys.executable, lab, "up", "--json", "--satellites", "2",
                            "--dir", labdir, "--build", build],
                           stdout=subprocess.PIPE, preexec_fn=_die_with_us)
    # up once every node answered "lv get"
    seen = set()
    end = time.monotonic() + 60
    buf = b""
    while len(seen) < 3:
        r, _, _ = select.select([ctl.stdout], [], [], max(0.0, end - time.monotonic()))
        if not r:
            print("FAIL: the lab did not come up; nodes seen: %s" % sorted(seen))
            ctl.kill()
            return 1
        chunk = os.read(ctl.stdout.fileno(), 65536)
        if not chunk:
            print("FAIL: the controller ended early (%s)" % ctl.wait())
            return 1
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            ev = json.loads(line)
            if ev["kind"] == "state":
                seen.add(ev["node"])
    pids = [int(line.split()[1]) for line in open(os.path.join(labdir, "pids"))]
    fds = [os.pidfd_open(p) for p in pids]
    # every process of the lab: the namespaces' members
    members = [int(d) for d in os.listdir("/proc") if d.isdigit() and _in_lab(int(d), labdir)]
    print(f"lab up: {len(pids)} namespaces, {len(members)} processes; killing the controller")
    ctl.send_signal(signal.SIGKILL)
    ctl.wait()
    # a pidfd becomes readable when its process has exited: wait for all, bounded
    end = time.monotonic() + 15
    pending = list(fds)
    while pending:
        r, _, _ = select.select(pending, [], [], max(0.0, end - time.monotonic()))
        if not r:
            print("FAIL: %d namespace(s) still alive 15 s after the kill" % len(pending))
            return 1
        pending = [f for f in pending if f not in r]
    left = [p for p in members if _alive(p)]
    # members die with their namespace's first process; allow the kernel a moment
    end = time.monotonic() + 5
    while left and time.monotonic() < end:
        fds2 = []
        for p in left:
            try:
                fds2.append(os.pidfd_open(p))
            except ProcessLookupError:
                pass
        if not fds2:
            break
        select.select(fds2, [], [], max(0.0, end - time.monotonic()))
        left = [p for p in left if _alive(p)]
    if left:
        print("FAIL: processes left: %s" % left)
        return 1
    print("ok: %d namespaces and %d processes gone" % (len(pids), len(members)))
    return 0


def _alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _in_lab(pid, labdir):
    """Whether pid lives in one of the lab's network namespaces."""
    global _lab_netns
    if _lab_netns is None:
        _lab_netns = set()
        for line in open(os.path.join(labdir, "pids")):
            try:
                _lab_netns.add(os.readlink("/proc/%s/ns/net" % line.split()[1]))
            except OSError:
                pass
    try:
        return os.readlink("/proc/%d/ns/net" % pid) in _lab_netns
    except OSError:
        return False


_lab_netns = None


if __name__ == "__main__":
    sys.exit(main())
