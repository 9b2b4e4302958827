"""UDP traffic at a steady rate, for the Wi-Fi rate the main-AP detector
measures on wifi* interfaces: blaster.py ADDRESS MBIT_PER_S. Runs until
SIGTERM; sends only to the lab address it is given."""

import socket
import sys
import time


def main():
    addr, mbit = sys.argv[1], float(sys.argv[2])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    payload = b"\0" * 1400
    per_s = mbit * 1e6 / 8 / len(payload)
    gap = 1.0 / per_s
    nxt = time.monotonic()
    while True:
        try:
            s.sendto(payload, (addr, 9))
        except OSError:
            pass
        nxt += gap
        delay = nxt - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        elif delay < -1:
            nxt = time.monotonic()


if __name__ == "__main__":
    main()
