#!/usr/bin/env python3
"""A loopback HTTP/1.1 peer for the HttpMgr client tests.

    http_mgr_peer.py <log file>

Prints its port (127.0.0.1), then serves until killed. Appends "conn <client port>" for
every accepted connection and "req <client port> <path> <header names>" for every request.

  /ok?delay=MS&ka=TEXT  "hello" after MS ms, with "Keep-Alive: TEXT" when given
  /echo                 reads the body (length or chunked), answers "got N"
  /continue             "100 Continue", then reads the body and answers 200
  /trailers             a chunked body with the trailers X-Same (as in the head) and X-Trailer
  /head?pad=N           an empty 200 whose head carries "X-Pad" of N bytes
  /cut                  announces 100 bytes, sends 10 and closes
  /hangup               closes without answering
"""
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

LOG = sys.argv[1]
lock = threading.Lock()


def log(line):
    with lock:
        with open(LOG, "a") as f:
            f.write(line + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        log("conn %d" % self.client_address[1])

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            total = 0
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return total
                total += len(self.rfile.read(size))
                self.rfile.readline()
        return len(self.rfile.read(int(self.headers.get("Content-Length", "0"))))

    def raw(self, data, close=False):
        self.wfile.write(data)
        self.wfile.flush()
        if close:
            self.close_connection = True

    def send_text(self, text, extra=()):
        body = text.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_any(self):
        url = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        log("req %d %s %s" % (self.client_address[1], url.path, ",".join(k.lower() for k in self.headers.keys())))
        if url.path == "/ok":
            self.read_body()
            time.sleep(int(query.get("delay", "0")) / 1000.0)
            extra = [("Keep-Alive", query["ka"])] if "ka" in query else []
            self.send_text("hello", extra)
        elif url.path == "/echo":
            n = self.read_body()
            log("body %d" % n)
            self.send_text("got %d" % n)
        elif url.path == "/continue":
            self.raw(b"HTTP/1.1 100 Continue\r\n\r\n")
            self.read_body()
            self.send_text("done")
        elif url.path == "/trailers":
            self.raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Same: 1\r\nTrailer: X-Trailer\r\n\r\n"
                     b"5\r\nhello\r\n0\r\nX-Same: 1\r\nX-Trailer: yes\r\n\r\n")
        elif url.path == "/head":
            pad = b"p" * int(query.get("pad", "0"))
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Pad: " + pad + b"\r\n\r\n")
        elif url.path == "/cut":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", close=True)
        elif url.path == "/big":
            n = int(query.get("n", "0"))
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n)
            block = b"b" * 65536
            while n > 0:
                self.wfile.write(block[:n])
                n -= min(n, len(block))
        elif url.path == "/early":
            # Answers before the body, then takes all of it.
            self.raw(b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbig",
                     close=True)
            log("body %d" % self.read_body())
        elif url.path == "/hangup":
            self.close_connection = True
        else:
            self.send_error(404)

    do_GET = do_POST = do_PUT = do_any


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Tests open dozens of connections at once; the default backlog of 5 overflows when the
    # machine is busy and this process is slow to accept.
    request_queue_size = 128


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
