// Script clients against peers started here on loopback: a python3 HTTP/1.1 peer (plain, and
// TLS with a test authority given as `ca` or through NODE_EXTRA_CA_CERTS) and openssl
// s_server. Checks the order of socket events, bodies, trailers, interim responses, the TLS
// facts of the socket facade and a slow reader's bounded memory.
'use strict';
const assert = require('assert');
const cp = require('child_process');
const fs = require('fs');
const http = require('http');
const https = require('https');
const os = require('os');
const path = require('path');

const here = path.dirname(path.resolve(process.argv[1]));
const certs = fs.mkdtempSync(path.join(os.tmpdir(), 'http-client-'));
cp.execFileSync('sh', [path.join(here, '..', 'support', 'net', 'make_test_certs.sh'), certs]);
const ca = fs.readFileSync(path.join(certs, 'ca.crt'));
const children = [];
// The pooled socket is freed as the body's end is queued: 'free' and 'end' in either order.
const settled = (events) => [...events.slice(0, -2), ...events.slice(-2).sort()];

function startPeer(args) {
  const child = cp.spawn('python3', [path.join(here, 'http_fixtures', 'http_peer.py'), ...args]);
  children.push(child);
  return new Promise((resolve) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(Number(out.trim()));
    });
  });
}

// One request; resolves with the events seen on request, facade and response, and the body.
function fetch(mod, options) {
  return new Promise((resolve, reject) => {
    const events = [];
    let body = '';
    let response;
    const req = mod.request(options, (res) => {
      response = res;
      events.push(`response ${res.statusCode}`);
      res.on('data', (d) => { body += d; });
      res.on('end', () => events.push('end'));
    });
    req.on('socket', (socket) => {
      events.push('socket');
      socket.on('connect', () => events.push('connect'));
      socket.on('ready', () => events.push('ready'));
      socket.on('free', () => events.push('free'));
    });
    req.on('information', (info) => events.push(`information ${info.statusCode}`));
    req.on('continue', () => events.push('continue'));
    req.on('error', reject);
    req.on('close', () => setTimeout(() => resolve({ events, body, req, res: response }), 20));
    req.end();
  });
}

async function plain(port) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const first = await fetch(http, { host: '127.0.0.1', port, path: '/data?n=5', agent });
  assert.deepStrictEqual(settled(first.events), ['socket', 'connect', 'ready', 'response 200', 'end', 'free']);
  assert.strictEqual(first.body, 'ddddd');
  assert.strictEqual(first.res.headers['x-dup'], '1, 2');
  assert.deepStrictEqual(first.res.headersDistinct['x-dup'], ['1', '2']);
  assert.strictEqual(first.req.socket.encrypted, false);

  // The pooled socket again: no connect and no ready.
  const second = await fetch(http, { host: '127.0.0.1', port, path: '/data?n=1', agent });
  assert.deepStrictEqual(settled(second.events), ['socket', 'response 200', 'end', 'free']);
  assert.strictEqual(second.req.reusedSocket, true);

  const trailers = await fetch(http, { host: '127.0.0.1', port, path: '/trailers', agent });
  assert.strictEqual(trailers.body, 'hello');
  assert.deepStrictEqual([trailers.res.trailers['x-t'], trailers.res.rawTrailers], ['one', ['X-T', 'one', 'X-U', 'two']]);

  const info = await fetch(http, { host: '127.0.0.1', port, path: '/info', agent });
  assert.deepStrictEqual(info.events.slice(1, 4), ['information 103', 'continue', 'information 100']);
  agent.destroy();
}

// A reader that stops for a while: the peer's bytes wait in the network, not in this process.
async function slowReader(port) {
  const total = 96 * 1024 * 1024;
  const before = process.memoryUsage().rss;
  const res = await new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: `/stream?n=${total}` }, resolve).on('error', reject);
  });
  res.pause();
  await new Promise((resolve) => setTimeout(resolve, 1500));
  const grown = process.memoryUsage().rss - before;
  let received = 0;
  res.on('data', (d) => { received += d.length; });
  res.resume();  // a 'data' listener does not undo the pause
  await new Promise((resolve) => res.on('end', resolve));
  assert.strictEqual(received, total);
  assert.ok(grown < 48 * 1024 * 1024, `paused reader grew by ${grown} bytes`);
}

