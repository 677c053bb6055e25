// oracle: node
// A socket's byte counts stay readable once it has closed, on both ends, and a server
// unreferenced before it listens does not keep the process alive.
'use strict';
const http = require('http');
const net = require('net');

const body = Buffer.alloc(3 * 1024 * 1024, 7);
const server = net.createServer((socket) => {
  socket.resume();
  socket.on('end', () => socket.end(body));
  socket.on('close', () => setImmediate(() => console.log('accepted', socket.bytesRead, socket.bytesWritten)));
});
server.listen(0, '127.0.0.1', () => {
  const client = net.connect(server.address().port, '127.0.0.1', () => client.end('hello'));
  client.resume();
  client.on('close', () => setImmediate(() => {
    console.log('client', client.bytesRead, client.bytesWritten);
    server.close(listenUnreferenced);
  }));
});

// Listening servers unreferenced before they listened: the process ends all the same.
function listenUnreferenced() {
  for (const made of [net.createServer(), http.createServer()]) {
    made.unref();
    made.listen(0, '127.0.0.1');
  }
}
process.on('exit', () => console.log('exit'));
