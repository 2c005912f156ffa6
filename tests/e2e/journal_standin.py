#!/usr/bin/env python3
"""A stand-in for the journal at its native socket, for a test's own /run.

    journal_standin.py OUT

Binds /run/systemd/journal/socket, prints "listening", and writes one line
per entry to OUT: "journal (WHO, uid UID): PRIORITY MESSAGE", where UID is the
sender's from the kernel's credentials and WHO is "pelmar" when the entry's
SYSLOG_IDENTIFIER is pelmar and its SYSLOG_PID the sender's PID ("other" if
not). An entry whose MESSAGE is "end" is written too: a test sends it last and
waits for it, since a datagram socket keeps the order.
"""
import os
import socket
import struct
import sys

os.makedirs("/run/systemd/journal", exist_ok=True)
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
s.bind("/run/systemd/journal/socket")
os.chmod("/run/systemd/journal/socket", 0o666)
out = open(sys.argv[1], "a")
print("listening", flush=True)
while True:
    data, anc, _, _ = s.recvmsg(65536, socket.CMSG_SPACE(12))
    pid, uid, _ = struct.unpack("3i", anc[0][2][:12])
    fields = dict(line.split("=", 1) for line in data.decode(errors="replace").splitlines() if "=" in line)
    who = "pelmar" if fields.get("SYSLOG_IDENTIFIER") == "pelmar" and fields.get("SYSLOG_PID") == str(pid) else "other"
    out.write("journal (%s, uid %d): %s %s\n" % (who, uid, fields.get("PRIORITY"), fields.get("MESSAGE")))
    out.flush()
