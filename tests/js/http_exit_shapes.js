// oracle: node
// Programs that end by themselves under Node.js end here too, with the same events in the
// same order: close-delimited and HTTP/1.0 answers from a net server, an upgraded socket whose
// peer half-closes, server.close with an idle keep-alive client, a request time-out, headers
// flushed before the body, a server socket time-out and a response nobody reads. Each shape
// runs once the one before it is over; the script then has nothing left and exits.
'use strict';
const http = require('http');
const net = require('net');

const log = (...args) => console.log(...args);
const listen = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));

// A net server that answers every request with `answer` and ends; the client's 'end' closes it.
async function closeDelimited(answer) {
  const server = net.createServer((s) => s.on('data', () => s.end(answer)));
  const port = await listen(server);
  await new Promise((resolve) => {
    http.get({ port, host: '127.0.0.1' }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => {
        log('end', res.httpVersion, res.statusCode, body);
        server.close(() => resolve(log('server closed')));
      });
    });
  });
}

async function upgradedPeerEnds() {
  const server = http.createServer();
  server.on('upgrade', (req, socket) => {
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n');
    socket.on('data', (d) => log('upgraded data', String(d)));
    socket.on('end', () => {
      log('upgraded end');
      socket.end();
    });
    socket.on('close', () => {
      log('upgraded close');
      server.close();
    });
  });
  const port = await listen(server);
  await new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1', () => c.write('GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n'));
    c.once('data', () => c.end('bye'));
    c.resume();
    server.on('close', resolve);
  });
}

async function idleKeepAliveClient() {
  const agent = new http.Agent({ keepAlive: true });
  const server = http.createServer((req, res) => res.end('ok'));
  const port = await listen(server);
  await new Promise((resolve) => {
    http.get({ port, host: '127.0.0.1', agent }, (res) => {
      res.resume();
      res.on('end', () => server.close(() => resolve(log('keep-alive server closed'))));
    });
  });
}

async function requestTimeout() {
  const server = http.createServer(() => {});
  const port = await listen(server);
  await new Promise((resolve) => {
    const req = http.get({ port, host: '127.0.0.1', timeout: 100 });
    req.on('timeout', () => {
      log('request timeout');
      req.destroy();
    });
    req.on('error', (e) => log('request error', e.code, e.message));
    req.on('close', () => {
      log('request close');
      server.close(resolve);
      server.closeAllConnections();
    });
  });
}

async function headersFirst() {
  const server = http.createServer((req, res) => {
    res.flushHeaders();
    setTimeout(() => res.end('late'), 50);
  });
  const port = await listen(server);
  await new Promise((resolve) => {
    http.get({ port, host: '127.0.0.1' }, (res) => {
      log('flushed response', res.statusCode);
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => server.close(() => resolve(log('flushed end', body))));
    });
  });
}

async function serverSocketTimeout() {
  const server = http.createServer(() => {});
  server.setTimeout(100, (socket) => {
    log('server timeout');
    socket.destroy();
  });
  const port = await listen(server);
  await new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1', () => c.write('GET / HTTP/1.1\r\nHost: x\r\n\r\n'));
    c.on('close', () => server.close(() => resolve(log('timed-out client closed'))));
    c.resume();
  });
}

// The response is never read: it keeps nothing alive once the server is gone.
async function unreadResponse() {
  const server = http.createServer((req, res) => res.end('ok'));
  const port = await listen(server);
  await new Promise((resolve) => {
    http.get({ port, host: '127.0.0.1' }, () => {
      log('unread response');
      setTimeout(() => server.close(() => resolve(log('unread server closed'))), 50);
    });
  });
}

process.on('exit', (code) => log('exit', code));
(async () => {
  await closeDelimited('HTTP/1.1 200 ok\r\n\r\nHello');
  await closeDelimited('HTTP/1.0 200 ok\r\nContent-Type: text/plain\r\n\r\nHello 1.0');
  await upgradedPeerEnds();
  await idleKeepAliveClient();
  await requestTimeout();
  await headersFirst();
  await serverSocketTimeout();
  await unreadResponse();
})();
