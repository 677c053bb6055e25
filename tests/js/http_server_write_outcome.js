// oracle: node
// A write's callback tells how the write went. A first body chunk larger than the peer will
// take is still going out when the peer resets the connection: its callback gets the error,
// after the bytes that did go out, and the response closes without an 'error' of its own.
'use strict';
const http = require('http');
const net = require('net');

const events = [];
const server = http.createServer((req, res) => {
  res.on('error', (e) => events.push('res error ' + e.message));
  res.on('close', () => {
    events.push('res close');
    server.close();
  });
  // Larger than the loopback buffers hold, so the peer's reset finds it still being written.
  res.write(Buffer.alloc(32 << 20, 'x'), (err) => events.push('write callback ' + (err ? 'error' : 'ok')));
});
server.on('clientError', () => {});

server.listen(0, '127.0.0.1', () => {
  const client = net.connect(server.address().port, '127.0.0.1', () => {
    client.write('GET / HTTP/1.1\r\nHost: a\r\n\r\n');
  });
  // Bytes of the answer are arriving: the peer stops reading and resets the connection.
  client.once('data', () => client.resetAndDestroy());
  client.on('error', () => {});
});

server.on('close', () => {
  // The callback's outcome, and that the response closed; Node may tell the two in either order.
  console.log(events.filter((e) => e.startsWith('write')).join(','));
  console.log(events.filter((e) => !e.startsWith('write')).sort().join(','));
});
