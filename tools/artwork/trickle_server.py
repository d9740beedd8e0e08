#!/usr/bin/env python3
"""Serves every GET with a large announced length, sends a part of it and then
holds the connection, so that the updater stays on its updating page for a
screenshot. Usage: trickle_server.py PORTFILE FRACTION"""
import socket
import sys
import threading

TOTAL = 4_000_000


def serve(conn, fraction):
    try:
        conn.recv(65536)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n"
                     b"Content-Length: %d\r\n\r\n" % TOTAL)
        conn.sendall(b"\0" * int(TOTAL * fraction))
        threading.Event().wait(600)
    finally:
        conn.close()


def main():
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    with open(sys.argv[1], "w") as f:
        f.write(str(srv.getsockname()[1]))
    fraction = float(sys.argv[2])
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, fraction), daemon=True).start()


if __name__ == "__main__":
    main()
