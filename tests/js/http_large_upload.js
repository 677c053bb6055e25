// A 100 MB upload to a handler slower than its peer, both ways a handler can be slow: one
// that stops with pause() after every few megabytes and goes on a moment later, and one that
// keeps flowing but spends time on every chunk. The sender's bytes wait in the network
// rather than in this process, and the handler gets every byte in order.
'use strict';
const assert = require('assert');
const crypto = require('crypto');
const http = require('http');
const path = require('path');
const { total, peer, measured, checkGrowth, busy } =
  require(path.join(path.dirname(path.resolve(process.argv[1])), 'http_fixtures', 'large_body.js'));

// Serves one upload from a python3 sender with `read(req, received)` run on every chunk.
async function upload(name, read) {
  const server = http.createServer((req, res) => {
    const digest = crypto.createHash('sha256');
    let received = 0;
    req.on('data', (d) => {
      digest.update(d);
      received += d.length;
      read(req, received);
    });
    req.on('end', () => {
      res.setHeader('connection', 'close');
      res.end(`${received} ${digest.digest('hex')}`);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { result, grown } = await measured(async () => {
    const sender = peer(['upload', server.address().port, total]);
    await sender.exited;
    return (await sender.lines(1))[0];
  });
  server.close();
  const [sent, ...answer] = result.split(' ');
  assert.strictEqual(answer.join(' '), `HTTP/1.1 200 OK ${total} ${sent}`, name);
  checkGrowth(name, grown);
}

(async () => {
  let pauses = 0;
  let nextPause = 4 * 1024 * 1024;
  await upload('pausing handler', (req, received) => {
    if (received < nextPause) return;
    nextPause += 4 * 1024 * 1024;
    pauses++;
    req.pause();
    setTimeout(() => req.resume(), 40);
  });
  assert.strictEqual(pauses, 25);
  // Its pushes never find the stream full: only the connection's own limit holds the peer.
  await upload('busy flowing handler', busy);
})();
