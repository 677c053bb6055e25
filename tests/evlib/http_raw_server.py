#!/usr/bin/env python3
"""A scripted HTTP/1 server for the client tests: listens on 127.0.0.1, prints its port.

Usage: http_raw_server.py [--tls CERT KEY] REPLY...
Each request (head, then a body framed by Content-Length or chunked) gets the next REPLY;
the last one repeats. A REPLY is raw response text with "\\r\\n" escapes and "{port}" for the
server's own port, optionally followed by "|close" (close after sending). Special replies:
"drop" closes without answering, "hang" never answers, "idle-close" answers
"HTTP/1.1 204 No Content" and closes 300 ms later.
Prints "conn N" for each connection and "req N <json of the request bytes>" for each request.
"""
import json
import socket
import ssl
import sys
import threading
import time

args = sys.argv[1:]
tls = None
if args and args[0] == "--tls":
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args[1], args[2])
    args = args[3:]
replies = args or ["HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok"]
lock = threading.Lock()
state = {"next": 0, "conns": 0}

srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(64)
port = srv.getsockname()[1]
print(port, flush=True)


def out(line):
    with lock:
        print(line, flush=True)


def read_request(conn, buf):
    while b"\r\n\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            return None, buf
        buf += data
    head, _, rest = buf.partition(b"\r\n\r\n")
    lower = head.lower()
    body = b""
    if b"transfer-encoding: chunked" in lower:
        while b"0\r\n\r\n" not in rest:
            data = conn.recv(65536)
            if not data:
                return None, b""
            rest += data
        end = rest.index(b"0\r\n\r\n") + 5
        body, rest = rest[:end], rest[end:]
    else:
        length = 0
        for line in lower.split(b"\r\n"):
            if line.startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        while len(rest) < length:
            data = conn.recv(65536)
            if not data:
                return None, b""
            rest += data
        body, rest = rest[:length], rest[length:]
    return head + b"\r\n\r\n" + body, rest


def serve(conn, number):
    buf = b""
    try:
        if tls:
            conn = tls.wrap_socket(conn, server_side=True)
        while True:
            request, buf = read_request(conn, buf)
            if request is None:
                return
            out("req %d %s" % (number, json.dumps(request.decode("latin-1"))))
            with lock:
                reply = replies[min(state["next"], len(replies) - 1)]
                state["next"] += 1
            if reply == "drop":
                return
            if reply == "hang":
                time.sleep(60)
                return
            close = reply == "idle-close" or reply.endswith("|close")
            if reply == "idle-close":
                reply = "HTTP/1.1 204 No Content\\r\\n\\r\\n"
            text = reply[:-6] if reply.endswith("|close") else reply
            text = text.replace("\\r\\n", "\r\n").replace("{port}", str(port))
            conn.sendall(text.encode("latin-1"))
            if close:
                time.sleep(0.3)
                return
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


while True:
    c, _ = srv.accept()
    with lock:
        state["conns"] += 1
        n = state["conns"]
    out("conn %d" % n)
    threading.Thread(target=serve, args=(c, n), daemon=True).start()
