"""WebSocket servers for the client tests, on 127.0.0.1 only; the first line printed is the port.

  websocket_peer.py echo [CERT KEY]    python3-websockets echo server (wss with CERT and KEY);
                                       a subprotocol offered is chosen, the first one
  websocket_peer.py raw MODE           a hand-written server that misbehaves as MODE says

After its 101 answer the raw server reads the client's frames, echoes a close frame and ends
the connection (except in modes "noclose" and "flood"). Modes: non101, badaccept, extensions, protocase,
noclose, badutf8, big, flood (five 16 MiB messages), huge, drop, frames (text split into fragments with a ping between),
and the frames a client must refuse (masked, close1005, close1006, close1015, close999, close5000, closeshort,
closereason), after which the close frame the client sent is printed.
"""
import asyncio
import base64
import hashlib
import ssl
import struct
import sys

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def frame(opcode, payload, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


async def read_frame(reader):
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", await reader.readexactly(2))[0]
    elif n == 127:
        n = struct.unpack("!Q", await reader.readexactly(8))[0]
    mask = await reader.readexactly(4) if b1 & 0x80 else b"\0\0\0\0"
    data = await reader.readexactly(n)
    return b0 & 0x0F, bytes(c ^ mask[i % 4] for i, c in enumerate(data)) if n < 4096 else data


BROKEN = {
    "masked": bytes([0x81, 0x82, 1, 2, 3, 4]) + bytes([ord("h") ^ 1, ord("i") ^ 2]),
    "close1005": frame(8, struct.pack("!H", 1005)),
    "close1006": frame(8, struct.pack("!H", 1006)),
    "close1015": frame(8, struct.pack("!H", 1015)),
    "close999": frame(8, struct.pack("!H", 999)),
    "close5000": frame(8, struct.pack("!H", 5000)),
    "closeshort": frame(8, b"\x03"),
    "closereason": frame(8, struct.pack("!H", 1000) + b"bye \xff"),
}


async def raw(mode, reader, writer):
    head = await reader.readuntil(b"\r\n\r\n")
    headers = {}
    for line in head.decode("latin-1").split("\r\n")[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    accept = base64.b64encode(hashlib.sha1(headers.get("sec-websocket-key", "").encode() + GUID).digest())
    if mode == "non101":
        writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        await writer.drain()
        writer.close()
        return
    if mode == "badaccept":
        accept = base64.b64encode(b"0" * 20)
    extra = b""
    if mode == "extensions":
        extra = b"Sec-WebSocket-Extensions: permessage-deflate\r\n"
    if mode == "protocase":
        extra = b"Sec-WebSocket-Protocol: " + headers.get("sec-websocket-protocol", "").split(",")[0].upper().encode() + b"\r\n"
    writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n" + extra + b"\r\n")
    if mode == "drop":
        await writer.drain()
        await asyncio.sleep(0.2)
        writer.transport.abort()
        return
    if mode == "badutf8":
        writer.write(frame(1, b"\xed\xa0\x80"))
    elif mode == "big":
        writer.write(frame(2, b"b" * (16 << 20)))
        writer.write(frame(2, b"c" * ((16 << 20) + 1)))
        writer.write(frame(1, b"after"))
    elif mode == "flood":
        for _ in range(5):
            writer.write(frame(2, b"f" * (16 << 20)))
    elif mode == "huge":
        writer.write(bytes([0x82, 127]) + struct.pack("!Q", 1 << 62) + b"xxxx")
    elif mode == "frames":
        writer.write(frame(1, b"hel", fin=False) + frame(9, b"p!") + frame(0, b"lo", fin=False) + frame(0, b"", fin=True))
    elif mode in BROKEN:
        # A frame no client may take; the close frame the client answers with is printed.
        writer.write(BROKEN[mode])
        await writer.drain()
        try:
            while True:
                opcode, payload = await read_frame(reader)
                if opcode == 8:
                    code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else ""
                    sys.stdout.write(f"peer got close {code}\n")
                    sys.stdout.flush()
                    break
        except (asyncio.IncompleteReadError, ConnectionError):
            sys.stdout.write("peer got no close\n")
            sys.stdout.flush()
        writer.close()
        return
    await writer.drain()
    try:
        while True:
            opcode, payload = await read_frame(reader)
            if opcode == 8:
                if mode not in ("noclose", "flood"):
                    writer.write(frame(8, payload))
                    await writer.drain()
                    writer.close()
                    return
            elif opcode in (1, 2):
                writer.write(frame(opcode, payload))
            elif opcode == 10:
                writer.write(frame(1, b"pong:" + payload))
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        writer.close()


async def main():
    kind = sys.argv[1]
    if kind == "echo":
        import websockets
        context = None
        if len(sys.argv) > 3:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(sys.argv[2], sys.argv[3])

        async def echo(ws):
            async for message in ws:
                await ws.send(message)

        def choose(offered, available):
            return offered[0] if offered else None

        server = await websockets.serve(echo, "127.0.0.1", 0, ssl=context, max_size=None,
                                        compression=None, subprotocols=["chat"],
                                        select_subprotocol=choose)
    else:
        mode = sys.argv[2]
        server = await asyncio.start_server(lambda r, w: raw(mode, r, w), "127.0.0.1", 0, limit=1 << 26)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Future()


asyncio.run(main())
