// oracle: node
// Bodies through a script server and a script client in both directions: 0 B, 1 B, 64 KiB
// and 1 MiB, given as strings and as Buffers, with a length and chunked. The server echoes
// each upload in the same form; both sides report the framing they saw, the byte count and
// a digest of the bytes.
'use strict';
const crypto = require('crypto');
const http = require('http');

const sizes = [0, 1, 65536, 1048576];
const bytesOf = (size) => Buffer.from(Array.from({ length: size }, (_, i) => (i * 31 + 7) & 255));
const textOf = (size) => 'abc\u00e9\u20ac'.repeat(Math.ceil(size / 5) + 1).slice(0, size);
const digest = (buffer) => crypto.createHash('sha256').update(buffer).digest('hex').slice(0, 16);
const framing = (headers) =>
  `length=${headers['content-length'] ?? '-'} te=${headers['transfer-encoding'] ?? '-'}`;

// Sends `body` whole with a length, or in two writes without one.
function send(stream, body, chunked) {
  if (!chunked) return stream.end(body);
  const half = Math.floor(body.length / 2);
  stream.write(body.slice(0, half));
  stream.end(body.slice(half));
}

const lines = [];
const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const received = Buffer.concat(chunks);
    const [, kind, form] = req.url.split('/');
    lines.push(`  server got ${received.length} ${digest(received)} ${framing(req.headers)}`);
    const body = kind === 'string' ? received.toString('utf8') : received;
    if (form === 'length') res.setHeader('Content-Length', Buffer.byteLength(body));
    send(res, body, form === 'chunked');
  });
});

function exchange(port, size, kind, form) {
  return new Promise((resolve, reject) => {
    const body = kind === 'string' ? textOf(size) : bytesOf(size);
    const headers = form === 'length' ? { 'Content-Length': Buffer.byteLength(body) } : {};
    const req = http.request({ port, host: '127.0.0.1', method: 'POST', path: `/${kind}/${form}`, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const received = Buffer.concat(chunks);
        lines.push(`  client got ${received.length} ${digest(received)} ${framing(res.headers)}`);
        resolve();
      });
    });
    req.on('error', reject);
    send(req, body, form === 'chunked');
  });
}

server.listen(0, '127.0.0.1', async () => {
  const { port } = server.address();
  for (const size of sizes) {
    for (const kind of ['string', 'buffer']) {
      for (const form of ['length', 'chunked']) {
        lines.push(`${size} ${kind} ${form}`);
        await exchange(port, size, kind, form);
      }
    }
  }
  console.log(lines.join('\n'));
  server.close();
});
