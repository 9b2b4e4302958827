"""A long chaos run as a figure: random faults on a big mesh for an hour,
every violation recorded (not stopped at), and what it cost.

    python3 bench/lab/chaos_soak.py [--minutes 60] [--satellites 8] [--seed S]
                                    [--build DIR] [--dir DIR] [--report DIR]
                                    [--json FILE]

Prints the violations (there must be none), the time each node showed ONLINE
while the model said otherwise (bounds included), each node's longest-lived
daemon's resident size, descriptors and CPU over the run, and the faults made
per minute. Run as root; the report directory holds the whole run."""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
LAB = os.path.join(HERE, "..", "..", "scripts", "lablib")


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--minutes", type=float, default=60.0)
    p.add_argument("--satellites", type=int, default=8)
    p.add_argument("--seed", type=int, default=2026)
    p.add_argument("--build", default="build")
    p.add_argument("--dir", default="/tmp/lv-lab-soak")
    p.add_argument("--report", default="lab-report/soak")
    p.add_argument("--json")
    a = p.parse_args()
    rc = subprocess.call([sys.executable, LAB, "chaos", "--minutes", str(a.minutes),
                          "--satellites", str(a.satellites), "--seed", str(a.seed),
                          "--keep-going", "--shrink-minutes", "0", "--dir", a.dir,
                          "--build", a.build, "--report", a.report])
    try:
        with open(os.path.join(a.report, "chaos.json")) as f:
            run = json.load(f)
    except OSError:
        print(f"soak: no report (the run exited {rc})")
        return 1
    minutes = (run["end"] - run["t0"]) / 60.0
    made = [x for x in run["faults"] if x["made"]]
    kinds = Counter(f"{v['node']} {v['kind']}" for v in run["violations"])
    out = {"seed": a.seed, "satellites": a.satellites, "minutes": round(minutes, 1),
           "faults": len(made), "faults_per_minute": round(len(made) / minutes, 2),
           "violations": len(run["violations"]), "violations_by_node_kind": dict(kinds),
           "lying_s": {k: round(v, 1) for k, v in run["lying_s"].items()},
           "growth": run["growth"]}
    print(f"\nsoak: seed {a.seed}, main AP + {a.satellites} satellites, {minutes:.1f} min, "
          f"{len(made)} faults ({out['faults_per_minute']} per minute)")
    print(f"violations: {len(run['violations'])}" +
          "".join(f"\n  {k}: {n}" for k, n in sorted(kinds.items())))
    print("lying (s): " + ", ".join(f"{k} {v}" for k, v in out["lying_s"].items()))
    print(f"{'node':<6} {'minutes':>7} {'RSS KiB':>15} {'fds':>9} {'CPU s/h':>8}  growth")
    for node, g in sorted(run["growth"].items()):
        print(f"{node:<6} {g['minutes']:>7} {g['rss_kib'][0]:>7}->{g['rss_kib'][1]:<7} "
              f"{g['fds'][0]:>4}->{g['fds'][1]:<4} {g['cpu_s_per_hour']!s:>8}  "
              f"{', '.join(g['steady_growth']) or 'none'}")
    if a.json:
        with open(a.json, "w") as f:
            json.dump(out, f, indent=1)
    return 0 if not run["violations"] and rc == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
