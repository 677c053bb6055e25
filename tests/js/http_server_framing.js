// oracle: node
// How a script server frames what it sends and refuses what it cannot frame. Script responses
// in every header form (setHeader, writeHead with an object, pairs or a flat list), ended
// at once or after writes, with string and Buffer bodies, are read raw off the wire; a body
// that looks like a chunked message's end must stay inside the body. Raw requests whose
// head a peer could read differently are refused through 'clientError' with the parser's
// code, and nothing after them is served.
'use strict';
const http = require('http');

const path = require('path');

const { listen, exchange } =
  require(path.join(path.dirname(path.resolve(process.argv[1])), 'http_fixtures', 'raw_exchange.js'));

// The response bytes without the Date line, whose value changes.
const withoutDate = (text) => text.replace(/\r\nDate: [^\r]*/g, '');

const smuggled = '0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nevil';
const heads = [
  ['setHeader Transfer-Encoding', (res) => res.setHeader('Transfer-Encoding', 'chunked')],
  ['setHeader Transfer-Encoding with a coding first', (res) => res.setHeader('Transfer-Encoding', 'gzip, chunked')],
  ['writeHead Transfer-Encoding', (res) => res.writeHead(200, { 'Transfer-Encoding': 'chunked' })],
  ['setHeader Content-Length', (res) => res.setHeader('Content-Length', String(Buffer.byteLength(smuggled)))],
  ['writeHead object with an array', (res) => res.writeHead(200, { 'Set-Cookie': ['a=1', 'b=2'], 'X-One': 'x' })],
  ['writeHead pairs', (res) => res.writeHead(200, [['Set-Cookie', 'a=1'], ['Set-Cookie', 'b=2'], ['X-One', 'x']])],
  ['writeHead flat list', (res) => res.writeHead(200, ['Set-Cookie', 'a=1', 'Set-Cookie', 'b=2', 'X-One', 'x'])],
  ['writeHead with a reason and pairs', (res) => res.writeHead(201, 'Made', [['X-One', 'x']])],
  ['nothing set', () => {}],
];
const bodies = [
  ['end(string)', (res) => res.end(smuggled)],
  ['end(Buffer)', (res) => res.end(Buffer.from(smuggled))],
  ['write+end', (res) => { res.write(smuggled.slice(0, 5)); res.end(smuggled.slice(5)); }],
  ['write(Buffer)+end()', (res) => { res.write(Buffer.from(smuggled)); res.end(); }],
];

