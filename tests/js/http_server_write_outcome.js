// oracle: node
// A write's callback runs once its write is done, the held first chunk's too: a chunk larger
// than the peer takes is still going out when the peer resets the connection, and its
// callback comes after that, never before; the response closes without 'finish' or 'error'.
'use strict';
const http = require('http');
const net = require('net');

const order = [];
const other = [];
const server = http.createServer((req, res) => {
  for (const name of ['finish', 'error']) res.on(name, () => other.push('res ' + name));
  res.on('close', () => {
    other.push('res close');
    server.close();
  });
  // Larger than the loopback buffers hold, so the reset finds it still being written.
  res.write(Buffer.alloc(32 << 20, 'x'), () => order.push('write callback'));
});
server.on('clientError', () => {});

server.listen(0, '127.0.0.1', () => {
  const client = net.connect(server.address().port, '127.0.0.1', () => {
    client.write('GET / HTTP/1.1\r\nHost: a\r\n\r\n');
  });
  client.once('data', () => {
    order.push('client got data');
    client.resetAndDestroy();
  });
  client.on('error', () => {});
});

server.on('close', () => {
  console.log(order.join(', '));
  console.log(other.join(', '));
});
