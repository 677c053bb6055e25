#!/usr/bin/env python3
"""A raw HTTP client for the server tests: connects to 127.0.0.1:<port> and runs its steps.

  send:<text>    sends the text (Python escapes: \\r, \\n, \\x01)
  read:<ms>      reads what arrives until the connection is quiet for that long
  await:<text>   reads until the bytes received so far hold the text (escapes as in send)
  until:<path>   waits until the file exists: the test's go-ahead for the steps after it
  push:<n>       sends n bytes of a counting pattern; prints "stalled <sent>" once a send has
                 waited a second (the server stopped reading), then "sent <n>" when done
  shut           ends the sending side
  acked          waits until the server's side has acknowledged every byte sent, then
                 prints "acked": the input is in the server's socket for its loop to read

With "tls=<CA file>" as the first step the connection speaks TLS to "localhost".

At the end it reads until the server closes (at most a minute) and prints "recv <hex>" with
all bytes received, then "eof" or "open". Every wait for the server is bounded by a minute:
a busy machine can take seconds to answer.
"""
import fcntl
import os
import socket
import ssl
import struct
import sys
import termios
import time

port = int(sys.argv[1])
steps = sys.argv[2:]
sock = socket.create_connection(("127.0.0.1", port), timeout=60)
if steps and steps[0].startswith("tls="):
    context = ssl.create_default_context(cafile=steps.pop(0)[4:])
    sock = context.wrap_socket(sock, server_hostname="localhost")
received = bytearray()


def read_quiet(quiet_s):
    sock.settimeout(quiet_s)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return True
            received.extend(data)
    except socket.timeout:
        return False


def unacknowledged():
    """Bytes sent and not yet acknowledged by the peer (TIOCOUTQ is SIOCOUTQ on sockets)."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def unescape(text):
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1")


def read_until(text):
    sock.settimeout(60)
    try:
        while text not in received:
            data = sock.recv(65536)
            if not data:
                return
            received.extend(data)
    except socket.timeout:
        pass


for step in steps:
    kind, _, arg = step.partition(":")
    if kind == "send":
        sock.sendall(unescape(arg))
    elif kind == "read":
        read_quiet(int(arg) / 1000)
    elif kind == "await":
        read_until(unescape(arg))
    elif kind == "until":
        deadline = time.monotonic() + 60
        while not os.path.exists(arg) and time.monotonic() < deadline:
            time.sleep(0.005)
    elif kind == "push":
        total = int(arg)
        block = bytes(i % 251 for i in range(65536))
        sent = 0
        stalled = False
        sock.setblocking(False)
        last_progress = time.monotonic()
        while sent < total:
            start = sent % len(block)
            chunk = block[start : start + min(len(block) - start, total - sent)]
            try:
                sent += sock.send(chunk)
                last_progress = time.monotonic()
            except BlockingIOError:
                if not stalled and time.monotonic() - last_progress > 1.0:
                    print("stalled", sent, flush=True)
                    stalled = True
                time.sleep(0.01)
        sock.setblocking(True)
        print("sent", sent, flush=True)
    elif kind == "shut":
        sock.shutdown(socket.SHUT_WR)
    elif kind == "acked":
        deadline = time.monotonic() + 60
        while unacknowledged() > 0 and time.monotonic() < deadline:
            time.sleep(0.005)
        print("acked", flush=True)

eof = read_quiet(60)
print("recv", received.hex(), flush=True)
print("eof" if eof else "open", flush=True)
