// A script server answering HTTP/1.0 requests from a raw client: such a peer knows no chunks,
// so a body given whole goes with its length and any other runs to the close, and trailers
// have nowhere to go. An HTTP/1.1 request on the same server still gets chunks. A response
// that finished still answers what headers it went out with (loggers read them on 'finish').
'use strict';
const assert = require('assert');
const http = require('http');
const path = require('path');
const { listen, exchange } =
  require(path.join(path.dirname(path.resolve(process.argv[1])), 'http_fixtures', 'raw_exchange.js'));

const seenOnFinish = [];
const server = http.createServer((req, res) => {
  res.on('finish', () => {
    seenOnFinish.push({
      length: res.getHeader('content-length'),
      type: res.getHeader('Content-Type'),
      has: res.hasHeader('x-a'),
      names: res.getHeaderNames(),
      headers: res.getHeaders(),
    });
  });
  if (req.url === '/whole') {
    res.setHeader('Content-Type', 'text/plain');
    res.end('hello');
  } else if (req.url === '/written') {
    res.write('hel');
    res.end('lo');
  } else if (req.url === '/trailers') {
    try {
      res.addTrailers({ 'x-t': 'v' });
      res.end('no throw');
    } catch (error) {
      res.end(error.code);
    }
  } else if (req.url === '/headers') {
    res.setHeader('Content-Length', '5');
    res.setHeader('X-A', ['1', '2']);
    res.end('hello');
  }
});

// The head and body of one raw answer.
function split(answer) {
  const at = answer.indexOf('\r\n\r\n');
  return { head: answer.slice(0, at).toLowerCase(), body: answer.slice(at + 4) };
}

async function main() {
  await listen(server);
  const { port } = server.address();
  const get = (path, version) => exchange(port, `GET ${path} HTTP/${version}\r\nHost: x\r\nConnection: close\r\n\r\n`);

  let answer = split(await get('/whole', '1.0'));
  assert.ok(answer.head.includes('content-length: 5'), answer.head);
  assert.ok(!answer.head.includes('transfer-encoding'), answer.head);
  assert.strictEqual(answer.body, 'hello');

  answer = split(await get('/written', '1.0'));
  assert.ok(!answer.head.includes('transfer-encoding') && !answer.head.includes('content-length'), answer.head);
  assert.ok(answer.head.includes('connection: close'), answer.head);
  assert.strictEqual(answer.body, 'hello');

  answer = split(await get('/trailers', '1.0'));
  assert.strictEqual(answer.body.includes('ERR_HTTP_TRAILER_INVALID'), true, answer.body);

  answer = split(await get('/written', '1.1'));
  assert.ok(answer.head.includes('transfer-encoding: chunked'), answer.head);
  assert.strictEqual(answer.body, '3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n');

  await get('/headers', '1.1');
  assert.deepStrictEqual(seenOnFinish[0], {
    length: undefined, type: 'text/plain', has: false, names: ['content-type'], headers: { 'content-type': 'text/plain' },
  });
  assert.deepStrictEqual(seenOnFinish[seenOnFinish.length - 1], {
    length: '5', type: undefined, has: true, names: ['content-length', 'x-a'],
    headers: { 'content-length': '5', 'x-a': ['1', '2'] },
  });
  server.close();
  console.log('ok');
}

main();
