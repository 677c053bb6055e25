// Body chunks that a script drops inside a garbage cycle are collected as the bytes pile up,
// not only once the script's own objects have grown enough for a collection, and not only
// once the garbage has grown by half of what the script holds: a server that keeps a large
// buffer and each upload's chunks in its handler's closure (which the request's listeners and
// the response tie into a cycle) holds a few uploads at a time, not all of them.
'use strict';
const assert = require('assert');
const http = require('http');

const held = Buffer.alloc(96 * 1024 * 1024, 'h');
const uploads = 48;
const body = Buffer.alloc(2 * 1024 * 1024, 'u');

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => res.end(String(Buffer.concat(chunks).length)));
});

function upload(port) {
  return new Promise((resolve, reject) => {
    const req = http.request({ port, method: 'POST' }, (res) => {
      let text = '';
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve(text));
    });
    req.on('error', reject);
    req.end(body);
  });
}

server.listen(0, '127.0.0.1', async () => {
  const port = server.address().port;
  for (let i = 0; i < 4; ++i) await upload(port);  // the server's connections and buffers
  const before = process.memoryUsage().rss;
  let peak = before;
  for (let i = 0; i < uploads; ++i) {
    assert.strictEqual(await upload(port), String(body.length));
    peak = Math.max(peak, process.memoryUsage().rss);
  }
  const grown = (peak - before) / (1024 * 1024);
  // The uploads together are 96 MiB. A sanitizer's allocator keeps freed memory in
  // quarantine, so RSS says nothing there.
  if (!process.env.PLIM_SANITIZED) assert.ok(grown < 40, `resident memory grew by ${grown.toFixed(1)} MiB`);
  assert.strictEqual(held[held.length - 1], 'h'.charCodeAt(0));
  console.log('dropped body chunks are collected as they pile up');
  server.close();
});
