#!/usr/bin/env python3
"""Stand-ins for worker metrics ports, all in one process on one thread.

  metrics_peers.py --host H [--page FILE] [--serve N] [--silent N]
                   [--garbage N] --out FILE

Listens on kernel-chosen ports of host H: --serve ports answer GET /metrics
with the page of FILE (HTTP/1.1 200, text format 0.0.4) and close;
--silent ports listen and never accept, so a connect completes and the
request is never answered; --garbage ports accept, read the request, send a
line that is not HTTP and close. Once every port listens, writes
"<kind> <host>:<port>" lines to FILE (written under a temporary name and
renamed, so a reader never sees half of it), then serves until killed.
"""
import argparse
import os
import selectors
import socket

parser = argparse.ArgumentParser()
parser.add_argument("--host", required=True)
parser.add_argument("--page")
parser.add_argument("--serve", type=int, default=0)
parser.add_argument("--silent", type=int, default=0)
parser.add_argument("--garbage", type=int, default=0)
parser.add_argument("--out", required=True)
args = parser.parse_args()

page = open(args.page, "rb").read() if args.page else b""
reply = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
         b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(page)) + page
garbage = b"SSH-2.0-OpenSSH_9.2 \x1b[2J\x1b]0;owned\x07\r\n"

sel = selectors.DefaultSelector()
lines = []
silent = []  # kept open, never accepted
for kind, count in (("serve", args.serve), ("silent", args.silent), ("garbage", args.garbage)):
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((args.host, 0))
        s.listen(64)
        lines.append("%s %s:%d\n" % (kind, args.host, s.getsockname()[1]))
        if kind == "silent":
            silent.append(s)
        else:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ, ("listen", kind))

tmp = args.out + ".tmp"
with open(tmp, "w") as f:
    f.writelines(lines)
os.rename(tmp, args.out)

buffers = {}
while True:
    for key, _ in sel.select():
        role, kind = key.data
        if role == "listen":
            try:
                conn, _ = key.fileobj.accept()
            except BlockingIOError:
                continue
            conn.setblocking(False)
            buffers[conn] = b""
            sel.register(conn, selectors.EVENT_READ, ("conn", kind))
            continue
        conn = key.fileobj
        try:
            data = conn.recv(65536)
        except (BlockingIOError, ConnectionError):
            data = b""
        buffers[conn] += data
        if data and b"\r\n\r\n" not in buffers[conn]:
            continue
        sel.unregister(conn)
        del buffers[conn]
        conn.setblocking(True)
        try:
            conn.sendall(reply if kind == "serve" else garbage)
        except OSError:
            pass
        conn.close()
