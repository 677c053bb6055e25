#!/usr/bin/env python3
"""A TLS peer that tells whether the other side ended its stream with a close-notify alert.

client <port> <ca file>: sends one HTTP/1.1 request that asks to close, reads to the end of
the stream, prints the first line received, then "close_notify" or "cut".
server <cert file> <key file>: prints its port, takes one connection, reads to the end of the
stream, prints what it read, then "close_notify" or "cut".
"""
import socket
import ssl
import sys


def read_to_end(conn):
    data = b""
    conn.settimeout(10)
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                return data, "close_notify"
            data += chunk
    except ssl.SSLEOFError:
        return data, "cut"


mode = sys.argv[1]
if mode == "client":
    ctx = ssl.create_default_context(cafile=sys.argv[3])
    raw = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
    conn = ctx.wrap_socket(raw, server_hostname="localhost", suppress_ragged_eofs=False)
    conn.sendall(b"GET /bye HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    data, end = read_to_end(conn)
    print(data.split(b"\r\n", 1)[0].decode())
    print(end)
else:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    print(srv.getsockname()[1], flush=True)
    raw, _ = srv.accept()
    conn = ctx.wrap_socket(raw, server_side=True, suppress_ragged_eofs=False)
    data, end = read_to_end(conn)
    print(data.decode())
    print(end)
