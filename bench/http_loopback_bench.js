// HTTP in one process: the hello server of http_server_bench and the 64 KiB and upload
// server of http_body_bench, each driven by this runtime's own keep-alive client (16 GETs
// or POSTs in flight) over loopback, a fixed count each, so the work is the same on every
// run: it needs no outside load generator, which makes it the training run of the
// profile-guided build, and its instruction count (valgrind --tool=callgrind) is repeatable
// whatever the machine's load. An argument N (default 1) scales the counts.
// Prints "<name> <figure>" in requests per second.
'use strict';
const http = require('http');

const scale = Number(process.argv[2]) || 1;
const body = Buffer.alloc(64 * 1024, 'abcdefgh');
const upload = Buffer.alloc(1024 * 1024, 'u');

function request(agent, port, path, payload) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path, agent, method: payload ? 'POST' : 'GET' }, (res) => {
      let got = 0;
      res.on('data', (chunk) => { got += chunk.length; });
      res.on('end', () => (got > 0 ? resolve() : reject(new Error(`${path}: empty answer`))));
    });
    req.on('error', reject);
    if (payload) req.end(payload); else req.end();
  });
}

async function rate(name, port, count, path, payload) {
  const agent = new http.Agent({ keepAlive: true });
  const start = process.hrtime.bigint();
  let started = 0;
  await Promise.all(Array.from({ length: 16 }, async () => {
    while (started < count) {
      ++started;
      await request(agent, port, path, payload);
    }
  }));
  console.log(`${name} ${(count / (Number(process.hrtime.bigint() - start) / 1e9)).toFixed(0)}`);
  agent.destroy();
}

(async () => {
  const server = http.createServer((req, res) => {
    if (req.method === 'POST') {
      let received = 0;
      req.on('data', (chunk) => { received += chunk.length; });
      req.on('end', () => res.end(String(received)));
      return;
    }
    if (req.url === '/buffer') {
      res.setHeader('Content-Type', 'application/octet-stream');
      res.end(body);
      return;
    }
    res.setHeader('Content-Type', 'text/plain');
    res.end('hello world');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await rate('loopback_hello_req_per_s', port, 5000 * scale, '/');
  await rate('loopback_64KiB_req_per_s', port, 1000 * scale, '/buffer');
  await rate('loopback_1MiB_upload_req_per_s', port, 100 * scale, '/upload', upload);
  await new Promise((resolve) => server.close(resolve));
})().catch((e) => { console.error(e); process.exit(1); });
