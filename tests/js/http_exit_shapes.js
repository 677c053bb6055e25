// oracle: node
// Programs that end by themselves under Node.js end here too, with the same events in the
// same order: close-delimited and HTTP/1.0 answers from a net server, an upgraded socket whose
// peer half-closes, server.close with an idle keep-alive client, request and response time-outs, headers
// flushed before the body, a server socket time-out, a response nobody reads, the order of a
// client's events and its socket's over each kind of answer, and a response read only after
// its connection closed. Each shape runs once the one before it is over; the script then has
// nothing left and exits.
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

// The body is held back until the client has the flushed head.
async function headersFirst() {
  let endBody;
  const server = http.createServer((req, res) => {
    res.flushHeaders();
    endBody = () => res.end('late');
  });
  const port = await listen(server);
  await new Promise((resolve) => {
    http.get({ port, host: '127.0.0.1' }, (res) => {
      log('flushed response', res.statusCode);
      endBody();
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
      server.close(() => resolve(log('unread server closed')));
    });
  });
}

// The client's request and response events of one exchange, in order, as one line: a pooled
// connection's request closes after the response's 'end' and before its 'close'; any other
// request closes after both (the server's events interleave with these by timing, so only
// the client's are compared).
async function clientEventOrder(tag, serve, agent) {
  const server = serve.length === 1 ? net.createServer(serve) : http.createServer(serve);
  const port = await listen(server);
  const seen = [];
  let socketClosed;
  await new Promise((resolve) => {
    const req = http.get({ port, host: '127.0.0.1', agent });
    for (const name of ['finish', 'close']) req.on(name, () => seen.push('req ' + name));
    req.on('error', (e) => seen.push('req error ' + e.code));
    req.on('socket', (socket) => {
      for (const name of ['end', 'finish', 'close', 'free']) socket.on(name, () => seen.push('sock ' + name));
      socketClosed = new Promise((closed) => socket.once('close', closed));
    });
    req.on('response', (res) => {
      seen.push('response ' + res.httpVersion);
      res.on('data', (d) => seen.push('data ' + d));
      for (const name of ['end', 'close']) res.on(name, () => seen.push('res ' + name));
    });
    closedThen(req, resolve);
  });
  if (agent) agent.destroy();
  await new Promise((resolve) => server.close(resolve));
  // A pooled connection closes once the server lets its idle connections go.
  await socketClose(socketClosed);
  log(tag, seen.join(', '));
}
const rawAnswer = (answer) => (s) => s.on('data', () => s.end(answer));

// An idle pooled socket holds no loop: its close, which the server's own close brings about,
// is awaited with the loop held.
async function socketClose(closed) {
  const hold = setInterval(() => {}, 1000);
  await closed;
  clearInterval(hold);
}

// A keep-alive answer whose server ends the connection at once, read only after the
// connection closed: the request closes with its socket, and the response still ends.
async function readAfterClose(tag, answer) {
  const server = net.createServer(rawAnswer(answer));
  const port = await listen(server);
  const seen = [];
  await new Promise((resolve) => {
    const req = http.get({ port, host: '127.0.0.1' });
    for (const name of ['finish', 'close']) req.on(name, () => seen.push('req ' + name));
    req.on('socket', (socket) => {
      for (const name of ['end', 'finish', 'close', 'free']) socket.on(name, () => seen.push('sock ' + name));
    });
    req.on('response', (res) => {
      seen.push('response');
      req.socket.once('close', () => {
        log(tag, seen.join(', '));
        res.on('end', () => resolve(log(tag, 'read to its end')));
        res.resume();
      });
    });
  });
  await new Promise((resolve) => server.close(resolve));
}

