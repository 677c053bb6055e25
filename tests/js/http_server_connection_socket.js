// oracle: node
// The socket of a server connection. A handler may write on it itself, and end it: the bytes
// reach the peer, the end half-closes the connection (the peer sees an answer cut short, or
// the raw answer the bytes made), and the program ends. And the socket's own events follow
// how its connection ended: 'end' for the peer's end, 'finish' for the server's, then
// 'close'. A request the handler destroys before reading it whole is aborted and takes its
// connection with it. Each side's events are listed on their own.
'use strict';
const http = require('http');
const net = require('net');

const rawAnswer = 'HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi';
const rows = [
  ['res.socket.end()', (req, res) => res.socket.end()],
  ['req.socket.end()', (req) => req.socket.end()],
  ['res.connection.end()', (req, res) => res.connection.end()],
  ['socket.end(raw answer)', (req, res) => res.socket.end(rawAnswer)],
  ['socket.write(raw answer), end()', (req, res) => {
    res.socket.write(rawAnswer.slice(0, 20));
    res.socket.write(Buffer.from(rawAnswer.slice(20)), () => res.socket.end());
  }],
];

async function row([name, handler]) {
  const client = [];
  const server = [];
  let ends = 2;
  const srv = http.createServer((req, res) => {
    for (const event of ['finish', 'end', 'close']) req.socket.on(event, () => server.push(event));
    req.socket.on('close', () => --ends || done());
    handler(req, res);
  });
  let done;
  const over = new Promise((resolve) => { done = resolve; });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  const req = http.get({ port: srv.address().port, host: '127.0.0.1', agent: false }, (res) => {
    client.push(`response ${res.statusCode}`);
    res.on('data', (d) => client.push(`data ${d}`));
    res.on('end', () => client.push('end'));
  });
  req.on('error', (e) => client.push(`error ${e.code} ${e.message}`));
  req.on('close', () => {
    client.push('close');
    --ends || done();
  });
  await over;
  await new Promise((resolve) => srv.close(resolve));
  console.log(`${name}: client ${client.join(', ')}; server socket ${server.join(', ')}`);
}

// The server socket's events for each way a connection ends, with what the client saw.
const endings = [
  ['Connection: close', (port, done) => http.get({ port, host: '127.0.0.1', agent: false, headers: { connection: 'close' } },
    (res) => res.resume().on('end', done))],
  ['client without agent', (port, done) => http.get({ port, host: '127.0.0.1', agent: false }, (res) => res.resume().on('end', done))],
  ['keep-alive agent destroyed', (port, done) => {
    const agent = new http.Agent({ keepAlive: true });
    http.get({ port, host: '127.0.0.1', agent }, (res) => res.resume().on('end', () => {
      agent.destroy();
      done();
    }));
  }],
  ['peer half-closes after its request', (port, done) => {
    const c = net.connect(port, '127.0.0.1', () => c.end('GET / HTTP/1.1\r\nHost: x\r\n\r\n'));
    c.resume().on('end', done);
  }],
  ['HTTP/1.0 request', (port, done) => {
    const c = net.connect(port, '127.0.0.1', () => c.write('GET / HTTP/1.0\r\n\r\n'));
    c.resume().on('end', () => {
      c.end();
      done();
    });
  }],
  ['peer cuts before the answer', (port, done) => {
    const c = net.connect(port, '127.0.0.1', () => c.write('GET /wait HTTP/1.1\r\nHost: x\r\n\r\n'));
    c.on('data', () => {});
    setImmediate(function cut() {
      if (!pending) return setImmediate(cut);
      c.destroy();
      done();
    });
  }],
];
let pending = null;

async function ending([name, drive]) {
  const seen = [];
  let closed;
  const socketClosed = new Promise((resolve) => { closed = resolve; });
  const srv = http.createServer((req, res) => {
    if (req.url === '/wait') {
      pending = res;
      return;
    }
    res.end('ok');
  });
  srv.on('connection', (socket) => {
    for (const event of ['end', 'finish']) socket.on(event, () => seen.push(event));
    socket.on('close', () => {
      seen.push('close');
      closed();
    });
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  await new Promise((resolve) => drive(srv.address().port, resolve));
  await socketClosed;
  pending = null;
  await new Promise((resolve) => srv.close(resolve));
  console.log(`${name}: server socket ${seen.join(', ')}`);
}

// The handler destroys its request: the request is aborted, its response and socket close,
// and the client sees the connection cut.
const destroyed = [
  ['request destroyed at once', 'GET', (req) => req.destroy()],
  ['request destroyed with an error it listens for', 'GET', (req, log) => {
    req.on('error', (e) => log(`req error ${e.message}`));
    req.destroy(new Error('mine'));
  }],
  ['request destroyed midway through its body', 'POST', (req) => req.once('data', () => req.destroy())],
];

async function destroyedRequest([name, method, handler]) {
  const client = [];
  const server = [];
  const log = (text) => server.push(text);
  let left = 2;
  let done;
  const over = new Promise((resolve) => { done = resolve; });
  const srv = http.createServer((req, res) => {
    for (const event of ['aborted', 'end', 'close']) req.on(event, () => log(`req ${event}`));
    for (const event of ['finish', 'close']) res.on(event, () => log(`res ${event}`));
    req.socket.on('close', () => {
      log('socket close');
      --left || done();
    });
    handler(req, log);
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  const req = http.request({ port: srv.address().port, host: '127.0.0.1', method, agent: false }, (res) => {
    client.push(`response ${res.statusCode}`);
    res.resume();
  });
  req.on('error', (e) => client.push(`error ${e.code}`));
  req.on('close', () => {
    client.push('close');
    --left || done();
  });
  if (method === 'POST') {
    req.write('x'.repeat(1000));  // the rest never comes: the server cuts first
  } else {
    req.end();
  }
  await over;
  await new Promise((resolve) => srv.close(resolve));
  console.log(`${name}: client ${client.join(', ')}; server ${server.join(', ')}`);
}

(async () => {
  for (const r of rows) await row(r);
  for (const e of endings) await ending(e);
  for (const d of destroyed) await destroyedRequest(d);
})();
process.on('exit', (code) => console.log('exit', code));
