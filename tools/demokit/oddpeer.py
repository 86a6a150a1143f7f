#!/usr/bin/env python3
"""A peer on loopback that is no working update server, for the launcher's failure screens:
  quiet  accepts connections and never says a word
  full   listens with its queue of waiting connections full, so a new connection gets no answer
  http   answers whatever it is sent with an HTTP 400 and closes
Prints "oddpeer: 127.0.0.1:PORT MODE" once it listens.
"""
import argparse
import socket
import sys
import time


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("mode", choices=["quiet", "full", "http"])
    args = parser.parse_args()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(0 if args.mode == "full" else 8)
    held = []
    if args.mode == "full":
        filler = socket.create_connection(("127.0.0.1", args.port))
        held.append(filler)
    print("oddpeer: 127.0.0.1:%d %s" % (args.port, args.mode), flush=True)
    if args.mode == "full":
        while True:
            time.sleep(3600)
    while True:
        connection, _ = listener.accept()
        if args.mode == "quiet":
            held.append(connection)
            continue
        try:
            connection.recv(512)
            connection.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        except OSError:
            pass
        connection.close()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
