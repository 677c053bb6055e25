#!/usr/bin/env python3
"""A measurement collector for the tracker's end-to-end tests: HTTPS on 127.0.0.1 and a free
port (written to PORT_FILE), one JSON line per request (path, query, headers, body, status)
appended to RECORD_FILE once the answer is over.

Answers 204, except 500 to the first request that carries "app_first_open" when
FAIL_FIRST_OPEN_ONCE is given. ANSWER=<kind> makes every answer a 200 whose body is
  huge     announced as 512 MiB, of which 64 MiB come, then nothing until the client hangs up,
  endless  chunked and sent until the client hangs up,
  garbage  1 MiB of random bytes with its length."""
import http.server
import json
import os
import ssl
import sys
import threading
import urllib.parse

cert, key, port_file, record_file = sys.argv[1:5]
flags = sys.argv[5:]
fail_first_open = "FAIL_FIRST_OPEN_ONCE" in flags
answer = next((f.split("=", 1)[1] for f in flags if f.startswith("ANSWER=")), None)
lock = threading.Lock()
state = {"failed": False}
PIECE = b"x" * 65536


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8")
        status = 204
        with lock:
            if fail_first_open and not state["failed"] and "app_first_open" in body:
                state["failed"] = True
                status = 500
        try:
            if answer:
                status = 200
                self.answer_with(answer)
            else:
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()
            self.wfile.flush()
        except OSError:
            self.close_connection = True
        url = urllib.parse.urlsplit(self.path)
        entry = {"path": url.path, "query": url.query, "headers": dict(self.headers.items()),
                 "body": json.loads(body), "status": status}
        with lock, open(record_file, "a") as out:
            out.write(json.dumps(entry) + "\n")

    def answer_with(self, kind):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if kind == "garbage":
            noise = os.urandom(1 << 20)
            self.send_header("Content-Length", str(len(noise)))
            self.end_headers()
            self.wfile.write(noise)
        elif kind == "huge":
            self.send_header("Content-Length", str(512 << 20))
            self.end_headers()
            for _ in range((64 << 20) // len(PIECE)):
                self.wfile.write(PIECE)
            self.wfile.flush()
            # The rest never comes: only the client's time-out ends the answer.
            while self.connection.recv(4096):
                pass
            self.close_connection = True
        elif kind == "endless":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"%x\r\n" % len(PIECE) + PIECE + b"\r\n"
            while True:
                self.wfile.write(chunk)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".part", "w") as out:
    out.write(str(server.server_address[1]))
os.rename(port_file + ".part", port_file)
server.serve_forever()