// A client that misuses or cuts its request, or is cut by a time-out: its events in order,
// and the server then closes with every connection.
function watchClient(req, seen) {
  for (const name of ['finish', 'close']) req.on(name, () => seen.push('req ' + name));
  req.on('socket', (socket) => {
    for (const name of ['end', 'finish', 'close']) socket.on(name, () => seen.push('sock ' + name));
    seen.socketClosed = new Promise((closed) => socket.once('close', closed));
  });
  req.on('error', (e) => seen.push('req error ' + e.code));
  req.on('response', (res) => {
    seen.push('response ' + res.statusCode);
    res.on('data', (d) => seen.push('data ' + d));
    for (const name of ['end', 'close', 'aborted']) res.on(name, () => seen.push('res ' + name));
    res.on('error', (e) => seen.push('res error ' + e.code));
  });
}
async function clientShape(tag, handler, drive) {
  const server = http.createServer(handler);
  const port = await listen(server);
  const seen = [];
  await new Promise((resolve) => drive(port, seen, resolve, server));
  await new Promise((resolve) => {
    server.close(resolve);
    server.closeAllConnections();
  });
  // A kept connection closes once the server lets its connections go.
  await socketClose(seen.socketClosed);
  log(tag, seen.join(', '));
}
const echoBody = (req, res) => {
  req.resume();
  req.on('end', () => res.end('done'));
};
// The client's part of an exchange is over once its request has closed and so has the
// response, if one came (a pooled response closes after its request, a cut one may too);
// only the socket's own end is left, and that waits on the server.
function closedThen(req, done) {
  let responseClosed;
  req.on('response', (res) => { responseClosed = new Promise((closed) => res.on('close', closed)); });
  req.on('close', () => Promise.resolve(responseClosed).then(done));
}

