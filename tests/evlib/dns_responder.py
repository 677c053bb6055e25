#!/usr/bin/env python3
"""A scripted DNS peer for the resolver tests.

Usage: dns_responder.py MODE COUNT_FILE [BIND_ADDR [PORT]]
Binds UDP on BIND_ADDR (default 127.0.0.1) and PORT (default 0: any), prints the port (or
"busy" when the port is taken), then answers every
query as MODE says and writes the number of datagrams received so far to COUNT_FILE,
followed by one line per datagram: "<source port> <message id>".
"""
import socket
import struct
import sys

mode, count_file = sys.argv[1], sys.argv[2]
bind_addr = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
bind_port = int(sys.argv[4]) if len(sys.argv) > 4 else 0

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    sock.bind((bind_addr, bind_port))
except OSError:
    print("busy", flush=True)
    sys.exit(0)
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other.bind((bind_addr, 0))
print(sock.getsockname()[1], flush=True)

seen = []


def parse_question(msg):
    pos = 12
    labels = []
    while msg[pos] != 0:
        n = msg[pos]
        labels.append(msg[pos + 1:pos + 1 + n])
        pos += 1 + n
    qtype, qclass = struct.unpack(">HH", msg[pos + 1:pos + 5])
    return b".".join(labels), qtype, qclass, msg[12:pos + 5]


def encode_name(name):
    out = b""
    for label in name.split(b"."):
        out += bytes([len(label)]) + label
    return out + b"\0"


def answer(msg_id, question, records, rcode=0):
    header = struct.pack(">HHHHHH", msg_id, 0x8180 | rcode, 1, len(records), 0, 0)
    body = b""
    for rtype, data in records:
        body += b"\xc0\x0c" + struct.pack(">HHIH", rtype, 1, 300, len(data)) + data
    return header + question + body


def addr4(i):
    return bytes([10, 0, 0, i])


def addr6(i):
    return bytes([0xfd, 0] + [0] * 13 + [i])


while True:
    msg, src = sock.recvfrom(2048)
    seen.append((src[1], struct.unpack(">H", msg[:2])[0]))
    with open(count_file, "w") as f:
        f.write("%d\n" % len(seen))
        for port, msg_id in seen:
            f.write("%d %d\n" % (port, msg_id))
    msg_id = seen[-1][1]
    name, qtype, qclass, question = parse_question(msg)
    default = [(1, addr4(1))] if qtype == 1 else [(28, addr6(1))]
    if mode == "silent":
        continue
    elif mode == "answer":
        reply = answer(msg_id, question, default)
    elif mode == "wrong_source":
        other.sendto(answer(msg_id, question, default), src)
        continue
    elif mode == "wrong_id":
        reply = answer((msg_id + 1) & 0xffff, question, default)
    elif mode == "wrong_question":
        reply = answer(msg_id, encode_name(b"other." + name) + struct.pack(">HH", qtype, qclass), default)
    elif mode == "malformed":
        reply = struct.pack(">HHHHHH", msg_id, 0x8180, 1, 1, 0, 0) + question + b"\xc0"
    elif mode == "pointer_loop":
        # The answer's name is a compression pointer to itself.
        start = 12 + len(question)
        reply = struct.pack(">HHHHHH", msg_id, 0x8180, 1, 1, 0, 0) + question
        reply += struct.pack(">H", 0xc000 | start) + struct.pack(">HHIH", 1, 1, 300, 4) + addr4(1)
    elif mode == "servfail":
        reply = answer(msg_id, question, [], rcode=2)
    elif mode == "many":
        records = [(1, addr4(i)) for i in range(1, 4)] if qtype == 1 else [(28, addr6(i)) for i in range(1, 16)]
        reply = answer(msg_id, question, records)
    elif mode == "cname_only":
        reply = answer(msg_id, question, [(5, encode_name(b"alias.test"))])
    else:
        continue
    sock.sendto(reply, src)
