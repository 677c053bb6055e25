// oracle: node
// runner-timeout: 60
// A socket read through 'readable' and read(n) gets the whole stream, whatever n: a reader
// that takes data inside the push that filled the buffer asks for more there, and the
// socket must go on reading rather than wait paused for a read that already came.
'use strict';
const net = require('net');

const body = Buffer.alloc(3 * 1024 * 1024, 120);
const sizes = [undefined, 100, 4096, 65536, 1 << 20];
const server = net.createServer((s) => s.end(body));
server.listen(0, '127.0.0.1', async () => {
  for (const size of sizes) {
    const got = await new Promise((resolve) => {
      const c = net.connect(server.address().port, '127.0.0.1');
      let total = 0;
      c.on('readable', () => {
        let chunk;
        while ((chunk = c.read(size)) !== null) total += chunk.length;
      });
      c.on('end', () => resolve(total));
    });
    console.log('read(' + size + '):', got, 'bytes');
  }
  server.close();
});
