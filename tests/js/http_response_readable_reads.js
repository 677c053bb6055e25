// oracle: node
// A response read the way some clients do, with 'readable' and read() until null: a 4 MiB body
// that the server writes as fast as the reader takes it must arrive whole and end.
'use strict';
const http = require('http');

const blocks = 64;
const server = http.createServer((req, res) => {
  res.writeHead(200);
  let sent = 0;
  (function go() {
    while (sent < blocks) {
      sent += 1;
      if (!res.write(Buffer.alloc(65536, sent))) return res.once('drain', go);
    }
    res.end();
  })();
});

function readAll(path) {
  return new Promise((resolve) => {
    http.get({ host: '127.0.0.1', port: server.address().port, path }, (res) => {
      let bytes = 0;
      res.on('readable', () => {
        let chunk;
        while ((chunk = res.read()) !== null) bytes += chunk.length;
      });
      res.on('end', () => resolve({ bytes, complete: res.complete }));
    });
  });
}

server.listen(0, '127.0.0.1', async () => {
  const big = await readAll('/big');
  console.log('big', big.bytes === blocks * 65536, big.complete);
  server.close();
});