async function scriptResponses() {
  let current;
  const server = http.createServer((req, res) => current(res));
  await listen(server);
  const { port } = server.address();
  for (const [headName, head] of heads) {
    for (const [bodyName, body] of bodies) {
      // A first chunk that the same turn's bare end follows goes with it, whole and with its
      // length, where Node.js sends it chunked: framed soundly either way, so left out.
      if (headName === 'nothing set' && bodyName === 'write(Buffer)+end()') continue;
      current = (res) => { head(res); body(res); };
      const raw = await exchange(port, 'GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
      console.log(`${headName} / ${bodyName}: ${JSON.stringify(withoutDate(raw))}`);
    }
  }
  // A kept-alive connection: the smuggled-looking body is one response, and the request
  // after it gets the second.
  let n = 0;
  current = (res) => {
    res.setHeader('Transfer-Encoding', 'chunked');
    res.end(++n === 1 ? smuggled : 'second');
  };
  const raw = await exchange(port, 'GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
  console.log('kept alive:', (raw.match(/^HTTP\/1\.1 \d+/gm) || []).length, 'status lines;',
              JSON.stringify(raw.replace(/\r\n(Date|Connection|Keep-Alive): [^\r]*/g, '')));
  // And the host's own client reads it as one body.
  current = (res) => { res.setHeader('Transfer-Encoding', 'chunked'); res.end(smuggled); };
  const got = await new Promise((resolve, reject) => {
    http.get({ port, host: '127.0.0.1', path: '/' }, (res) => {
      let text = '';
      res.setEncoding('latin1');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve(text));
    }).on('error', reject);
  });
  console.log('own client body equals:', got === smuggled);
  server.closeAllConnections();
  server.close();
}

async function refusedHeads() {
  const bad = [
    ['status message with CR LF', (res) => res.writeHead(200, 'OK\r\nSet-Cookie: x')],
    ['status message with LF set as a property', (res) => { res.statusMessage = 'OK\nX: y'; res.end('z'); }],
    ['flat list of odd length', (res) => res.writeHead(200, ['X-One', 'x', 'X-Two'])],
  ];
  let current;
  const server = http.createServer((req, res) => {
    try {
      current(res);
      console.log('  no throw');
    } catch (e) {
      console.log('  threw', e.name, e.code, e.code === 'ERR_INVALID_CHAR' ? e.message : '');
    }
    if (!res.writableEnded) res.destroy();
  });
  await listen(server);
  for (const [name, fn] of bad) {
    current = fn;
    console.log(name);
    const raw = await exchange(server.address().port, 'GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
    console.log('  sent:', JSON.stringify(raw));
  }
  server.close();
}

async function refusedRequests() {
  const next = 'GET /next HTTP/1.1\r\nHost: x\r\n\r\n';
  const chunkedHead = 'POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n';
  const rows = [
    ['Content-Length : 3', `POST /p HTTP/1.1\r\nHost: x\r\nContent-Length : 3\r\n\r\nabc${next}`],
    ['Transfer-Encoding : chunked', `POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n${next}`],
    ['folded Transfer-Encoding', `POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n${next}`],
    ['folded Content-Length', `POST /p HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 3\r\n\r\nabc${next}`],
    ['Content-Length folded into X-A', `POST /p HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n Content-Length: 3\r\n\r\nabc${next}`],
    ['HTTP/9.9', `GET / HTTP/9.9\r\nHost: x\r\n\r\n${next}`],
    ['Content-Length trailer', `${chunkedHead}3\r\nabc\r\n0\r\nContent-Length: 5\r\n\r\n${next}`],
    ['Transfer-Encoding trailer', `${chunkedHead}3\r\nabc\r\n0\r\nTransfer-Encoding: chunked\r\n\r\n${next}`],
    ['bad chunk size', `${chunkedHead}zz\r\nabc\r\n0\r\n\r\n${next}`],
    ['chunk data ended by LF', `${chunkedHead}3\r\nabc\n0\r\n\r\n${next}`],
    ['gzip only', `POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc${next}`],
    ['trailer named like a header', `${chunkedHead}3\r\nabc\r\n0\r\nX-A: late\r\n\r\n${next}`.replace('Host: x', 'Host: x\r\nX-A: early')],
    ['HTTP/1.0', 'GET /old HTTP/1.0\r\nHost: x\r\n\r\n'],
  ];
  const server = http.createServer((req, res) => {
    let n = 0;
    req.on('data', (d) => { n += d.length; });
    req.on('end', () => {
      console.log(`  served ${req.method} ${req.url} ${req.httpVersion} body=${n} x-a=${req.headers['x-a']} ` +
                  `trailers=${JSON.stringify(req.trailers)}`);
      res.end('ok');
    });
  });
  server.on('clientError', (err, socket) => {
    console.log('  clientError', err.code);
    socket.destroy();
  });
  await listen(server);
  for (const [name, raw] of rows) {
    console.log(name);
    const got = await exchange(server.address().port, raw.endsWith(next) ? raw.replace(next, next.replace('\r\n\r\n', '\r\nConnection: close\r\n\r\n')) : raw);
    console.log('  answers:', (got.match(/^HTTP\/1\.\d \d+/gm) || []).length);
  }
  server.close();
}

(async () => {
  await scriptResponses();
  await refusedHeads();
  await refusedRequests();
})();
