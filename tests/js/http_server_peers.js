// Script servers against real clients started here on loopback: raw CONNECT and Upgrade
// exchanges from python3, https with a certificate per server name checked by curl and
// openssl s_client, and the answers a server gives where a script asks for something it
// cannot send: a refused status on a bodiless end, a request over the connection's limit,
// a listen that fails.
'use strict';
const assert = require('assert');
const cp = require('child_process');
const fs = require('fs');
const http = require('http');
const https = require('https');
const os = require('os');
const path = require('path');

function listen(server, host = '127.0.0.1') {
  return new Promise((resolve) => server.listen(0, host, () => resolve(server.address().port)));
}
const closed = (server) => new Promise((resolve) => server.close(resolve));

function run(file, args, input) {
  return new Promise((resolve) => {
    const child = cp.execFile(file, args, { timeout: 20000, encoding: 'latin1' }, (error, stdout, stderr) =>
      resolve({ code: error ? error.code : 0, out: stdout, err: stderr }));
    if (input !== undefined) child.stdin.end(input);
  });
}

// Sends each piece in turn (waiting `pause` ms between them), then answers all the server
// wrote until it closed or 3 s passed.
function raw(port, pieces, pause = 150) {
  const code = 'import socket,sys,time,json\ns=socket.create_connection(("127.0.0.1",int(sys.argv[1])))\n' +
               's.settimeout(3)\nfor p in json.loads(sys.argv[2]):\n  s.sendall(p.encode("latin1"))\n' +
               '  time.sleep(float(sys.argv[3])/1000)\nout=b""\ntry:\n  while True:\n    d=s.recv(65536)\n' +
               '    if not d: break\n    out+=d\nexcept OSError: pass\nsys.stdout.write(out.decode("latin1"))\n';
  return run('python3', ['-c', code, String(port), JSON.stringify(pieces), String(pause)]).then((r) => r.out);
}

async function rawSockets() {
  const seen = [];
  const server = http.createServer(() => seen.push('request'));
  server.on('connect', (req, socket, head) => {
    seen.push(`connect ${req.url} head=${head} upgrade=${req.upgrade}`);
    socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    socket.on('data', (d) => {
      socket.write('echo:' + d);
      socket.end();
    });
  });
  server.on('upgrade', (req, socket, head) => {
    seen.push(`upgrade ${req.headers.upgrade} head=${head.length} upgrade=${req.upgrade}`);
    socket.write('HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n');
    socket.on('data', (d) => {
      socket.write('up:' + d);
      socket.end();
    });
  });
  const port = await listen(server);
  const tunnel = await raw(port, ['CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\nearly', 'ping']);
  assert.strictEqual(tunnel, 'HTTP/1.1 200 Connection Established\r\n\r\necho:ping');
  const upgraded = await raw(port, ['GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n',
    'hello']);
  assert.strictEqual(upgraded, 'HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nup:hello');
  assert.deepStrictEqual(seen, ['connect example.test:443 head=early upgrade=false', 'upgrade echo head=0 upgrade=true']);
  await closed(server);
}

// A CA and two leaf certificates (localhost and other.test) made with openssl in `dir`.
async function makeCertificates(dir) {
  const ssl = (...args) => run('openssl', args);
  await ssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=Test CA',
    '-keyout', `${dir}/ca.key`, '-out', `${dir}/ca.pem`);
  for (const name of ['localhost', 'other.test']) {
    await ssl('req', '-newkey', 'rsa:2048', '-nodes', '-subj', `/CN=${name}`, '-keyout', `${dir}/${name}.key`,
      '-out', `${dir}/${name}.csr`);
    fs.writeFileSync(`${dir}/${name}.ext`, `subjectAltName=DNS:${name}\n`);
    await ssl('x509', '-req', '-in', `${dir}/${name}.csr`, '-CA', `${dir}/ca.pem`, '-CAkey', `${dir}/ca.key`,
      '-CAcreateserial', '-days', '2', '-extfile', `${dir}/${name}.ext`, '-out', `${dir}/${name}.pem`);
  }
}

