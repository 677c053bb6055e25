// oracle: node
// Request heads that peers could read two ways (a CR that is no line end, control bytes in a
// value, a version that is not one, separators or bytes past ASCII in the target, no Host in
// HTTP/1.1): none is served. Each is refused through 'clientError' with the parser's code, and
// an HTTP/1.1 request without Host is answered 400 with no event at all.
'use strict';
const http = require('http');
const path = require('path');

const { listen, exchange } =
  require(path.join(path.dirname(path.resolve(process.argv[1])), 'http_fixtures', 'raw_exchange.js'));

const rows = [
  ['CR and any byte as the empty line', 'GET /a HTTP/1.1\r\nHost: x\r\n\rXGET /b HTTP/1.1\r\nHost: x\r\n\r\n'],
  ['CR and a header as the empty line, then a fold', 'GET /a HTTP/1.1\r\nHost: x\r\n\rX: a\r\n b\r\n\r\n'],
  ['NUL first in a value', 'GET /c HTTP/1.1\r\nHost: x\r\nX-A: \x001\r\n\r\n'],
  ['ESC first in a value', 'GET /c HTTP/1.1\r\nHost: x\r\nX-A: \x1b[31m\r\n\r\n'],
  ['LF inside the version', 'GET /d H\nTP/1.1\r\nHost: x\r\n\r\n'],
  ['CR inside the version', 'GET /d H\rTP/1.1\r\nHost: x\r\n\r\n'],
  ['HTTP-1.1', 'GET /e HTTP-1.1\r\nHost: x\r\n\r\n'],
  ['TAB inside the target', 'GET /f\tg HTTP/1.1\r\nHost: x\r\n\r\n'],
  ['byte 0xff inside the target', 'GET /h\xffi HTTP/1.1\r\nHost: x\r\n\r\n'],
  ['HTTP/1.1 without Host', 'GET /j HTTP/1.1\r\n\r\n'],
];

(async () => {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(`served ${req.url}`);
    res.end('ok');
  });
  server.on('clientError', (err, socket) => {
    seen.push(`clientError ${err.code}`);
    socket.destroy();
  });
  await listen(server);
  for (const [what, bytes] of rows) {
    const got = await exchange(server.address().port, Buffer.from(bytes, 'latin1'));
    console.log(`${what}: ${seen.join(' | ') || 'no event'}; answer ${JSON.stringify(got.split('\r\n')[0])}`);
    seen.length = 0;
  }
  server.close();
})();
