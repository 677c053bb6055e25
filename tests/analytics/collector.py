#!/usr/bin/env python3
"""A measurement collector for the tracker's end-to-end test: HTTPS on 127.0.0.1 and a free
port (written to PORT_FILE), one JSON line per request (path, query, headers, body) appended
to RECORD_FILE after the answer went out. Answers 204, except 500 to the first request that
carries "app_first_open" when FAIL_FIRST_OPEN_ONCE is given."""
import http.server
import json
import os
import ssl
import sys
import threading
import urllib.parse

cert, key, port_file, record_file = sys.argv[1:5]
fail_first_open = "FAIL_FIRST_OPEN_ONCE" in sys.argv[5:]
lock = threading.Lock()
state = {"failed": False}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8")
        status = 204
        with lock:
            if fail_first_open and not state["failed"] and "app_first_open" in body:
                state["failed"] = True
                status = 500
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()
        self.wfile.flush()
        url = urllib.parse.urlsplit(self.path)
        entry = {"path": url.path, "query": url.query, "headers": dict(self.headers.items()),
                 "body": json.loads(body), "status": status}
        with lock, open(record_file, "a") as out:
            out.write(json.dumps(entry) + "\n")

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