async function httpsWithServerNames() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'http-server-peers-'));
  try {
    await makeCertificates(dir);
    const read = (name) => fs.readFileSync(`${dir}/${name}`);
    const sockets = [];
    const server = https.createServer({
      cert: read('localhost.pem'),
      key: read('localhost.key'),
      sniContexts: { 'other.test': { cert: read('other.test.pem'), key: read('other.test.key') } },
    }, (req, res) => {
      sockets.push(`${req.socket.encrypted} ${req.socket.remoteFamily}`);
      res.end(`secure ${req.url}`);
    });
    const port = await listen(server);
    const fetched = await run('curl', ['-s', '--max-time', '10', '--cacert', `${dir}/ca.pem`,
      '--resolve', `localhost:${port}:127.0.0.1`, `https://localhost:${port}/a`]);
    assert.strictEqual(fetched.out, 'secure /a', fetched.err);
    const other = await run('openssl', ['s_client', '-connect', `127.0.0.1:${port}`, '-servername', 'other.test',
      '-CAfile', `${dir}/ca.pem`, '-verify_return_error', '-ign_eof'], 'GET /b HTTP/1.1\r\nHost: other.test\r\nConnection: close\r\n\r\n');
    assert.match(other.out, /subject=CN ?= ?other\.test/, other.out.slice(0, 1500) + other.err.slice(0, 500));
    assert.match(other.out, /secure \/b/);
    assert.deepStrictEqual(sockets, ['true IPv4', 'true IPv4']);
    await closed(server);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function refusedAnswers() {
  const errors = [];
  // curl can end before the response's close reaches the script.
  let badClosed;
  const badDone = new Promise((resolve) => { badClosed = resolve; });
  const server = http.createServer((req, res) => {
    if (req.url === '/bad-status') {
      // The end throws before anything is sent; the script then drops the response.
      res.on('close', () => badClosed());
      res.statusCode = 42;
      try {
        res.end();
      } catch (e) {
        errors.push(`${e.code} ${e.message}`);
        res.destroy();
      }
      return;
    }
    if (req.url === '/map') {
      res.setHeaders(new Map([['X-From-Map', 'yes'], ['Content-Type', 'text/plain']]));
      res.end('mapped');
      return;
    }
    // Kept open past the limit, so the next request on the connection is one too many;
    // its answer goes nowhere and the manager's 503 is the only one sent.
    res.setHeader('Connection', 'keep-alive');
    res.end(`answer ${req.url}`);
  });
  server.maxRequestsPerSocket = 1;
  const port = await listen(server);

  const bad = await run('curl', ['-s', '-i', '--max-time', '5', `http://127.0.0.1:${port}/bad-status`]);
  assert.ok(!/^HTTP\/1\.1 200/.test(bad.out), bad.out);
  await badDone;
  assert.deepStrictEqual(errors, ['ERR_HTTP_INVALID_STATUS_CODE Invalid status code: 42']);

  const mapped = await run('curl', ['-s', '-i', '--max-time', '5', `http://127.0.0.1:${port}/map`]);
  assert.match(mapped.out, /X-From-Map: yes\r\n/i);
  assert.match(mapped.out, /\r\n\r\nmapped$/);

  const limited = await raw(port, ['GET /one HTTP/1.1\r\nHost: a\r\n\r\n', 'GET /two HTTP/1.1\r\nHost: a\r\n\r\n']);
  assert.match(limited, /^HTTP\/1\.1 200 OK\r\n[^]*answer \/one/);
  assert.match(limited, /HTTP\/1\.1 503 Service Unavailable/);
  assert.ok(!limited.includes('answer /two'), limited);
  assert.strictEqual(limited.split('HTTP/1.1 ').length, 3, limited);
  await closed(server);
}

async function listenFailures() {
  const holder = http.createServer();
  const port = await listen(holder);
  const codes = [];
  for (const [where, host] of [[port, '127.0.0.1'], [0, '192.0.2.1']]) {
    const server = http.createServer();
    await new Promise((resolve) => {
      server.on('error', (e) => {
        codes.push(e.code);
        resolve();
      });
      server.listen(where, host);
    });
  }
  assert.deepStrictEqual(codes, ['EADDRINUSE', 'EADDRNOTAVAIL']);
  await closed(holder);
}

(async () => {
  await rawSockets();
  await httpsWithServerNames();
  await refusedAnswers();
  await listenFailures();
  console.log('ok');
})().catch((e) => {
  console.log('FAIL', e && e.message, e && e.stack || e);
  process.exitCode = 1;
});
