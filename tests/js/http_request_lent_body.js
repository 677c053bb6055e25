// A large Buffer written to a request goes out without a copy, and what the script does to it
// while the bytes still wait to be sent changes nothing on the wire: the server hears the
// bytes as written after the Buffer's memory was moved to the same or another length,
// detached, or dropped with the last reference to it, and a Buffer written twice arrives twice.
'use strict';
const assert = require('assert');
const crypto = require('crypto');
const http = require('http');

// Larger than the loopback socket takes at once, so that most of it is still queued when
// the write returns.
const size = 16 * 1024 * 1024 + 3;
const fill = Buffer.from(Array.from({ length: 251 }, (_, i) => (i * 7 + 1) & 255));
const digest = (...parts) => {
  const hash = crypto.createHash('sha256');
  for (const part of parts) hash.update(part);
  return hash.digest('hex');
};
const expected = digest(Buffer.alloc(size, fill));

// Each case writes its body and then, at once, does its part to the Buffer.
const cases = [
  ['kept', (req, body) => { req.write(body); req.end(body); return digest(body, body); }],
  ['moved', (req, body) => { req.end(body); body.buffer.transfer(); return expected; }],
  ['resized', (req, body) => { req.end(body); body.buffer.transfer(16); return expected; }],
  ['detached', (req, body) => { req.end(body); body.buffer.transfer(0); assert.strictEqual(body.length, 0); return expected; }],
  ['a view', (req, body) => { req.end(body.subarray(5, size - 7)); body.buffer.transfer(0); return digest(Buffer.alloc(size, fill).subarray(5, size - 7)); }],
  ['dropped', (req) => { req.end(Buffer.alloc(size, fill)); return expected; }],
];

const server = http.createServer((req, res) => {
  const hash = crypto.createHash('sha256');
  req.on('data', (chunk) => hash.update(chunk));
  req.on('end', () => res.end(hash.digest('hex')));
});

function run(port, [name, act]) {
  return new Promise((resolve) => {
    const req = http.request({ port, method: 'POST' }, (res) => {
      let text = '';
      res.setEncoding('latin1');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => {
        assert.strictEqual(text, want, `${name}: the server heard the bytes as written`);
        resolve();
      });
    });
    const want = act(req, Buffer.alloc(size, fill));
  });
}

server.listen(0, '127.0.0.1', async () => {
  for (const entry of cases) await run(server.address().port, entry);
  console.log('lent bodies arrive as written');
  server.close();
});
