// WebSocket echo server for websocket_bench, on Node.js 20's http 'upgrade' and crypto alone:
// each client frame goes back unmasked with its own opcode and fin bit, so fragmented
// messages come back fragmented. Prints its port, serves 127.0.0.1 until killed.
const http = require('http');
const crypto = require('crypto');

const server = http.createServer((req, res) => res.writeHead(426).end());
server.on('upgrade', (req, socket) => {
  const accept = crypto.createHash('sha1')
    .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
    `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
  socket.setNoDelay(true);
  let pending = Buffer.alloc(0);
  // Chunks wait in a list until the frame they belong to is complete, so a large frame is
  // joined once rather than once per chunk.
  let waiting = [];
  let waitingBytes = 0;
  let need = 0;
  socket.on('data', (chunk) => {
    waiting.push(chunk);
    waitingBytes += chunk.length;
    if (waitingBytes < need) return;
    pending = Buffer.concat([pending, ...waiting]);
    waiting = [];
    waitingBytes = 0;
    need = 0;
    const out = [];
    for (;;) {
      if (pending.length < 2) break;
      let length = pending[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (pending.length < 4) break;
        length = pending.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (pending.length < 10) break;
        length = Number(pending.readBigUInt64BE(2));
        offset = 10;
      }
      const masked = (pending[1] & 0x80) !== 0;
      const mask = masked ? pending.subarray(offset, offset + 4) : null;
      if (masked) offset += 4;
      if (pending.length < offset + length) {
        need = offset + length - pending.length;
        break;
      }
      const payload = Buffer.from(pending.subarray(offset, offset + length));
      if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
      const head = length < 126 ? Buffer.from([pending[0], length])
        : length < 65536 ? Buffer.from([pending[0], 126, length >> 8, length & 0xff])
          : Buffer.concat([Buffer.from([pending[0], 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(length)); return b; })()]);
      out.push(head, payload);
      pending = pending.subarray(offset + length);
      if ((head[0] & 0x0f) === 8) {
        socket.end(Buffer.concat(out));
        return;
      }
    }
    if (out.length) socket.write(Buffer.concat(out));
  });
  socket.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
