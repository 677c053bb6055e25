# A loopback peer that answers each request with canned raw bytes. The request's path
# "/NAME" picks the answer; what follows it says how the connection goes on:
#   keep   the connection stays open for the next request
#   close  the connection ends in good order
#   rst    the connection is reset (SO_LINGER 0) once a line "rst" comes on the input (the
#          client has read the answer by then)
# Prints its port; ends when its input closes.
import os, socket, struct, sys, threading
from request_heads import request_heads

ANSWERS = {
    "next": (b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext", "keep"),
    "chunked-chunked": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "keep"),
    "gzip-chunked": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "keep"),
    "chunked-then-gzip": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n"
                          b"2\r\nok\r\n0\r\n\r\n", "close"),
    "close-delimited": (b"HTTP/1.1 200 OK\r\n\r\nhello world", "close"),
    "close-delimited-rst": (b"HTTP/1.1 200 OK\r\n\r\nhello world", "rst"),
    "length-rst": (b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nok", "rst"),
    "nul-first": (b"HTTP/1.1 200 OK\r\nX-A: \x00b\r\nContent-Length: 2\r\n\r\nok", "keep"),
    "esc-first": (b"HTTP/1.1 200 OK\r\nX-A:\x1b[31m\r\nContent-Length: 2\r\n\r\nok", "keep"),
    "del-first": (b"HTTP/1.1 200 OK\r\nX-A: \x7fb\r\nContent-Length: 2\r\n\r\nok", "keep"),
    "garbage": (b"GARBAGE\r\n\r\n", "keep"),
    "no-reason": (b"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", "keep"),
    "no-reason-space": (b"HTTP/1.1 204 \r\n\r\n", "keep"),
    "code-0": (b"HTTP/1.1 0 X\r\nContent-Length: 2\r\n\r\nok", "keep"),
    "code-000": (b"HTTP/1.1 000 X\r\nContent-Length: 2\r\n\r\nok", "keep"),
    "code-099": (b"HTTP/1.1 099 X\r\nContent-Length: 2\r\n\r\nok", "keep"),
    "code-99": (b"HTTP/1.1 99 X\r\nContent-Length: 2\r\n\r\nok", "keep"),
    "code-1000": (b"HTTP/1.1 1000 X\r\nContent-Length: 2\r\n\r\nok", "keep"),
    "code-after-two-spaces": (b"HTTP/1.1  200 OK\r\nContent-Length: 2\r\n\r\nok", "keep"),
    "version-1.2": (b"HTTP/1.2 200 OK\r\nContent-Length: 2\r\n\r\nok", "keep"),
    "version-2.0": (b"HTTP/2.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "keep"),
    "switch-bare": (b"HTTP/1.1 101 Switching Protocols\r\n\r\n" + b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL", "keep"),
    "switch-upgrade": (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: foo\r\nConnection: Upgrade\r\n\r\nRAW", "keep"),
    "eight-bit": (b"HTTP/1.1 200 \xe9t\xe9\r\nX-A: \xe9\xff\x80\r\nX-B: \xc3\xa9\r\nContent-Length: 2\r\n\r\nok", "keep"),
    "eight-bit-trailer": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: \xe9\r\n\r\n", "keep"),
    "bad-chunk-size": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\nzz\r\n", "keep"),
    "bad-trailer": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nContent-Length: 1\r\n\r\n", "keep"),
}


reset_now = threading.Semaphore(0)


def read_input():
    for line in sys.stdin:
        if line.strip() == "rst":
            reset_now.release()
    os._exit(0)


def handle(conn):
    f = conn.makefile("rb")
    try:
        for _, target, _ in request_heads(f):
            raw, after = ANSWERS[target.strip("/")]
            conn.sendall(raw)
            if after == "rst":
                reset_now.acquire()
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            if after == "close":
                conn.shutdown(socket.SHUT_WR)
                f.read()
                return
    except OSError:
        pass
    finally:
        f.close()
        conn.close()


def main():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print(server.getsockname()[1], flush=True)
    threading.Thread(target=read_input, daemon=True).start()
    while True:
        try:
            conn, _ = server.accept()
        except OSError:
            return
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


main()
