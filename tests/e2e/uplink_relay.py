#!/usr/bin/python3
"""Carries every TCP connection to LISTEN_HOST:PORT over to TARGET_HOST:PORT,
both ways, until either side closes. Prints "listening" once it accepts.
sandbox.sh --uplink runs it as root for the portal's loopback origin.

    uplink_relay.py LISTEN_HOST:PORT TARGET_HOST:PORT
"""
import socket
import sys
import threading


def address(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    for s, how in ((sink, socket.SHUT_WR), (source, socket.SHUT_RD)):
        try:
            s.shutdown(how)
        except OSError:
            pass


def carry(client, target):
    try:
        far = socket.create_connection(target, timeout=10)
    except OSError:
        client.close()
        return
    far.settimeout(None)
    back = threading.Thread(target=pump, args=(far, client), daemon=True)
    back.start()
    pump(client, far)
    back.join()
    client.close()
    far.close()


def main():
    listen, target = address(sys.argv[1]), address(sys.argv[2])
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(listen)
    server.listen(64)
    print("listening", flush=True)
    while True:
        client, _ = server.accept()
        threading.Thread(target=carry, args=(client, target), daemon=True).start()


main()
