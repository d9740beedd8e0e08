#!/usr/bin/env python3
"""Serves every GET with a large announced length, sends a part of it and then
holds the connection, so that the updater stays on its updating page for a
screenshot. Usage: trickle_server.py PORTFILE FRACTION"""
import argparse
import socket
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


def fraction_of_one(text):
    value = float(text)
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError("not between 0 and 1: %s" % text)
    return value


def main():
    # argparse: --help exits 0, a wrong or missing argument prints the usage and exits 2.
    parser = argparse.ArgumentParser(description=__doc__.split("Usage:")[0].strip())
    parser.add_argument("portfile", help="file that receives the port number")
    parser.add_argument("fraction", type=fraction_of_one, help="part of the body sent, 0 to 1")
    args = parser.parse_args()
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    try:
        with open(args.portfile, "w") as f:
            f.write(str(srv.getsockname()[1]))
    except OSError as e:
        parser.exit(1, "trickle_server.py: cannot write %s: %s\n" % (args.portfile, e.strerror))
    fraction = args.fraction
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, fraction), daemon=True).start()


if __name__ == "__main__":
    main()
