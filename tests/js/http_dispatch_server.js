// What the per-turn dispatch does for a script server, driven by curl and a python3 raw
// client: Expect handling, malformed heads, throwing listeners, connect and upgrade without
// listeners, the server's 'close' one turn after it stopped, and an
// upload to a slow reader that stays in the network rather than in memory.
'use strict';
const assert = require('assert');
const cp = require('child_process');
const http = require('http');

const uncaught = [];
process.on('uncaughtException', (e) => uncaught.push(e.message));

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

function curl(args) {
  return new Promise((resolve) => {
    const child = cp.spawn('curl', ['-s', '--max-time', '10', '-o', '-', '-w', ' %{http_code}', ...args]);
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('close', () => resolve(out));
  });
}

// Sends raw bytes and answers everything the server wrote until it closed (or 3 s passed).
function raw(port, bytes) {
  const code = 'import socket,sys\ns=socket.create_connection(("127.0.0.1",int(sys.argv[1])))\n' +
               's.settimeout(3)\ns.sendall(sys.argv[2].encode())\nout=b""\ntry:\n  while True:\n' +
               '    d=s.recv(65536)\n    if not d: break\n    out+=d\nexcept OSError: pass\n' +
               'sys.stdout.write(out.decode("latin1"))\n';
  return new Promise((resolve) => {
    const child = cp.spawn('python3', ['-c', code, String(port), bytes]);
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('close', () => resolve(out));
  });
}

async function expectations() {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(`request ${req.url}`);
    res.end('body');
  });
  const port = await listen(server);
  // 100-continue without a listener: the 100 goes out by itself, then 'request'.
  assert.strictEqual(await curl(['-H', 'Expect: 100-Continue', '--data', 'x', `http://127.0.0.1:${port}/c`]), 'body 200');
  // Any other expectation without a listener: 417 and no 'request'.
  assert.strictEqual(await curl(['-H', 'Expect: something', `http://127.0.0.1:${port}/e`]), ' 417');
  server.on('checkContinue', (req, res) => {
    seen.push('checkContinue');
    res.writeContinue();
    req.resume();
    req.on('end', () => res.end('checked'));
  });
  assert.strictEqual(await curl(['-H', 'Expect: 100-continue', '--data', 'x', `http://127.0.0.1:${port}/k`]),
                     'checked 200');
  assert.deepStrictEqual(seen, ['request /c', 'checkContinue']);
  await new Promise((resolve) => server.close(resolve));
}

async function badInput() {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push('request');
    if (req.url === '/throw') throw new Error('listener threw');
    res.end('ok');
  });
  server.on('connection', () => seen.push('connection'));
  const port = await listen(server);
  // A malformed head reaches 'clientError' (here unhandled: the connection closes), never 'request'.
  await raw(port, 'GET / HTTP/1.1\r\nBad Header\r\n\r\n');
  assert.ok(!seen.includes('request'));
  // A throwing listener is reported; the server keeps serving.
  await raw(port, 'GET /throw HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n');
  assert.deepStrictEqual(uncaught.splice(0), ['listener threw']);
  assert.match(await curl([`http://127.0.0.1:${port}/`]), /^ok 200$/);
  // CONNECT without a listener: the socket is destroyed, nothing answers. Upgrade without
  // one is an ordinary request.
  assert.strictEqual(await raw(port, 'CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n\r\n'), '');
  assert.match(await raw(port, 'GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, close\r\nUpgrade: x\r\n\r\n'),
    /^HTTP\/1\.1 200 OK\r\n[^]*\r\n\r\nok$/);
  await new Promise((resolve) => server.close(resolve));
}

async function closeComesNextTurn() {
  const server = http.createServer();
  await listen(server);
  const order = [];
  server.on('close', () => order.push('close'));
  server.close();
  setImmediate(() => order.push('immediate'));
  await new Promise((resolve) => server.once('close', resolve));
  assert.strictEqual(server.listening, false);
  assert.deepStrictEqual(order.slice(-1), ['close']);
}

async function slowUpload() {
  const total = 96 * 1024 * 1024;
  let received = 0;
  let grown = 0;
  const server = http.createServer((req, res) => {
    const before = process.memoryUsage().rss;
    req.pause();
    setTimeout(() => {
      grown = process.memoryUsage().rss - before;
      req.on('data', (d) => { received += d.length; });
      req.on('end', () => res.end('done'));
      req.resume();
    }, 1500);
  });
  const port = await listen(server);
  const code = 'import socket,sys\nn=int(sys.argv[2])\ns=socket.create_connection(("127.0.0.1",int(sys.argv[1])))\n' +
               's.sendall(b"POST / HTTP/1.1\\r\\nHost: a\\r\\nContent-Length: %d\\r\\n\\r\\n" % n)\n' +
               'b=b"u"*65536\nwhile n>0:\n  s.sendall(b[:n])\n  n-=min(n,len(b))\nprint(s.recv(1000).split(b"\\r\\n")[0].decode())\n';
  const out = await new Promise((resolve) => {
    const child = cp.spawn('python3', ['-c', code, String(port), String(total)]);
    let text = '';
    child.stdout.on('data', (d) => { text += d; });
    child.on('close', () => resolve(text));
  });
  assert.strictEqual(String(out).trim(), 'HTTP/1.1 200 OK');
  assert.strictEqual(received, total);
  assert.ok(grown < 48 * 1024 * 1024, `paused upload grew the process by ${grown} bytes`);
  await new Promise((resolve) => server.close(resolve));
}

(async () => {
  await expectations();
  await badInput();
  await closeComesNextTurn();
  await slowUpload();
  // Neither a never-listening server nor an unref'd one keeps the loop alive.
  http.createServer();
  const idle = http.createServer();
  await listen(idle);
  idle.unref();
  console.log('ok');
})().catch((e) => {
  console.log('FAIL', e && e.stack || e);
  process.exitCode = 1;
});
