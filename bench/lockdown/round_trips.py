#!/usr/bin/python3
"""Times round trips to the far host of tests/e2e/sandbox.sh --uplink, one at
a time: ICMP echo (an unprivileged ICMP socket) or a TCP connect that the far
host refuses (SYN out, RST back). Prints "MEDIAN_US P90_US" in microseconds.

    round_trips.py icmp|tcp COUNT
"""
import socket
import statistics
import struct
import sys
import time


def icmp(count):
    times = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP) as s:
        s.settimeout(2)
        s.connect(("198.51.100.7", 0))
        for seq in range(count):
            start = time.perf_counter_ns()
            s.send(struct.pack("!BBHHH", 8, 0, 0, 0, seq & 0xFFFF) + b"pelmar-bench")
            while True:
                reply = s.recv(512)
                if struct.unpack("!H", reply[6:8])[0] == seq & 0xFFFF:
                    break
            times.append(time.perf_counter_ns() - start)
    return times


def tcp(count):
    times = []
    for _ in range(count):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.settimeout(2)
            start = time.perf_counter_ns()
            try:
                s.connect(("198.51.100.7", 80))
            except ConnectionRefusedError:
                pass
            times.append(time.perf_counter_ns() - start)
    return times


def main():
    times = {"icmp": icmp, "tcp": tcp}[sys.argv[1]](int(sys.argv[2]))
    deciles = statistics.quantiles(times, n=10)
    print(f"{statistics.median(times) / 1000:.1f} {deciles[8] / 1000:.1f}")


main()
