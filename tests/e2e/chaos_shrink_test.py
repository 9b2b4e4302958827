"""The chaos tool end to end on a planted lie: a lab whose satellite is made to
show ONLINE from the moment its backhaul is cut (the lab's test-only switch
LV_LAB_PLANT), amid faults that change nothing the checker can fault. The run
must find the lie, shrink the four faults to the one planted and save it as a
scenario file that replays.

    chaos_shrink_test.py LAB BUILD_DIR WORK_DIR"""

import json
import os
import subprocess
import sys

PLANTED = ["backhaul", "sat1", "down"]
FAULTS = [[1.0, "restart", "sat2"], [4.0, *PLANTED], [6.0, "check", "fap"],
          [9.0, "bus-restart", "sat2"]]


def main() -> int:
    lab, build, work = sys.argv[1:4]
    if os.geteuid() != 0:
        print("needs root (network namespaces)")
        return 77
    os.makedirs(work, exist_ok=True)
    start = os.path.join(work, "start.json")
    with open(start, "w") as f:
        json.dump({"doc": "a planted lie amid harmless faults", "satellites": 2, "no_tipc": [],
                   "seed": None, "faults": FAULTS}, f)
    saved = os.path.join(work, "saved")
    env = dict(os.environ, LV_LAB_PLANT=" ".join(PLANTED) + ">sat1")
    r = subprocess.run([sys.executable, lab, "chaos", "--replay", start, "--dir",
                        os.path.join(work, "lab"), "--build", build, "--report",
                        os.path.join(work, "report"), "--shrink-minutes", "10", "--jobs", "2",
                        "--save-dir", saved], env=env, capture_output=True, text=True)
    print(r.stdout[-4000:], r.stderr[-2000:])
    if r.returncode != 1:
        print(f"FAIL: the run exited {r.returncode}, not 1 (a violation found)")
        return 1
    files = os.listdir(saved) if os.path.isdir(saved) else []
    if files != ["chaos-replay-sat1-state.json"]:
        print(f"FAIL: saved {files}")
        return 1
    with open(os.path.join(saved, files[0])) as f:
        shrunk = json.load(f)
    got = [x[1:] for x in shrunk["faults"]]
    if got != [PLANTED]:
        print(f"FAIL: shrunk to {got}, not the planted fault alone")
        return 1
    # the saved scenario replays: the lie shows again (and without the plant it would not)
    r = subprocess.run([sys.executable, lab, "chaos", "--replay", os.path.join(saved, files[0]),
                        "--dir", os.path.join(work, "lab"), "--build", build, "--report",
                        os.path.join(work, "replay"), "--shrink-minutes", "0"], env=env,
                       capture_output=True, text=True)
    print(r.stdout[-2000:])
    if r.returncode != 1:
        print(f"FAIL: the saved scenario's replay exited {r.returncode}, not 1")
        return 1
    print("ok: shrunk to the planted fault and replayed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
