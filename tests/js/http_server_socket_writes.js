// oracle: node
// A handler may write on its connection's socket itself, and end it: the bytes reach the
// peer, the end half-closes the connection (the peer sees an answer cut short, or the raw
// answer the bytes made), and the program ends. Each side's events are listed on their own.
'use strict';
const http = require('http');

const rawAnswer = 'HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi';
const rows = [
  ['res.socket.end()', (req, res) => res.socket.end()],
  ['req.socket.end()', (req) => req.socket.end()],
  ['res.connection.end()', (req, res) => res.connection.end()],
  ['socket.end(raw answer)', (req, res) => res.socket.end(rawAnswer)],
  ['socket.write(raw answer), end()', (req, res) => {
    res.socket.write(rawAnswer.slice(0, 20));
    res.socket.write(Buffer.from(rawAnswer.slice(20)), () => res.socket.end());
  }],
];

async function row([name, handler]) {
  const client = [];
  const server = [];
  let ends = 2;
  const srv = http.createServer((req, res) => {
    for (const event of ['finish', 'close']) req.socket.on(event, () => server.push(event));
    req.socket.on('close', () => --ends || done());
    handler(req, res);
  });
  let done;
  const over = new Promise((resolve) => { done = resolve; });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  const req = http.get({ port: srv.address().port, host: '127.0.0.1', agent: false }, (res) => {
    client.push(`response ${res.statusCode}`);
    res.on('data', (d) => client.push(`data ${d}`));
    res.on('end', () => client.push('end'));
  });
  req.on('error', (e) => client.push(`error ${e.code} ${e.message}`));
  req.on('close', () => {
    client.push('close');
    --ends || done();
  });
  await over;
  await new Promise((resolve) => srv.close(resolve));
  console.log(`${name}: client ${client.join(', ')}; server socket ${server.join(', ')}`);
}

(async () => {
  for (const r of rows) await row(r);
})();
process.on('exit', (code) => console.log('exit', code));