// A server request's own events: its client leaves while the response is being written
// (the request, never read, is aborted), or its body is never read while the response ends
// (the body is discarded, and the request ends and closes).
async function serverRequestEvents(tag, answer, drive) {
  const seen = [];
  const server = http.createServer((req, res) => {
    req.on('aborted', () => seen.push('aborted'));
    req.on('error', (e) => seen.push('error ' + e.code + ' ' + e.message));
    req.on('end', () => seen.push('end'));
    answer(req, res);
  });
  const port = await listen(server);
  await new Promise((resolve) => {
    server.on('request', (req) => req.on('close', () => resolve(seen.push('close'))));
    drive(port);
  });
  await new Promise((resolve) => {
    server.close(resolve);
    server.closeAllConnections();
  });
  log(tag, seen.join(', '));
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
  await clientEventOrder('close-delimited', rawAnswer('HTTP/1.1 200 ok\r\n\r\nHello'));
  await clientEventOrder('HTTP/1.0', rawAnswer('HTTP/1.0 200 ok\r\n\r\nHello'));
  await clientEventOrder('HTTP/1.0 length', rawAnswer('HTTP/1.0 200 ok\r\nContent-Length: 5\r\n\r\nHello'));
  await clientEventOrder('length', rawAnswer('HTTP/1.1 200 ok\r\nContent-Length: 5\r\n\r\nHello'));
  await clientEventOrder('length, close',
                         rawAnswer('HTTP/1.1 200 ok\r\nContent-Length: 5\r\nConnection: close\r\n\r\nHello'));
  await clientEventOrder('chunked', rawAnswer('HTTP/1.1 200 ok\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nHello\r\n0\r\n\r\n'));
  await clientEventOrder('server', (req, res) => res.end('Hello'));
  await clientEventOrder('server, close', (req, res) => {
    res.setHeader('Connection', 'close');
    res.end('Hello');
  });
  await clientEventOrder('server, keep-alive agent', (req, res) => res.end('Hello'), new http.Agent({ keepAlive: true }));
  await clientEventOrder('server, no agent', (req, res) => res.end('Hello'), false);
  await readAfterClose('length, read after close', 'HTTP/1.1 200 ok\r\nContent-Length: 5\r\n\r\nHello');
  await readAfterClose('chunked, read after close',
                       'HTTP/1.1 200 ok\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nHello\r\n0\r\n\r\n');

  await clientShape('write after end', echoBody, (port, seen, done) => {
    const req = http.request({ port, host: '127.0.0.1', method: 'POST' });
    watchClient(req, seen);
    req.end('a');
    req.write('b', (e) => seen.push('write callback ' + e.code));
    closedThen(req, done);
  });
  await clientShape('destroyed twice', () => {}, (port, seen, done) => {
    const req = http.get({ port, host: '127.0.0.1' });
    watchClient(req, seen);
    req.on('socket', () => {
      req.destroy(new Error('first'));
      req.destroy(new Error('second'));
    });
    req.on('error', (e) => seen.push('message ' + e.message));
    closedThen(req, done);
  });
  await clientShape('headers flushed first', echoBody, (port, seen, done, server) => {
    const req = http.request({ port, host: '127.0.0.1', method: 'POST' });
    watchClient(req, seen);
    req.flushHeaders();
    // The body follows only once the server has the head.
    server.once('request', () => req.end('body'));
    closedThen(req, done);
  });
  await clientShape('response destroyed midway', (req, res) => res.write('part'), (port, seen, done) => {
    const req = http.get({ port, host: '127.0.0.1' });
    watchClient(req, seen);
    req.on('response', (res) => res.once('data', () => res.destroy()));
    closedThen(req, done);
  });
  await clientShape('request destroyed midway', (req, res) => res.write('part'), (port, seen, done) => {
    const req = http.get({ port, host: '127.0.0.1' });
    watchClient(req, seen);
    req.on('response', (res) => res.once('data', () => {
      req.destroy();
      req.destroy();
    }));
    closedThen(req, done);
  });
  let cut;
  await clientShape('server cuts the response', (req, res) => {
    res.write('part');
    cut = () => res.socket.destroy();
  }, (port, seen, done) => {
    const req = http.get({ port, host: '127.0.0.1' });
    watchClient(req, seen);
    // The server cuts the connection once the client has read the part it wrote.
    req.on('response', (res) => res.once('data', () => cut()));
    closedThen(req, done);
  });
  await clientShape('request time-out', () => {}, (port, seen, done) => {
    const req = http.get({ port, host: '127.0.0.1' });
    watchClient(req, seen);
    req.setTimeout(50, () => {
      seen.push('timeout');
      req.destroy();
    });
    closedThen(req, done);
  });
  await clientShape('response time-out', (req, res) => res.write('part'), (port, seen, done) => {
    const req = http.get({ port, host: '127.0.0.1' });
    watchClient(req, seen);
    req.on('response', (res) => res.setTimeout(50, () => {
      seen.push('response timeout');
      res.destroy();
    }));
    closedThen(req, done);
  });
  // A request not yet ended takes its socket at once: its body goes out once it has one,
  // its time-out counts, and a refused connection fails it.
  await clientShape('body written on its socket', echoBody, (port, seen, done) => {
    const req = http.request({ port, host: '127.0.0.1', method: 'POST' });
    watchClient(req, seen);
    req.on('socket', () => req.end('late body'));
    closedThen(req, done);
  });
  await clientShape('not ended, timed out', () => {}, (port, seen, done) => {
    const req = http.request({ port, host: '127.0.0.1', method: 'POST' });
    watchClient(req, seen);
    req.setTimeout(50, () => {
      seen.push('timeout');
      req.destroy();
    });
    closedThen(req, done);
  });
  // Nothing listens on port 1 and no test binds it, so the connect is refused; a port found
  // free and closed again could be taken by a test running beside this one.
  await new Promise((resolve) => {
    const seen = [];
    const req = http.request({ port: 1, host: '127.0.0.1' });
    req.on('socket', () => seen.push('socket'));
    req.on('error', (e) => seen.push('error ' + (['ECONNREFUSED', 'ERR_HTTP_SOCKET'].includes(e.code) ? 'refused' : e.code)));
    req.on('close', () => resolve(log('not ended, port closed', seen.concat('close').join(', '))));
  });
  await serverRequestEvents('client leaves mid-response', (req, res) => res.write('hello'), (port) => {
    const req = http.get({ port, host: '127.0.0.1' }, (res) => {
      res.on('error', () => {});
      req.destroy();
    });
    req.on('error', () => {});
  });
  await serverRequestEvents('body never read', (req, res) => res.end('ok'), (port) => {
    const req = http.request({ port, host: '127.0.0.1', method: 'POST', agent: false }, (res) => res.resume());
    req.end('a body nobody reads');
  });
  const agent = new http.Agent({ keepAlive: true, timeout: 50 });
  await clientShape('agent closes its idle socket', (req, res) => res.end('x'), (port, seen, done) => {
    const req = http.get({ port, host: '127.0.0.1', agent });
    watchClient(req, seen);
    req.on('socket', (s) => s.on('close', () => {
      seen.push('idle socket close');
      done();
    }));
  });
})();
