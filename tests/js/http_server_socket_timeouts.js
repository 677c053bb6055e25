// oracle: node
// The inactivity time-outs a server handler sets on its request, its response or their
// socket: who hears of the time-out, in which order, and what the client gets when nobody
// does. The time-outs are short; only the order of what happens is printed.
'use strict';
const http = require('http');

// [name, method, handler(req, res, log)]. A POST sends part of its body and never ends it,
// so its request is still being read when the time-out comes; a GET was read to its end.
const cases = [
  ['req.setTimeout while the body is still coming', 'POST', (req, res, log) => {
    req.setTimeout(30, () => { log(`req timeout complete=${req.complete}`); res.end('late'); });
  }],
  ['res.setTimeout', 'GET', (req, res, log) => {
    res.setTimeout(30, () => { log('res timeout'); res.end('late'); });
  }],
  ['request, response and server all listen', 'POST', (req, res, log, server) => {
    server.once('timeout', () => log('server timeout'));
    res.on('timeout', () => log('res timeout'));
    req.setTimeout(30, () => { log('req timeout'); setImmediate(() => res.end('late')); });
  }],
  ['req.setTimeout once the request was read: nobody hears, the connection closes', 'GET', (req) => {
    req.setTimeout(30, () => console.log('not reached'));
  }],
  ['the socket\'s own setTimeout with a callback', 'GET', (req, res, log) => {
    const socket = req.socket.setTimeout(30, () => { log('socket timeout'); res.end('late'); });
    log(`returns the socket ${socket === req.socket}`);
  }],
];

(async () => {
  for (const [name, method, handler] of cases) {
    const lines = [];
    const log = (line) => lines.push(line);
    const server = http.createServer((req, res) => handler(req, res, log, server));
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    await new Promise((done) => {
      const req = http.request({ host: '127.0.0.1', port: server.address().port, method, agent: false }, (res) => {
        res.resume();
        res.on('end', () => { log(`client got ${res.statusCode}`); done(); });
      });
      req.on('error', (e) => { log(`client error ${e.message}`); done(); });
      if (method === 'POST') req.write('part of a body'); else req.end();
    });
    console.log(`${name}: ${lines.join(', ')}`);
    server.closeAllConnections();
    server.close();
  }
})();
