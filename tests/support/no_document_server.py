#!/usr/bin/env python3
"""An HTTP server on 127.0.0.1 whose answers never become a document in a browser.

GET /empty answers 204 No Content; any other path answers a download (a small body with
Content-Disposition: attachment). Names its port on its first line of output, as
"port N", or as the bare number with --bare-port; logs each request on standard error.
"""
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/empty":
            self.send_response(204)
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Disposition", 'attachment; filename="report.bin"')
        self.send_header("Content-Length", "4")
        self.end_headers()
        self.wfile.write(b"data")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
port = server.server_address[1]
print(port if "--bare-port" in sys.argv else "port %d" % port, flush=True)
server.serve_forever()
