"""The lab's stand-in for the platform's network manager on one node: it
follows the kernel's link changes of the bridges (br-lan, br-wan) and sends
the bus event "network.device.link" with "action" up or down and "device",
as the platform does when a bridge gains or loses its carrier.

    python3 netifd.py UBUS_CLIENT
Prints one line per event sent (the lab's controller reads them)."""

import json
import re
import subprocess
import sys

LINE = re.compile(r"^\d+:\s+([^:@\s]+)[^<]*<([^>]*)>")


def main() -> None:
    ubus = sys.argv[1]
    state: dict[str, bool] = {}
    mon = subprocess.Popen(["ip", "-o", "monitor", "link"], stdout=subprocess.PIPE, text=True)
    assert mon.stdout is not None
    # the state before the first change: no event for it, as at boot
    for line in subprocess.run(["ip", "-o", "link", "show"], capture_output=True,
                               text=True).stdout.splitlines():
        m = LINE.match(line)
        if m and m.group(1).startswith("br-"):
            state[m.group(1)] = "LOWER_UP" in m.group(2).split(",")
    print(f"netifd: following {', '.join(sorted(state))}", flush=True)
    for line in mon.stdout:
        if line.startswith("Deleted"):
            continue
        m = LINE.match(line)
        if not m or not m.group(1).startswith("br-"):
            continue
        dev, flags = m.group(1), m.group(2).split(",")
        up = "LOWER_UP" in flags and "UP" in flags
        if state.get(dev) == up:
            continue
        state[dev] = up
        msg = {"action": "up" if up else "down", "device": dev}
        r = subprocess.run([ubus, "send", "network.device.link", json.dumps(msg)],
                           capture_output=True, text=True)
        failed = "" if r.returncode == 0 else f" (not sent: {r.stderr.strip()})"
        print(f"netifd: network.device.link {dev} {msg['action']}{failed}", flush=True)


if __name__ == "__main__":
    main()
