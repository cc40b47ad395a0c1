#!/usr/bin/env python3
"""Another local user holding connections to the loopback server.

Keeps COUNT connections to 127.0.0.1:PORT, each having sent the start of a request head
("POST /invoke HTTP/1.1", its Host line, and nothing more). A connection the server closes is
opened again at once, so the server always has as many as it will take. Every second a line of
counts goes to standard output as JSON: {"open", "opened", "closed", "answers": {status: n}} (what
the server said before closing). Ends when its standard input closes.

    held_heads.py --port PORT [--count 10000] [--uid 65534]

Run as root with --uid, it raises its descriptor limit and then becomes that user.
"""

import argparse
import errno
import json
import os
import resource
import selectors
import socket
import sys
import time


def become(uid, files):
    resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--uid", type=int)
    a = ap.parse_args()
    files = a.count + 256
    if a.uid is not None:
        become(a.uid, files)
    else:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < files:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(files, hard), hard))

    head = f"POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:{a.port}\r\n".encode()
    sel = selectors.DefaultSelector()
    sel.register(sys.stdin.fileno(), selectors.EVENT_READ, "stdin")
    counts = {"open": 0, "opened": 0, "closed": 0, "answers": {}}

    def open_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        rc = s.connect_ex(("127.0.0.1", a.port))
        if rc not in (0, errno.EINPROGRESS):
            s.close()
            return False
        sel.register(s, selectors.EVENT_WRITE, "connecting")
        counts["open"] += 1
        counts["opened"] += 1
        return True

    def drop(s, said=b""):
        sel.unregister(s)
        s.close()
        counts["open"] -= 1
        counts["closed"] += 1
        if said.startswith(b"HTTP/1.1 "):
            status = said[9:12].decode(errors="replace")
            counts["answers"][status] = counts["answers"].get(status, 0) + 1

    pending = a.count
    last_report = 0.0
    while True:
        # Open what is missing, a slice at a time so that reading keeps up.
        for _ in range(min(pending, 500)):
            if open_one():
                pending -= 1
            else:
                break
        for key, events in sel.select(timeout=0.05 if pending else 0.5):
            if key.data == "stdin":
                if not os.read(sys.stdin.fileno(), 4096):
                    print(json.dumps(counts), flush=True)
                    return 0
                continue
            s = key.fileobj
            if key.data == "connecting":
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    drop(s)
                    pending += 1
                    continue
                try:
                    s.send(head)
                except OSError:
                    drop(s)
                    pending += 1
                    continue
                sel.modify(s, selectors.EVENT_READ, "held")
                continue
            try:
                said = s.recv(4096)
            except OSError:
                said = b""
            drop(s, said)
            pending += 1
        now = time.monotonic()
        if now - last_report >= 1.0:
            last_report = now
            print(json.dumps(counts), flush=True)


if __name__ == "__main__":
    sys.exit(main())
