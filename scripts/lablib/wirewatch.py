"""Prints the DNS packets crossing one interface, with the monotonic time of
their arrival at this socket (the same clock in every namespace), for the
benchmarks: when a query left and when its answer came back.

    wirewatch.py IFNAME
    -> "wire T query|answer SRC DST ID RCODE" lines"""

import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
ETH_P_IP = 0x0800
IPPROTO_UDP = 17
DNS_PORT = 53


def main() -> None:
    # all protocols: only such sockets see the packets this host sends
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
    s.bind((sys.argv[1], 0))
    while True:
        try:
            pkt, addr = s.recvfrom(65536)
        except OSError:  # the link went down under us: wait for it
            time.sleep(0.05)
            continue
        t = time.monotonic()
        if addr[1] != ETH_P_IP or len(pkt) < 28 or pkt[9] != IPPROTO_UDP:
            continue
        ihl = (pkt[0] & 15) * 4
        sport, dport = struct.unpack("!HH", pkt[ihl:ihl + 4])
        dns = pkt[ihl + 8:]
        if len(dns) < 12 or DNS_PORT not in (sport, dport):
            continue
        kind = "answer" if sport == DNS_PORT else "query"
        src, dst = socket.inet_ntoa(pkt[12:16]), socket.inet_ntoa(pkt[16:20])
        txid = struct.unpack("!H", dns[:2])[0]
        print(f"wire {t:.6f} {kind} {src} {dst} {txid} {dns[3] & 15}", flush=True)


if __name__ == "__main__":
    main()
