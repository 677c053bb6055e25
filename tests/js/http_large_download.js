// 100 MB responses to slow readers, both ends: a script server writing to a python3 client
// that reads slowly, where the handler writes only while write() says so and waits for
// 'drain' otherwise; and a script client that keeps flowing but spends time on every chunk,
// reading from a python3 server that sends as fast as the network takes it. The unread
// bytes wait in the network rather than in this process, and every byte arrives in order.
'use strict';
const assert = require('assert');
const crypto = require('crypto');
const http = require('http');
const path = require('path');
const { total, peer, measured, checkGrowth, busy } =
  require(path.join(path.dirname(path.resolve(process.argv[1])), 'http_fixtures', 'large_body.js'));

const chunkSize = 64 * 1024;
const template = Buffer.alloc(chunkSize, 'd');

// Each chunk carries its index, so a lost, doubled or reordered chunk changes the digest.
function chunk(index) {
  const out = Buffer.from(template);
  out.writeUInt32BE(index, 0);
  return out;
}

async function scriptServer() {
  const sent = crypto.createHash('sha256');
  let drains = 0;
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-length': total });
    let index = 0;
    const pump = () => {
      while (index * chunkSize < total) {
        const piece = chunk(index++);
        sent.update(piece);
        if (!res.write(piece)) {
          drains++;
          res.once('drain', pump);
          return;
        }
      }
      res.end();
    };
    pump();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { result, grown } = await measured(async () => {
    const reader = peer(['read', server.address().port]);
    await reader.exited;
    return (await reader.lines(1))[0];
  });
  server.close();
  assert.strictEqual(result, `HTTP/1.1 200 OK ${total} ${sent.digest('hex')}`);
  assert.ok(drains > 0, 'the slow reader never made write() return false');
  checkGrowth('script server', grown);
}

async function scriptClient() {
  const sender = peer(['serve', total]);
  const [port] = await sender.lines(1);
  const { result, grown } = await measured(() => new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: Number(port), path: '/big' }, (res) => {
      const digest = crypto.createHash('sha256');
      let received = 0;
      res.on('data', (d) => {
        digest.update(d);
        received += d.length;
        busy();  // no push ever finds the stream full
      });
      res.on('end', () => resolve(`${res.statusCode} ${received} ${digest.digest('hex')}`));
    }).on('error', reject);
  }));
  const [, sent] = await sender.lines(2);
  assert.strictEqual(result, `200 ${total} ${sent}`);
  checkGrowth('busy script client', grown);
}

(async () => {
  await scriptServer();
  await scriptClient();
})();
