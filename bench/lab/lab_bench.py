"""The lab's headline figures, measured on a real mesh in namespaces.

    python3 bench/lab/lab_bench.py [--satellites N] [--cycles K] [--idle S]
                                   [--build DIR] [--json FILE]

1. DNS answering again -> ONLINE. Each cycle makes the Internet's DNS fail
   (SERVFAIL, then a check), waits for OFFLINE everywhere, then lets it answer
   again and times, from the moment it answers again:
     wait     until the daemon's next query leaves (the daemon's own timers: the
              forwarding-statistics trigger polls every 3 s in fast mode)
     network  query on br-wan -> answer on br-wan (the lab's wire)
     ours     answer on br-wan -> "lv.change" received on the main AP's bus
              (socket readable, parse, state change, file, LED, notification)
     mesh     main AP's "lv.change" -> the last satellite's "lv.change"
   p50/p99 over the cycles; the main AP's CPU per state change.
2. Idle: CPU of each node's daemon over S seconds, per hour; resident memory.
Run as root. The machine's other load shows in the figures: run it quiet."""

import argparse
import json
import os
import queue
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))

from lablib import commands  # noqa: E402
from lablib.mesh import Lab  # noqa: E402
from lablib.monitor import Monitor  # noqa: E402
from lablib.netns import helper  # noqa: E402


def pct(values, p):
    v = sorted(values)
    if not v:
        return float("nan")
    k = min(len(v) - 1, max(0, int(round(p / 100.0 * (len(v) - 1)))))
    return v[k]


def host_pid(ns, name):
    """Host PID of the process `name` in namespace ns (by its net namespace)."""
    want = os.readlink("/proc/%d/ns/net" % ns.host_pid)
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/ns/net" % d) != want:
                continue
            with open("/proc/%s/comm" % d) as f:
                if f.read().strip() == name:
                    return int(d)
        except OSError:
            continue
    return None


