// oracle: node
// A socket whose peer ended while data it never read waits in it keeps nothing alive: the
// process ends once nothing else is left, as under Node.js, with neither socket closed nor
// the closing server's 'close' emitted. First a net client that never reads its server's
// answer and ends its side; then an http client whose net server answers close-delimited
// without reading the request, the server closed once the response ended. Each shape leaves
// such a socket behind; the exit line shows that neither holds the process.
'use strict';
const http = require('http');
const net = require('net');

const log = (...args) => console.log(...args);
const listen = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));

async function clientNeverReads() {
  const server = net.createServer((socket) => {
    socket.on('data', (d) => log('server data', String(d)));
    socket.on('end', () => log('server end'));
    socket.on('close', () => {
      log('server socket close');
      server.close();
    });
    socket.end('never read');
  });
  const port = await listen(server);
  await new Promise((resolve) => {
    const c = net.createConnection(port, '127.0.0.1', () => c.end('bar'));
    c.on('finish', () => log('client finish'));
    c.on('end', () => log('client end'));
    c.on('close', () => log('client close'));
    server.on('close', resolve);
  });
}

async function closeDelimitedRequestUnread() {
  const server = net.createServer((s) => s.end('HTTP/1.1 200 OK\r\n\r\nbody'));
  server.on('close', () => log('net server close'));
  const port = await listen(server);
  http.get({ port, host: '127.0.0.1' }, (res) => {
    let body = '';
    res.on('data', (d) => { body += d; });
    res.on('end', () => {
      log('response end', res.statusCode, body);
      server.close();
    });
  });
}

process.on('exit', (code) => log('exit', code));
(async () => {
  await clientNeverReads();
  await closeDelimitedRequestUnread();
})();
