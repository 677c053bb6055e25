# A loopback HTTP/1.1 peer for script clients. argv: [certfile keyfile]; prints its port.
#   /data?n=N     N bytes in one Content-Length body (keep-alive)
#   /trailers     a chunked body with two trailers
#   /info         103 Early Hints, 100 Continue, then the response
#   /stream?n=N   N bytes written as fast as the client takes them, then the connection ends
#   /status?code=N  a head with status N and "Content-Length: 5" but no body (keep-alive)
#   /spaces       header values with spaces and tabs around them
#   /cut          "part" of a 100-byte body, then the connection ends
#   /hold         "part" of a 100-byte body, then nothing until the client hangs up
#   /closing      a body without a length, ended by closing the connection
#   /early        the answer before the request's body is read, then the body is read
#   CONNECT t     "200 Connection Established" with the target as received in X-Target
import socket, ssl, sys, threading
from urllib.parse import urlsplit, parse_qs
from request_heads import request_heads

def handle(conn):
    f = conn.makefile("rb")
    try:
        for method, target, length in request_heads(f):
            if method == "CONNECT":
                conn.sendall(b"HTTP/1.1 200 Connection Established\r\nX-Target: %s\r\n\r\n" % target.encode())
                return
            if target == "/early":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                if length:
                    f.read(length)
                continue
            if length:
                f.read(length)
            url = urlsplit(target)
            q = {k: v[0] for k, v in parse_qs(url.query).items()}
            if url.path == "/data":
                n = int(q.get("n", "5"))
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nX-Dup: 1\r\nX-Dup: 2\r\n\r\n" % n + b"d" * n)
            elif url.path == "/trailers":
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n"
                             b"5\r\nhello\r\n0\r\nX-T: one\r\nX-U: two\r\n\r\n")
            elif url.path == "/info":
                conn.sendall(b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
                             b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            elif url.path == "/stream":
                n = int(q.get("n", "0"))
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % n)
                block = b"s" * 65536
                while n > 0:
                    conn.sendall(block[:n])
                    n -= min(n, len(block))
                return
            elif url.path == "/status":
                conn.sendall(b"HTTP/1.1 %s Status\r\nContent-Length: 5\r\n\r\n" % q.get("code", "204").encode())
            elif url.path == "/spaces":
                conn.sendall(b"HTTP/1.1 200 OK\r\nX-A: v \t\r\nX-B:\t w\r\nX-C: a  b \r\nContent-Length: 0\r\n\r\n")
            elif url.path in ("/cut", "/hold"):
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart")
                if url.path == "/hold":
                    while conn.recv(65536):
                        pass
                return
            elif url.path == "/closing":
                conn.sendall(b"HTTP/1.1 200 OK\r\n\r\nuntil the end")
                return
            else:
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
    except (OSError, ValueError):
        pass
    finally:
        conn.close()

s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(16)
context = None
if len(sys.argv) > 2:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    if context:
        try:
            c = context.wrap_socket(c, server_side=True)
        except (OSError, ssl.SSLError):
            c.close()
            continue
    threading.Thread(target=handle, args=(c,), daemon=True).start()
