"""Prints the DNS packets crossing one interface, with the monotonic time of
their arrival at this socket (the same clock in every namespace), for the
benchmarks: when a query left and when its answer came back.

    wirewatch.py IFNAME
    -> "wire T query|answer SRC DST ID RCODE" lines"""

import socket
import struct
import sys
import time


def main():
    # all protocols: only such sockets see the packets this host sends
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0003))
    s.bind((sys.argv[1], 0))
    while True:
        try:
            pkt, addr = s.recvfrom(65536)
        except OSError:
            time.sleep(0.05)
            continue
        t = time.monotonic()
        if addr[1] != 0x0800 or len(pkt) < 28 or pkt[9] != 17:
            continue
        ihl = (pkt[0] & 15) * 4
        sport, dport = struct.unpack("!HH", pkt[ihl:ihl + 4])
        dns = pkt[ihl + 8:]
        if len(dns) < 12 or 53 not in (sport, dport):
            continue
        kind = "answer" if sport == 53 else "query"
        print("wire %.6f %s %s %s %d %d" % (t, kind, socket.inet_ntoa(pkt[12:16]),
                                           socket.inet_ntoa(pkt[16:20]),
                                           struct.unpack("!H", dns[:2])[0], dns[3] & 15),
              flush=True)


if __name__ == "__main__":
    main()