async function tls(port) {
  const ok = await fetch(https, { host: '127.0.0.1', port, path: '/data?n=2', servername: 'localhost', ca });
  assert.deepStrictEqual(settled(ok.events), ['socket', 'connect', 'ready', 'response 200', 'end', 'free']);
  const socket = ok.req.socket;
  assert.deepStrictEqual([socket.encrypted, socket.authorized, socket.authorizationError], [true, true, null]);
  const cert = socket.getPeerCertificate();
  assert.strictEqual(cert.subject.CN, 'localhost');
  assert.strictEqual(cert.issuer.CN, 'plim test CA');
  assert.match(cert.fingerprint256, /^([0-9A-F]{2}:){31}[0-9A-F]{2}$/);
  assert.ok(cert.raw.length > 100 && cert !== socket.getPeerCertificate());

  // A name the certificate does not carry, verification waived: the socket says so.
  const wrong = await fetch(https, { host: '127.0.0.1', port, path: '/data?n=2', servername: 'wrong.test', ca,
                                     rejectUnauthorized: false });
  assert.strictEqual(wrong.req.socket.authorized, false);
  assert.ok(wrong.req.socket.authorizationError);

  // Without the authority the request fails and nothing is sent.
  await assert.rejects(fetch(https, { host: '127.0.0.1', port, path: '/data', servername: 'localhost' }));
}

async function extraCaFromEnvironment(port) {
  const script = `require('https').get({host:'127.0.0.1',port:${port},path:'/data?n=3',servername:'localhost'},` +
                 `(r)=>{let b='';r.on('data',d=>b+=d);r.on('end',()=>console.log(r.statusCode,b,r.socket.authorized))})` +
                 `.on('error',e=>console.log('error',e.code))`;
  const file = path.join(certs, 'extra_ca_client.js');
  fs.writeFileSync(file, script);
  const out = cp.execFileSync(process.execPath, [file],
                              { env: { ...process.env, NODE_EXTRA_CA_CERTS: path.join(certs, 'ca.crt') } });
  assert.strictEqual(String(out).trim(), '200 ddd true');
}

async function opensslServer() {
  const server = cp.spawn('openssl', ['s_server', '-www', '-accept', '127.0.0.1:0', '-naccept', '1',
                                      '-cert', path.join(certs, 'leaf.crt'), '-key', path.join(certs, 'leaf.key')]);
  children.push(server);
  const port = await new Promise((resolve) => {
    let err = '';
    const look = (d) => {
      err += d;
      const m = /ACCEPT.*:(\d+)/.exec(err);
      if (m) resolve(Number(m[1]));
    };
    server.stdout.on('data', look);
    server.stderr.on('data', look);
  });
  const got = await fetch(https, { host: '127.0.0.1', port, path: '/', servername: 'localhost', ca,
                                   headers: { connection: 'close' } });
  assert.strictEqual(got.res.statusCode, 200);
  assert.strictEqual(got.req.socket.servername, 'localhost');
  assert.strictEqual(got.req.socket.getPeerCertificate().subject.CN, 'localhost');
}

(async () => {
  const port = await startPeer([]);
  await plain(port);
  await slowReader(port);
  const tlsPort = await startPeer([path.join(certs, 'leaf.crt'), path.join(certs, 'leaf.key')]);
  await tls(tlsPort);
  await extraCaFromEnvironment(tlsPort);
  await opensslServer();
  console.log('ok');
})().catch((e) => {
  console.log('FAIL', e && e.message, e && e.stack);
  process.exitCode = 1;
}).finally(() => {
  for (const child of children) child.kill('SIGTERM');
  fs.rmSync(certs, { recursive: true, force: true });
});
