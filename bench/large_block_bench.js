// Large blocks: Buffer.alloc of 1 MiB and 16 MiB with a fill, dropped at once, and a 64 MiB
// request body sent over loopback and gathered with Buffer.concat; best of ROUNDS (3) in
// MiB/s. Run it under script-runner and under node side by side:
//
//   large_block_bench
'use strict';
const http = require('http');

const rounds = Number(process.env.ROUNDS || 3);
const MiB = 1024 * 1024;

function best(total, make) {
  let seconds = Infinity;
  for (let r = 0; r < rounds; ++r) {
    const t0 = process.hrtime.bigint();
    make();
    seconds = Math.min(seconds, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  return (total / MiB / seconds).toFixed(1);
}

function allocations(size, count) {
  return best(size * count, () => {
    let sum = 0;
    for (let i = 0; i < count; ++i) sum += Buffer.alloc(size, i & 0xff)[i];
    if (sum < 0) throw new Error('unreachable');
  });
}

// One POST of `size` bytes to the server, answered once the body is whole.
function upload(port, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ port, method: 'POST', headers: { 'content-length': body.length } }, (res) => {
      res.resume();
      res.on('end', resolve);
    });
    req.on('error', reject);
    req.end(body);
  });
}

(async () => {
  console.log('alloc_1MiB_MiB_per_s', allocations(MiB, 3000));
  console.log('alloc_16MiB_MiB_per_s', allocations(16 * MiB, 100));
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => res.end(String(Buffer.concat(chunks).length)));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  const body = Buffer.alloc(64 * MiB, 'x');
  let seconds = Infinity;
  for (let r = 0; r < rounds; ++r) {
    const t0 = process.hrtime.bigint();
    await upload(port, body);
    seconds = Math.min(seconds, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  console.log('body_64MiB_MiB_per_s', (64 / seconds).toFixed(1));
  server.close();
})();
