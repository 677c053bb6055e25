// oracle: node
// A script server answering curl: what the server sees of each request (method, url,
// version, headers with their duplicates, body, the Expect handling) and what curl
// receives (status line, chosen headers, framing and body).
'use strict';
const http = require('http');
const cp = require('child_process');

const shown = ['x-list', 'x-made'];

// The response as curl printed it with -i, reduced to what both sides fix: the final
// status (after any 1xx heads), chosen headers with repeated lines joined, how the
// body was framed when the case asks, and the body.
function summary(text, framing) {
  let rest = text;
  while (/^HTTP\/1\.[01] 1\d\d/.test(rest)) rest = rest.slice(rest.indexOf('\r\n\r\n') + 4);
  const cut = rest.indexOf('\r\n\r\n');
  const lines = (cut < 0 ? rest : rest.slice(0, cut)).split('\r\n');
  const body = cut < 0 ? '' : rest.slice(cut + 4);
  const headers = new Map();
  for (const line of lines.slice(1)) {
    const name = line.slice(0, line.indexOf(':')).toLowerCase();
    const value = line.slice(line.indexOf(':') + 1).trim();
    headers.set(name, headers.has(name) ? headers.get(name) + ', ' + value : value);
  }
  const kept = shown.filter((name) => headers.has(name)).map((name) => name + ': ' + headers.get(name));
  if (framing) {
    kept.push(headers.has('content-length') ? 'length ' + headers.get('content-length')
      : headers.get('transfer-encoding') === 'chunked' ? 'chunked' : 'unframed');
  }
  return [lines[0].replace(/^HTTP\/1\.[01] /, ''), ...kept, 'body=' + JSON.stringify(body)].join(' | ');
}

const cases = [
  {
    name: 'GET with duplicate headers',
    framing: true,
    args: ['-H', 'X-Dup: a', '-H', 'X-Dup: b', '-H', 'Set-Cookie: c=1', '-H', 'Set-Cookie: d=2', '-H', 'Cookie: e=5',
      '-H', 'Cookie: f=6', 'http://127.0.0.1:PORT/where?q=1'],
    handle(req, res) {
      const seen = [req.method, req.url, req.httpVersion, req.headers['x-dup'], req.headers['set-cookie'],
        req.headers.cookie, req.headersDistinct['x-dup'], req.rawHeaders.filter((v, i) => i % 2 === 0).join(',')];
      res.setHeader('X-List', ['1', '2']);
      res.setHeader('Content-Type', 'text/plain');
      res.end(JSON.stringify(seen));
    },
  },
  {
    name: 'writeHead with a message and headers, getHeaders',
    args: ['http://127.0.0.1:PORT/'],
    handle(req, res) {
      res.setHeader('X-Made', 'early');
      res.writeHead(201, 'Made Here', { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ names: res.getHeaderNames(), sent: res.headersSent, code: res.statusCode }));
    },
  },
  {
    name: 'chunked POST echoed in two writes',
    framing: true,
    args: ['-H', 'Transfer-Encoding: chunked', '--data-binary', 'hello body', 'http://127.0.0.1:PORT/post'],
    handle(req, res) {
      const parts = [];
      req.on('data', (d) => parts.push(String(d)));
      req.on('end', () => {
        res.write('got:');
        res.end(parts.join(''));
      });
    },
  },
  {
    name: 'Expect: 100-continue answered by the server',
    args: ['-H', 'Expect: 100-continue', '--data-binary', 'x=1', 'http://127.0.0.1:PORT/cont'],
    handle(req, res) {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => res.end('continued:' + body));
    },
  },
  {
    name: 'another Expect is refused with 417',
    args: ['-H', 'Expect: something-else', 'http://127.0.0.1:PORT/'],
    handle(req, res) { res.end('not reached'); },
  },
  {
    name: 'HEAD',
    args: ['-I', 'http://127.0.0.1:PORT/'],
    handle(req, res) {
      res.setHeader('Content-Type', 'text/plain');
      res.end();
    },
  },
  {
    // The request closes because it ended, not because of a listener the script can remove.
    name: 'a request read late, its end listeners removed, closes after its end',
    args: ['http://127.0.0.1:PORT/late'],
    handle(req, res) {
      const before = req.listenerCount('end');
      setImmediate(() => {
        req.removeAllListeners('end');
        req.on('close', () => res.end(JSON.stringify({ before, ended: req.readableEnded, destroyed: req.destroyed })));
        req.resume();
      });
    },
  },
  {
    name: 'HTTP/1.0',
    args: ['--http1.0', 'http://127.0.0.1:PORT/old'],
    handle(req, res) { res.end('version ' + req.httpVersion); },
  },
];

async function main() {
  let current = null;
  const server = http.createServer((req, res) => current.handle(req, res));
  server.on('checkContinue', (req, res) => {
    console.log('checkContinue', req.url);
    res.writeContinue();
    server.emit('request', req, res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  for (const c of cases) {
    current = c;
    const args = c.args.map((a) => a.replace('PORT', port));
    const text = await new Promise((resolve) => {
      cp.execFile('curl', ['-s', '-i', '--max-time', '10', ...args], (error, stdout) => resolve(stdout));
    });
    console.log(c.name + ': ' + summary(text, c.framing));
  }
  await new Promise((resolve) => server.close(resolve));
  console.log('closed');
}

main();
