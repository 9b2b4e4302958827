"""UDP traffic at a steady rate, for the Wi-Fi rate the main-AP detector
measures on wifi* interfaces: blaster.py ADDRESS MBIT_PER_S. Runs until
SIGTERM; sends only to the lab address it is given."""

import contextlib
import socket
import sys
import time

DISCARD_PORT = 9
PAYLOAD = 1400


def main() -> None:
    addr, mbit = sys.argv[1], float(sys.argv[2])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    payload = b"\0" * PAYLOAD
    gap = 1.0 / (mbit * 1e6 / 8 / PAYLOAD)
    nxt = time.monotonic()
    while True:
        # while the backhaul is down nothing goes out; the rate holds on
        with contextlib.suppress(OSError):
            s.sendto(payload, (addr, DISCARD_PORT))
        nxt += gap
        delay = nxt - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        elif delay < -1:
            nxt = time.monotonic()


if __name__ == "__main__":
    main()
