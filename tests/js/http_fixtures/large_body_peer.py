# Loopback peers for the large-body tests. Every 64 KB slice of a body they send carries its
# index in its first four bytes, so a lost, doubled or reordered slice changes the digest.
#   upload <port> <total>  POSTs a body as fast as the network takes it; prints its digest,
#                          then the answer's status line and body
#   serve <total>          answers its first client with a body as fast as the network takes
#                          it; prints its port, then the body's digest
#   read <port>            GETs /big and reads the answer slowly; prints the status line, the
#                          body's length and its digest
import hashlib, socket, sys, time

HEAD_END = b"\r\n\r\n"


def send_body(sock, total, fill):
    template = bytearray(fill * 65536)
    digest, index, left = hashlib.sha256(), 0, total
    while left > 0:
        template[0:4] = index.to_bytes(4, "big")
        piece = bytes(template[:min(left, 65536)])
        digest.update(piece)
        sock.sendall(piece)
        index, left = index + 1, left - len(piece)
    return digest.hexdigest()


def status_line(head):
    return head.split(b"\r\n")[0].decode()


def upload(port, total):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % total)
    sent = send_body(s, total, b"u")
    answer = b""
    while True:
        d = s.recv(65536)
        if not d:
            break
        answer += d
    head, _, body = answer.partition(HEAD_END)
    print(sent, status_line(head), body.decode())


def serve(total):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    c, _ = listener.accept()
    c.recv(65536)
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % total)
    sent = send_body(c, total, b"d")
    c.close()
    print(sent, flush=True)


def read(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /big HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    data = b""
    while HEAD_END not in data:
        data += s.recv(65536)
    head, _, body = data.partition(HEAD_END)
    digest, count = hashlib.sha256(body), len(body)
    while True:
        d = s.recv(131072)
        if not d:
            break
        digest.update(d)
        count += len(d)
        time.sleep(0.004)
    print(status_line(head), count, digest.hexdigest())


if __name__ == "__main__":
    mode, args = sys.argv[1], [int(a) for a in sys.argv[2:]]
    {"upload": upload, "serve": serve, "read": read}[mode](*args)
