"""Stands in for systemd's notification socket: receives the datagrams a
service sends with sd_notify and appends each, as one JSON line, to a file.

    notify_listener.py SOCKET OUT WATCH

Each line: {"msg": the datagram's text, "t": monotonic seconds,
"watch_bytes": size of the file WATCH at that moment (-1 when missing)}, so
a test can tell what the service had logged when a message came.
"""
import json
import os
import socket
import sys
import time

sock_path, out_path, watch_path = sys.argv[1:4]
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(sock_path)
with open(out_path, "a", encoding="utf-8") as out:
    while True:
        data = sock.recv(65536)
        try:
            watched = os.path.getsize(watch_path)
        except OSError:
            watched = -1
        record = {"msg": data.decode("utf-8", "replace"), "t": time.monotonic(),
                  "watch_bytes": watched}
        out.write(json.dumps(record) + "\n")
        out.flush()
