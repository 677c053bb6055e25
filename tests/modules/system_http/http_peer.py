#!/usr/bin/env python3
"""A loopback HTTP peer for the system HTTP tests.

    http_peer.py <log file> [--tls CERT KEY] [--digest-proxy | --basic-proxy]

Prints the port it listens on (127.0.0.1), then serves until killed. Every request line
is appended to the log file with the Proxy-Authorization it carried. --digest-proxy and
--basic-proxy answer every request with a 407 that offers only Digest, or only Basic,
authentication.
"""
import gzip
import http.server
import socketserver
import ssl
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit

LOG = sys.argv[1]
TLS = "--tls" in sys.argv
DIGEST_PROXY = "--digest-proxy" in sys.argv
BASIC_PROXY = "--basic-proxy" in sys.argv
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        with log_lock, open(LOG, "a") as f:
            f.write(f"{self.command} {self.path} auth={self.headers.get('Proxy-Authorization', '')}\n")
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        if DIGEST_PROXY:
            return self.reply(407, b"no", [("Proxy-Authenticate", 'Digest realm="r", nonce="n", qop="auth"')])
        if BASIC_PROXY:
            return self.reply(407, b"no", [("Proxy-Authenticate", 'Basic realm="r"')])
        url = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        n = int(query.get("n", "0"))
        route = url.path
        if route == "/ok":
            return self.reply(200, "héllo".encode(), [("X-One", "a")])
        if route == "/status":
            return self.reply(int(query["code"]), b"status body")
        if route == "/redirect":
            return self.reply(302, b"moved", [("Location", "/ok"), ("Set-Cookie", "k=v")])
        if route == "/gzip":
            return self.reply(200, gzip.compress(b"a" * n), [("Content-Encoding", "gzip")])
        if route == "/big":
            return self.reply(200, b"b" * n)
        if route == "/bighead":
            return self.reply(200, b"x", [("X-Big", "h" * n)])
        if route == "/slow":
            time.sleep(int(query["ms"]) / 1000)
            return self.reply(200, b"late")
        if route == "/dup":
            return self.reply(200, b"", [("X-Dup", "1"), ("X-Other", " \t in  side \t"), ("X-Dup", "2")])
        if route == "/short":
            # Declares a length, sends three bytes and closes.
            self.send_response(200)
            self.send_header("Content-Length", query["length"])
            self.end_headers()
            self.wfile.write(b"abc")
            self.wfile.flush()
            self.close_connection = True
            return
        if route == "/echo":
            lines = [f"{self.command} {len(body)}"] + [f"{k}: {v}" for k, v in self.headers.items()]
            return self.reply(200, "\n".join(lines).encode())
        return self.reply(404, b"none")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
if TLS:
    i = sys.argv.index("--tls")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[i + 1], sys.argv[i + 2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