def cpu_s(pid):
    """CPU time the process ran, in seconds (the scheduler's ns count)."""
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0]) / 1e9


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def node_rss(ns):
    """KiB resident of the node's platform processes (bus daemon, daemon, LED
    driver, responder), leaving out the lab's own Python helpers."""
    want = os.readlink("/proc/%d/ns/net" % ns.host_pid)
    total = 0
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                if os.readlink("/proc/%s/ns/net" % d) != want:
                    continue
                with open("/proc/%s/comm" % d) as f:
                    if f.read().startswith("python"):
                        continue
                total += rss_kib(int(d))
            except OSError:
                pass
    return total


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--satellites", type=int, default=2)
    p.add_argument("--cycles", type=int, default=20)
    p.add_argument("--idle", type=float, default=60.0)
    p.add_argument("--build", default="build")
    p.add_argument("--dir", default="/tmp/lv-lab-bench")
    p.add_argument("--json")
    a = p.parse_args()

    events = queue.Queue()
    lab = Lab(a.dir, a.build, satellites=a.satellites, linkvane_opts=["-l", "w"])
    lab.setup(events)
    m = Monitor(lab, events, os.path.join(lab.dir, "events.jsonl"))
    lab.monitor = m
    m.start()
    wire = []
    m.listeners.append(lambda ev: wire.append(ev) if ev["kind"] == "log" and
                       ev["text"].startswith("wire ") else None)
    try:
        lab.start_nodes()
        fap, sats = lab.fap, lab.nodes[1:]
        fap.ns.spawn("wirewatch", [sys.executable, helper("wirewatch.py"), "br-wan"], relay=True)
        online = lambda n: (lambda mm: mm.rows[n.name].status is not None and  # noqa: E731
                            not mm.rows[n.name].status & 1)
        offline = lambda n: (lambda mm: mm.rows[n.name].status is not None and  # noqa: E731
                             mm.rows[n.name].status & 1)
        for n in lab.nodes:
            if m.wait(online(n), 60) is None:
                sys.exit("bench: %s never came online" % n.name)
        pid = host_pid(fap.ns, "linkvane")
        res = {k: [] for k in ("wait", "network", "ours", "fap_total", "mesh", "last_total")}
        cpu_changes, changes, window = 0.0, 0, 0.0
        for c in range(a.cycles):
            commands.apply(lab, m, ["dns", "servfail"])
            commands.apply(lab, m, ["check", "fap"])
            for n in lab.nodes:
                if m.wait(offline(n), 30) is None:
                    sys.exit("bench: %s did not go offline" % n.name)
            cpu0, w0 = cpu_s(pid), time.monotonic()
            mark = m.mark()
            commands.apply(lab, m, ["dns", "normal"])
            t_fault = m.last_fault[0]
            ev = m.wait_event(lambda e: e["node"] == "fap" and e["kind"] == "change" and
                              not e["status"] & 1, 30, mark)
            if ev is None:
                sys.exit("bench: the main AP did not come back")
            t_fap = ev["t"]
            t_last = t_fap
            for n in sats:
                e2 = m.wait_event(lambda e, n=n: e["node"] == n.name and e["kind"] == "change"
                                  and not e["status"] & 1, 30, mark)
                if e2 is None:
                    sys.exit("bench: %s did not follow" % n.name)
                t_last = max(t_last, e2["t"])
            cpu_changes += cpu_s(pid) - cpu0
            window += time.monotonic() - w0
            changes += 1  # the window holds this one change to ONLINE
            lines = [w["text"].split() for w in list(wire)]
            # the first good answer since the DNS came back, and the query it answers
            ans = [x for x in lines if x[2] == "answer" and x[6] == "0" and float(x[1]) >= t_fault]
            if ans:
                t_ans = float(ans[0][1])
                qs = [float(x[1]) for x in lines if x[2] == "query" and x[5] == ans[0][5] and
                      float(x[1]) <= t_ans]
                if qs:
                    res["wait"].append(qs[-1] - t_fault)
                    res["network"].append(t_ans - qs[-1])
                res["ours"].append(t_fap - t_ans)
            res["fap_total"].append(t_fap - t_fault)
            res["mesh"].append(t_last - t_fap)
            res["last_total"].append(t_last - t_fault)
            print(f"cycle {c + 1:2d}: fap {t_fap - t_fault:.3f} s, "
                  f"last satellite {t_last - t_fault:.3f} s", flush=True)
        # idle: nothing changes for a while
        pids = {n.name: host_pid(n.ns, "linkvane") for n in lab.nodes}
        c0 = {k: cpu_s(v) for k, v in pids.items()}
        t0 = time.monotonic()
        time.sleep(a.idle)  # the measurement window itself, not a wait for an event
        dt = time.monotonic() - t0
        idle = {k: (cpu_s(v) - c0[k]) / dt * 3600 for k, v in pids.items()}
        rss = {n.name: rss_kib(pids[n.name]) for n in lab.nodes}
        node_total = {n.name: node_rss(n.ns) for n in lab.nodes}
    finally:
        lab.down()
        m.stop()

    ms = lambda v: v * 1000  # noqa: E731
    out = {"satellites": a.satellites, "cycles": a.cycles}
    print(f"\nDNS answering again -> ONLINE, {a.cycles} cycles, {a.satellites} satellites (ms):")
    print("%-34s %9s %9s %9s" % ("part", "p50", "p99", "max"))
    for k, label in (("wait", "wait for the next query (own timers)"),
                     ("network", "query -> answer on the wire"),
                     ("ours", "answer on br-wan -> lv.change (ours)"),
                     ("fap_total", "main AP total"),
                     ("mesh", "main AP -> last satellite lv.change"),
                     ("last_total", "last satellite total")):
        v = res[k]
        out[k] = {"p50_ms": ms(pct(v, 50)), "p99_ms": ms(pct(v, 99)), "max_ms": ms(max(v or [0]))}
        print("%-34s %9.1f %9.1f %9.1f" % (label, ms(pct(v, 50)), ms(pct(v, 99)),
                                           ms(max(v or [0]))))
    # what the daemon burns anyway in that time (measured idle) is not the change's
    idle_in_window = idle["fap"] / 3600 * window
    out["fap_cpu_ms_per_change"] = ms(max(0.0, cpu_changes - idle_in_window) / max(changes, 1))
    print("main AP daemon CPU per state change (idle rate taken off): %.3f ms" %
          out["fap_cpu_ms_per_change"])
    out["idle_cpu_s_per_hour"] = idle
    out["rss_kib_linkvane"] = rss
    out["rss_kib_node"] = node_total
    print("idle CPU per hour (s): fap %.2f, satellites max %.2f" % (
        idle["fap"], max([v for k, v in idle.items() if k != "fap"] or [0])))
    sat_rss = max([v for k, v in rss.items() if k != "fap"] or [0])
    print(f"resident memory: linkvane {rss['fap']} KiB (fap), {sat_rss} KiB (satellite max); "
          f"whole node (its platform processes) {node_total['fap']} KiB (fap)")
    if a.json:
        with open(a.json, "w") as f:
            json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
