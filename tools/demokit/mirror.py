#!/usr/bin/env python3
"""The demo's download mirror: static files on 127.0.0.1 with byte ranges (aria2 splits downloads)
and an optional rate limit shared by all connections under the throttled paths, so that a
player can watch the core resources arrive. Prints "mirror: serving DIR on 127.0.0.1:PORT".
"""
import argparse
import http.server
import os
import re
import sys
import threading
import time


class RateLimit:
    """One token bucket for the whole server, refilled at `rate` bytes per second."""

    def __init__(self, rate):
        self.rate = rate
        self.lock = threading.Lock()
        self.next_free = time.monotonic()

    def take(self, count):
        if self.rate <= 0:
            return
        with self.lock:
            now = time.monotonic()
            start = max(now, self.next_free)
            self.next_free = start + count / self.rate
        delay = start - now
        if delay > 0:
            time.sleep(delay)


class Handler(http.server.SimpleHTTPRequestHandler):
    limit = None
    throttled = ()
    log_file = None

    def log_message(self, fmt, *args):
        if self.log_file:
            self.log_file.write("%s %s\n" % (self.address_string(), fmt % args))
            self.log_file.flush()

    def send_head(self):
        self.range_left = None
        path = self.translate_path(self.path)
        wanted = self.headers.get("Range")
        if os.path.isdir(path) or not wanted:
            return super().send_head()
        match = re.fullmatch(r"bytes=(\d*)-(\d*)", wanted.strip())
        try:
            f = open(path, "rb")
        except OSError:
            self.send_error(404, "File not found")
            return None
        size = os.fstat(f.fileno()).st_size
        if not match or (not match.group(1) and not match.group(2)):
            f.close()
            self.send_error(416, "Bad range")
            return None
        if match.group(1):
            first = int(match.group(1))
            last = min(int(match.group(2)), size - 1) if match.group(2) else size - 1
        else:
            first, last = max(0, size - int(match.group(2))), size - 1
        if first > last or first >= size:
            f.close()
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % size)
            self.end_headers()
            return None
        f.seek(first)
        self.range_left = last - first + 1
        self.send_response(206)
        self.send_header("Content-Type", self.guess_type(path))
        self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        self.send_header("Content-Length", str(self.range_left))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        return f

    def end_headers(self):
        if not self.headers.get("Range"):
            self.send_header("Accept-Ranges", "bytes")
        super().end_headers()

    def copyfile(self, source, outputfile):
        left = self.range_left
        slow = self.limit and any(self.path.startswith(p) for p in self.throttled)
        while left is None or left > 0:
            chunk = source.read(16384 if left is None else min(16384, left))
            if not chunk:
                break
            if slow:
                self.limit.take(len(chunk))
            try:
                outputfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError):
                return  # aria2 drops connections it no longer needs
            if left is not None:
                left -= len(chunk)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--rate", type=int, default=0, help="bytes per second for --throttle paths; 0: no limit")
    parser.add_argument("--throttle", action="append", default=[], help="path prefix, e.g. /core/")
    parser.add_argument("--log")
    args = parser.parse_args()

    Handler.limit = RateLimit(args.rate) if args.rate > 0 else None
    Handler.throttled = tuple(args.throttle)
    Handler.log_file = open(args.log, "a") if args.log else None
    directory = os.path.abspath(args.dir)

    def handler(*a, **kw):
        return Handler(*a, directory=directory, **kw)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), handler)
    server.daemon_threads = True
    print("mirror: serving %s on 127.0.0.1:%d" % (directory, args.port), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
