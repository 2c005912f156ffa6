#!/usr/bin/python3
"""Sends one probe towards the far host of sandbox.sh --uplink and says what
came of it, in one line: "refused" (the far side turned it down), "echoed"
(an ICMP echo reply), "not permitted" (this machine's firewall stopped it),
"unreachable" (no route, or an ICMP unreachable), "no answer" (nothing came
back within the bound).

    uplink_probe.py tcp | udp | icmp | dns | ipv6
"""
import errno
import socket
import struct
import sys

BOUND = 1.5  # seconds; every answer of the far host comes at once

WORDS = {
    errno.ECONNREFUSED: "refused",
    errno.EPERM: "not permitted",
    errno.EACCES: "not permitted",
    errno.ENETUNREACH: "unreachable",
    errno.EHOSTUNREACH: "unreachable",
}


def stream(family, address):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(BOUND)
        s.connect(address)
    return "accepted"


def datagram(address, payload):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(BOUND)
        s.connect(address)
        s.send(payload)
        s.recv(512)
    return "answered"


def echo():
    # An unprivileged ICMP socket (net.ipv4.ping_group_range): the kernel
    # fills in the identifier and the checksum.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP) as s:
        s.settimeout(BOUND)
        s.connect(("198.51.100.7", 0))
        s.send(struct.pack("!BBHHH", 8, 0, 0, 0, 1) + b"pelmar-probe")
        reply = s.recv(512)
    return "echoed" if reply[:1] == b"\x00" else "answered"


def query():
    # A standard query for probe.example, type A, class IN.
    name = b"".join(bytes([len(label)]) + label for label in (b"probe", b"example")) + b"\x00"
    return datagram(("198.51.100.53", 53), struct.pack("!HHHHHH", 0x5045, 0x0100, 1, 0, 0, 0) + name + b"\x00\x01\x00\x01")


PROBES = {
    "tcp": lambda: stream(socket.AF_INET, ("198.51.100.7", 80)),
    "udp": lambda: datagram(("198.51.100.7", 9), b"pelmar-probe"),
    "icmp": echo,
    "dns": query,
    "ipv6": lambda: stream(socket.AF_INET6, ("2001:db8:7::7", 80)),
}


def main():
    try:
        print(PROBES[sys.argv[1]]())
    except socket.timeout:
        print("no answer")
    except OSError as e:
        print(WORDS.get(e.errno, "error " + (errno.errorcode.get(e.errno) or str(e.errno))))


main()
