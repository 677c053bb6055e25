#!/usr/bin/env python3
"""A TCP peer for the socket tests: listens on 127.0.0.1, prints its port, serves one connection.

sink: reads until the end of stream, then prints "<byte count> <sha256 hex>".
slowsink: as sink, in small reads with pauses, so the writer's buffers fill.
idle: never reads (a small receive buffer), so the writer's queue fills.
halfclose: sends "hi", shuts its sending side, then reads until the end of stream and prints
what it read.
reset: waits for one byte, then closes with a reset.
expectreset: reads until the connection ends, prints "ECONNRESET" when it was reset, else "EOF".
endthenread: ends its sending side at once, reads nothing until it is sent SIGUSR1, then
reads until the end of stream and prints "<byte count> <sha256 hex>".
"""
import hashlib
import signal
import socket
import struct
import sys
import time

mode = sys.argv[1]
# Blocked before the port is printed, so a signal sent as soon as the test has it waits for sigwait.
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])
srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
if mode in ("idle", "endthenread"):
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
srv.bind(("127.0.0.1", 0))
srv.listen(1)
print(srv.getsockname()[1], flush=True)
conn, _ = srv.accept()
if mode == "endthenread":
    conn.shutdown(socket.SHUT_WR)
    signal.sigwait([signal.SIGUSR1])
if mode in ("sink", "slowsink", "endthenread"):
    slow = mode == "slowsink"
    if slow:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    digest = hashlib.sha256()
    count = 0
    while True:
        data = conn.recv(65536 if slow else 1 << 20)
        if not data:
            break
        digest.update(data)
        count += len(data)
        if slow:
            time.sleep(0.0002)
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
elif mode == "reset":
    conn.recv(1)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()
    time.sleep(5)
elif mode == "expectreset":
    try:
        while conn.recv(65536):
            pass
        print("EOF", flush=True)
    except ConnectionResetError:
        print("ECONNRESET", flush=True)
else:
    time.sleep(60)
