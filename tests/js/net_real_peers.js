// Script sockets against real peers started here on loopback: a python3 peer that shuts
// its sending side (allowHalfOpen true and false), curl against a script server, a script
// client fetching from python3's http.server, and 200 MiB piped from a Readable into a
// python3 sink that must receive them byte-exact.
// runner-timeout: 600
'use strict';
const assert = require('assert');
const cp = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const net = require('net');
const os = require('os');
const { Readable } = require('stream');

const once = (emitter, name) => new Promise((resolve) => emitter.once(name, (...args) => resolve(args)));

// A python3 child that prints its port once ready; `code` runs with a bound socket `s`.
function pythonPeer(code) {
  const text = 'import socket,sys,hashlib,time\ns=socket.socket()\ns.bind(("127.0.0.1",0))\ns.listen(1)\n' +
               'print(s.getsockname()[1],flush=True)\n' + code;
  const child = cp.spawn('python3', ['-c', text]);
  let out = '';
  child.stdout.on('data', (d) => { out += String(d); });
  const port = new Promise((resolve) => {
    const check = () => (out.includes('\n') ? resolve(Number(out.split('\n')[0])) : setTimeout(check, 5));
    check();
  });
  const done = new Promise((resolve) => child.on('close', () => resolve(out.split('\n').slice(1).join('\n').trim())));
  return { port, done };
}

async function halfClose(allowHalfOpen) {
  // The peer sends, shuts its sending side, then reads until our side ends.
  const peer = pythonPeer('c,_=s.accept()\nc.sendall(b"ping")\nc.shutdown(socket.SHUT_WR)\n' +
                          'got=b""\nwhile True:\n  d=c.recv(100)\n  if not d: break\n  got+=d\nprint(got.decode())\n');
  const socket = net.connect({ port: await peer.port, host: '127.0.0.1', allowHalfOpen });
  const events = [];
  socket.on('data', (d) => events.push('data ' + d));
  socket.on('end', () => {
    events.push('end');
    if (allowHalfOpen) setTimeout(() => socket.end('late reply'), 20);
  });
  socket.on('finish', () => events.push('finish'));
  await once(socket, 'close');
  events.push('close');
  return [events, await peer.done];
}

async function curlToScriptServer() {
  const server = net.createServer((s) => {
    let request = '';
    s.on('data', (d) => {
      request += d;
      if (request.includes('\r\n\r\n')) {
        s.end('HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello');
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const curl = cp.spawn('curl', ['-s', '--max-time', '10', `http://127.0.0.1:${server.address().port}/x`]);
  let body = '';
  curl.stdout.on('data', (d) => { body += d; });
  await once(curl, 'close');
  server.close();
  return body;
}

async function fetchFromHttpServer() {
  const dir = fs.mkdtempSync(os.tmpdir() + '/net-peers-');
  fs.writeFileSync(dir + '/file.txt', 'served by python');
  // The server takes a free port itself and names it: a port freed for it to take could be
  // handed to another process's connection in between.
  const server = cp.spawn('python3', ['-u', '-m', 'http.server', '0', '--bind', '127.0.0.1', '--directory', dir],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  let banner = '';
  const port = await new Promise((resolve) => {
    server.stdout.on('data', (d) => {
      banner += d;
      const found = / port (\d+) /.exec(banner);
      if (found) resolve(Number(found[1]));
    });
  });
  const text = await new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    let got = '';
    s.on('data', (d) => { got += d; });
    s.on('error', () => resolve(''));
    s.on('close', () => resolve(got));
    s.on('connect', () => s.write('GET /file.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n'));
  });
  server.kill('SIGTERM');
  fs.rmSync(dir, { recursive: true });
  return text.split('\r\n\r\n')[1];
}

async function pipeToSink() {
  const total = 200 * 1024 * 1024;
  const peer = pythonPeer('c,_=s.accept()\nh=hashlib.sha256()\nn=0\nwhile True:\n  d=c.recv(1<<20)\n  if not d: break\n' +
                          '  h.update(d)\n  n+=len(d)\nprint(n,h.hexdigest())\n');
  const chunk = crypto.randomBytes(1 << 20);
  const hash = crypto.createHash('sha256');
  let sent = 0;
  let peakRss = 0;
  const source = new Readable({
    read() {
      peakRss = Math.max(peakRss, process.memoryUsage().rss);
      if (sent >= total) {
        this.push(null);
        return;
      }
      hash.update(chunk);
      sent += chunk.length;
      this.push(chunk);
    },
  });
  const socket = net.connect(await peer.port, '127.0.0.1');
  const startRss = process.memoryUsage().rss;
  source.pipe(socket);
  const [count, digest] = (await peer.done).split(' ');
  return { count: Number(count), same: digest === hash.digest('hex'), growthMiB: (peakRss - startRss) / 1048576 };
}

(async () => {
  assert.deepStrictEqual(await halfClose(false), [['data ping', 'end', 'finish', 'close'], '']);
  assert.deepStrictEqual(await halfClose(true), [['data ping', 'end', 'finish', 'close'], 'late reply']);
  assert.strictEqual(await curlToScriptServer(), 'hello');
  assert.strictEqual(await fetchFromHttpServer(), 'served by python');
  const piped = await pipeToSink();
  assert.strictEqual(piped.count, 200 * 1024 * 1024);
  assert.ok(piped.same, 'the sink received other bytes');
  // A sanitizer's allocator keeps freed memory in quarantine, so RSS says nothing there.
  if (!process.env.PLIM_SANITIZED) assert.ok(piped.growthMiB < 64, `RSS grew by ${piped.growthMiB} MiB while piping`);
  console.log('net real peers ok');
})().catch((e) => {
  console.log(e.stack || e);
  process.exitCode = 1;
});
