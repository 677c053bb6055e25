#!/usr/bin/env python3
"""A TCP peer for the io tests: listens on 127.0.0.1, prints its port, accepts one connection.

sink: reads until the end of stream, then prints "<byte count> <sha256 hex>".
idle: never reads (a small receive buffer), so the writer's queue fills.
halfclose: sends "hi", shuts its sending side, then reads until the end of stream and prints
what it read.
"""
import hashlib
import socket
import sys
import time

mode = sys.argv[1]
srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
if mode == "idle":
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
srv.bind(("127.0.0.1", 0))
srv.listen(1)
print(srv.getsockname()[1], flush=True)
conn, _ = srv.accept()
if mode == "sink":
    digest = hashlib.sha256()
    count = 0
    while True:
        data = conn.recv(1 << 20)
        if not data:
            break
        digest.update(data)
        count += len(data)
    print(count, digest.hexdigest(), flush=True)
elif mode == "halfclose":
    conn.sendall(b"hi")
    conn.shutdown(socket.SHUT_WR)
    got = b""
    while True:
        data = conn.recv(65536)
        if not data:
            break
        got += data
    print(got.decode(), flush=True)
else:
    time.sleep(60)
