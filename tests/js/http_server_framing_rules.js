// The framing rules this host holds where a Node.js server is looser: a script's own
// Transfer-Encoding without chunked last leaves the body to run to the connection's close;
// request versions other than 1.0 and 1.1, and a Host trailer, are refused through
// 'clientError'; a 1.0 request is answered in 1.0. A trailer named like a header stays out of
// the headers on both the server and the client.
'use strict';
const assert = require('assert');
const http = require('http');
const net = require('net');

const path = require('path');

const { listen, exchange } =
  require(path.join(path.dirname(path.resolve(process.argv[1])), 'http_fixtures', 'raw_exchange.js'));

async function scriptCodings() {
  const server = http.createServer((req, res) => {
    res.setHeader('Transfer-Encoding', 'gzip');
    res.end('raw bytes');
  });
  await listen(server);
  // The second request is never answered: the first response ends only with the connection.
  const got = await exchange(server.address().port, 'GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n');
  const [head, body] = got.split('\r\n\r\n');
  assert.match(head, /^HTTP\/1\.1 200 OK\r\n/);
  assert.match(head, /\r\nTransfer-Encoding: gzip(\r\n|$)/);
  assert.doesNotMatch(head, /Content-Length/i);
  assert.match(head, /\r\nConnection: close(\r\n|$)/);
  assert.strictEqual(body, 'raw bytes');
  server.close();
  console.log('a coding other than chunked runs to the close');
}

async function refusedRequests() {
  const served = [];
  const errors = [];
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      served.push(`${req.method} ${req.url} ${req.httpVersion} ${JSON.stringify(req.trailers)}`);
      res.end('ok');
    });
  });
  server.on('clientError', (err, socket) => {
    errors.push(err.code);
    socket.destroy();
  });
  await listen(server);
  const { port } = server.address();
  const next = 'GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n';
  const rows = [
    ['GET /\r\n\r\n' + next, 'HPE_INVALID_VERSION'],
    ['GET / HTTP/2.0\r\nHost: x\r\n\r\n' + next, 'HPE_INVALID_VERSION'],
    ['GET / HTTP/1.2\r\nHost: x\r\n\r\n' + next, 'HPE_INVALID_VERSION'],
    ['POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nHost: y\r\n\r\n' + next,
     'HPE_INVALID_HEADER_TOKEN'],
  ];
  for (const [raw, code] of rows) {
    served.length = errors.length = 0;
    const got = await exchange(port, raw);
    assert.deepStrictEqual({ served, errors, got }, { served: [], errors: [code], got: '' }, JSON.stringify(raw));
  }
  served.length = 0;
  const got = await exchange(port, 'GET /old HTTP/1.0\r\nHost: x\r\n\r\n');
  assert.match(got, /^HTTP\/1\.0 200 OK\r\n/);
  assert.deepStrictEqual(served, ['GET /old 1.0 {}']);
  server.close();
  console.log('versions and a Host trailer refused, 1.0 answered in 1.0');
}

async function clientTrailers() {
  const peer = net.createServer((socket) => {
    socket.once('data', () => {
      socket.end('HTTP/1.1 200 OK\r\nX-A: early\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n' +
                 'x-a: late\r\nLocation: /elsewhere\r\n\r\n');
    });
  });
  await listen(peer);
  const seen = await new Promise((resolve, reject) => {
    http.get({ port: peer.address().port, host: '127.0.0.1', agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve({ headers: res.headers, trailers: res.trailers, rawTrailers: res.rawTrailers }));
    }).on('error', reject);
  });
  assert.strictEqual(seen.headers['x-a'], 'early');
  assert.strictEqual(seen.headers.location, undefined);
  assert.strictEqual(JSON.stringify(seen.trailers), '{"x-a":"late","location":"/elsewhere"}');
  assert.deepStrictEqual(seen.rawTrailers, ['x-a', 'late', 'Location', '/elsewhere']);
  peer.close();
  console.log('client trailers kept apart from headers');
}

(async () => {
  await scriptCodings();
  await refusedRequests();
  await clientTrailers();
})();
