"""DNS misbehaviour on the lab's Internet side, where dnsmasq cannot do it.

    labdns.py servfail ADDR          answers every query with SERVFAIL
    labdns.py spoof SERVER FROM IF   watches queries to SERVER on IF and answers
                                     each with a flood of forged replies (public
                                     addresses, the right and wrong IDs) sent from
                                     FROM: another host on the link
Stops on SIGTERM. Every packet goes only to the lab's own addresses."""

import contextlib
import errno
import socket
import struct
import sys
import time
from typing import Optional

FLOOD = 32  # forged replies per query


def question_end(msg: bytes) -> int:
    i = 12
    while i < len(msg) and msg[i]:
        i += 1 + msg[i]
    return i + 5  # zero label, QTYPE, QCLASS


def answer(query: bytes, rcode: int, addr: Optional[str] = None,
           txid: Optional[int] = None) -> Optional[bytes]:
    end = question_end(query)
    if end > len(query):
        return None
    tid = query[:2] if txid is None else struct.pack("!H", txid)
    flags = 0x8180 | rcode
    ancount = 1 if addr else 0
    head = tid + struct.pack("!HHHHH", flags, 1, ancount, 0, 0)
    body = query[12:end]
    if addr:
        body += struct.pack("!HHHIH", 0xC00C, 1, 1, 300, 4) + socket.inet_aton(addr)
    return head + body


def servfail(addr: str) -> None:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, 53))
    while True:
        q, peer = s.recvfrom(4096)
        if len(q) >= 12:
            r = answer(q, 2)
            if r:
                s.sendto(r, peer)
                print(f"servfail to {peer[0]}:{peer[1]}", flush=True)


def spoof(server: str, source: str, ifname: str) -> None:
    sniff = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
    sniff.bind((ifname, 0))
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    out.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    out.bind((source, 53))
    dst = socket.inet_aton(server)
    n = 0
    while True:
        try:
            pkt = sniff.recv(65536)
        except OSError as ex:  # the link went down under us: wait for it
            if ex.errno not in (errno.ENETDOWN, errno.ENXIO):
                raise
            time.sleep(0.1)
            continue
        if len(pkt) < 28 or pkt[9] != 17 or pkt[16:20] != dst:
            continue
        ihl = (pkt[0] & 15) * 4
        sport, dport = struct.unpack("!HH", pkt[ihl:ihl + 4])
        if dport != 53:
            continue
        q = pkt[ihl + 8:]
        client = (socket.inet_ntoa(pkt[12:16]), sport)
        txid = struct.unpack("!H", q[:2])[0]
        for k in range(FLOOD):
            forged = f"198.51.100.{100 + k % 50}"
            r = answer(q, 0, forged, None if k == 0 else (txid + k) & 0xFFFF)
            if r:
                with contextlib.suppress(OSError):  # the WAN went down meanwhile
                    out.sendto(r, client)
        n += 1
        print(f"spoofed {FLOOD} replies from {source} to {client[0]}:{client[1]} (query {n})",
              flush=True)


def main() -> None:
    if sys.argv[1] == "servfail":
        servfail(sys.argv[2])
    else:
        spoof(sys.argv[2], sys.argv[3], sys.argv[4])


if __name__ == "__main__":
    main()
