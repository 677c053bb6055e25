// oracle: node
// Requests between a script client and a script server as both sides see them: event order,
// header shapes with duplicates, status texts, framing, pooled sockets and timeouts.
'use strict';
const http = require('http');

const hidden = new Set(['date', 'connection', 'keep-alive']);
const visibleRaw = (raw) => raw.filter((_, i) => i % 2 === 0 ? !hidden.has(raw[i].toLowerCase()) : !hidden.has(raw[i - 1].toLowerCase()));
const visible = (headers) => Object.fromEntries(Object.entries(headers).filter(([k]) => !hidden.has(k)));

function withServer(handler, body) {
  return new Promise((resolve) => {
    const server = http.createServer(handler);
    server.listen(0, '127.0.0.1', async () => {
      const result = await body(server.address().port);
      server.close(() => resolve(result));
      server.closeAllConnections();
    });
  });
}

// `during(req)` runs once the request is sent.
function get(options, during) {
  return new Promise((resolve) => {
    const log = [];
    let response;
    const req = http.request(options, (res) => {
      response = res;
      log.push(`response ${res.statusCode} ${res.statusMessage} ${res.httpVersion}`);
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => log.push(`end ${JSON.stringify(body)} complete=${res.complete}`));
    });
    req.on('socket', () => log.push('socket'));
    req.on('finish', () => log.push('finish'));
    req.on('timeout', () => { log.push('timeout'); req.destroy(); });
    req.on('error', (e) => log.push(`error ${['ECONNREFUSED', 'ERR_HTTP_SOCKET', 'ERR_HTTP_REQUEST_FAILED'].includes(e.code) ? 'refused' : e.message}`));
    // Only the order up to the response is compared: the request's 'close' and the body's
    // 'end' may come in either order here.
    req.on('close', () => setTimeout(() => resolve({ log, req, res: response }), 20));
    if (options.body) req.write(options.body);
    req.end();
    if (during) during(req);
  });
}

let heard;
const sockets = new Set();
const cases = [
  ['duplicate headers and a status text', (req, res) => {
    res.setHeader('X-Dup', ['1', '2']);
    res.setHeader('Set-Cookie', ['a=1', 'b=2']);
    res.setHeader('Content-Type', 'text/plain');
    console.log('server headers', JSON.stringify(res.getHeaders()), JSON.stringify(res.getHeaderNames()));
    res.writeHead(201, 'Made It', { 'X-Late': 'yes' });
    res.end('made');
  }, async (port) => {
    const { log, res } = await get({ host: '127.0.0.1', port, path: '/a?b=1', headers: { 'X-Req': ['p', 'q'] } });
    console.log(log.join(' | '));
    console.log('headers', JSON.stringify(visible(res.headers)));
    console.log('distinct', JSON.stringify(visible(res.headersDistinct)));
    console.log('raw', JSON.stringify(visibleRaw(res.rawHeaders)));
  }],
  ['request as the server sees it', (req, res) => {
    console.log('server', req.method, req.url, req.httpVersion, JSON.stringify(req.headers['x-req']),
                JSON.stringify(req.headersDistinct['x-req']));
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      console.log('server body', JSON.stringify(body), req.complete);
      res.end();
    });
  }, async (port) => {
    const { log } = await get({ host: '127.0.0.1', port, method: 'POST', path: '/p', body: 'payload',
                                headers: { 'X-Req': ['p', 'q'] } });
    console.log(log.join(' | '));
  }],
  ['framing: writes without a length go chunked', (req, res) => {
    res.write('one ');
    res.end('two');
  }, async (port) => {
    const { log, res } = await get({ host: '127.0.0.1', port, path: '/' });
    console.log(log.join(' | '), res.headers['transfer-encoding'], res.headers['content-length']);
  }],
  ['pooled sockets', (req, res) => res.end('x'), async (port) => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const first = await get({ host: '127.0.0.1', port, path: '/1', agent });
    await new Promise((resolve) => setImmediate(resolve));
    console.log('free after first', Object.keys(agent.freeSockets).length, Object.keys(agent.sockets).length);
    const second = await get({ host: '127.0.0.1', port, path: '/2', agent });
    console.log('reused', first.req.reusedSocket, second.req.reusedSocket);
    agent.destroy();
  }],
  // Each request starts from the previous response's 'end': its socket is free by then.
  ['a keep-alive agent reuses one socket for requests in sequence', (req, res) => {
    sockets.add(req.socket);
    res.end('x');
  }, async (port) => {
    sockets.clear();
    const agent = new http.Agent({ keepAlive: true });
    let reused = 0;
    for (let i = 0; i < 200; i++) {
      const { req } = await new Promise((resolve) => {
        const req = http.get({ host: '127.0.0.1', port, path: '/', agent }, (res) => {
          res.resume();
          res.on('end', () => resolve({ req }));
        });
      });
      if (req.reusedSocket) reused++;
    }
    console.log('connections', sockets.size, 'reused', reused);
    agent.destroy();
  }],
  // What a socket 'timeout' handler of a client library does: the request fails as a lost
  // connection, and then closes, so nothing holds the process.
  ['socket destroyed before the answer', () => heard(), async (port) => {
    const asked = new Promise((resolve) => { heard = resolve; });
    const sent = (req) => new Promise((resolve) => req.once('finish', resolve));
    const { log } = await get({ host: '127.0.0.1', port, path: '/' },
                              (req) => Promise.all([asked, sent(req)]).then(() => req.socket.destroy()));
    console.log(log.join(' | '));
  }],
  ['agent: false opens a connection per request', (req, res) => {
    sockets.add(req.socket);
    res.end('x');
  }, async (port) => {
    for (const headers of [{}, { connection: 'keep-alive' }]) {
      sockets.clear();
      for (let i = 0; i < 3; i++) await get({ host: '127.0.0.1', port, path: '/', agent: false, headers });
      console.log(JSON.stringify(headers), 'connections', sockets.size);
    }
  }],
  ['timeout', (req, res) => setTimeout(() => res.end('late'), 400), async (port) => {
    const { log } = await get({ host: '127.0.0.1', port, path: '/', timeout: 50 });
    console.log(log.filter((x) => !x.startsWith('error')).join(' | '));
  }],
];

(async () => {
  for (const [name, handler, body] of cases) {
    console.log('--', name);
    await withServer(handler, body);
  }
  // Once the timed-out exchange is long over, a refused connect: its socket's close can reach
  // the script before the exchange's error, which must still arrive.
  await new Promise((resolve) => setTimeout(resolve, 600));
  const { log } = await get({ host: '127.0.0.1', port: 1, path: '/' });
  console.log('-- refused:', log.join(' | '));
})();
