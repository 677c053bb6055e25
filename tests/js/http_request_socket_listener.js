// oracle: node
// A request hears 'socket' before its head goes out when its body is piped in later, so a
// 'socket' listener may still add headers (proxies do); a body written at once has sent the
// head by then, and the listener is refused.
'use strict';
const http = require('http');
const { Readable } = require('stream');

const server = http.createServer((req, res) => {
  let n = 0;
  req.on('data', (d) => { n += d.length; });
  req.on('end', () => res.end(JSON.stringify({ added: req.headers['x-added'] || null, n })));
});

function send(mode) {
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port: server.address().port, method: 'POST', path: '/' });
    const seen = [];
    req.on('socket', () => {
      seen.push(`headersSent ${req.headersSent}`);
      try {
        req.setHeader('x-added', 'yes');
      } catch (error) {
        seen.push(error.code);
      }
    });
    req.on('response', (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve(`${mode}: ${seen.join(', ')}, server saw ${body}`));
    });
    if (mode === 'end') req.end('body');
    else if (mode === 'pipe') Readable.from([Buffer.from('bo'), Buffer.from('dy')]).pipe(req);
    else {
      req.write('bo');
      req.end('dy');
    }
  });
}

server.listen(0, '127.0.0.1', async () => {
  for (const mode of ['end', 'pipe', 'write']) console.log(await send(mode));
  server.close();
});
