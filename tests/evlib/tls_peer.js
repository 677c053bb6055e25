// A Node.js TLS peer for the io tests, on 127.0.0.1 with the test certificates in argv[3].
//   server: serves one connection, answers each chunk with "echo:" and the chunk; prints its port.
//   client PORT: connects as "localhost" trusting the test CA, sends "hello", prints the answer.
'use strict';
const tls = require('tls');
const fs = require('fs');
const path = require('path');
const [mode, dir, port] = process.argv.slice(2);
const file = (name) => fs.readFileSync(path.join(dir, name));
if (mode === 'server') {
  const server = tls.createServer({ cert: file('leaf.crt'), key: file('leaf.key') }, (socket) => {
    socket.on('data', (d) => socket.write('echo:' + d));
    socket.on('error', () => {});
    socket.on('close', () => server.close());
  });
  server.listen(0, '127.0.0.1', () => console.log(server.address().port));
} else {
  const socket = tls.connect({ host: '127.0.0.1', port: Number(port), servername: 'localhost', ca: file('ca.crt') }, () => {
    socket.write('hello');
  });
  socket.on('data', (d) => {
    console.log(`${socket.authorized} ${d}`);
    socket.end();
  });
  socket.on('error', (e) => console.log('error ' + e.code));
}
