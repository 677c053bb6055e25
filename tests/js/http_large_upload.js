// A 100 MB upload to a handler that reads slowly, stopping with pause() after every few
// megabytes and going on with resume() a moment later: the sender's bytes wait in the
// network rather than in this process, and the handler gets every byte in order.
'use strict';
const assert = require('assert');
const cp = require('child_process');
const crypto = require('crypto');
const http = require('http');

const total = 100 * 1024 * 1024;

// Sends the body as fast as the network takes it; each 64 KB slice carries its index, so a
// lost, doubled or reordered slice changes the digest. Prints the digest of what it sent,
// then the status line and the body of the answer.
const sender = `
import hashlib, socket, sys
total = int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"POST /upload HTTP/1.1\\r\\nHost: a\\r\\nContent-Length: %d\\r\\n\\r\\n" % total)
template = bytearray(b"u" * 65536)
digest, index, left = hashlib.sha256(), 0, total
while left > 0:
    template[0:4] = index.to_bytes(4, "big")
    piece = bytes(template[:min(left, 65536)])
    digest.update(piece)
    s.sendall(piece)
    index, left = index + 1, left - len(piece)
answer = b""
while True:
    d = s.recv(65536)
    if not d:
        break
    answer += d
head, _, body = answer.partition(b"\\r\\n\\r\\n")
print(digest.hexdigest(), head.split(b"\\r\\n")[0].decode(), body.decode())
`;

(async () => {
  let pauses = 0;
  const server = http.createServer((req, res) => {
    const digest = crypto.createHash('sha256');
    let received = 0;
    let nextPause = 4 * 1024 * 1024;
    req.on('data', (d) => {
      digest.update(d);
      received += d.length;
      if (received >= nextPause) {
        nextPause += 4 * 1024 * 1024;
        pauses++;
        req.pause();
        setTimeout(() => req.resume(), 40);
      }
    });
    req.on('end', () => {
      res.setHeader('connection', 'close');
      res.end(`${received} ${digest.digest('hex')}`);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

  const before = process.memoryUsage().rss;
  let peak = before;
  const sampler = setInterval(() => { peak = Math.max(peak, process.memoryUsage().rss); }, 50);
  const out = await new Promise((resolve) => {
    const child = cp.spawn('python3', ['-c', sender, String(server.address().port), String(total)]);
    let text = '';
    child.stdout.on('data', (d) => { text += d; });
    child.stderr.on('data', (d) => process.stderr.write(d));
    child.on('close', () => resolve(text.trim()));
  });
  clearInterval(sampler);
  peak = Math.max(peak, process.memoryUsage().rss);

  const [sent, ...answer] = out.split(' ');
  assert.strictEqual(answer.join(' '), `HTTP/1.1 200 OK ${total} ${sent}`);
  assert.strictEqual(pauses, 25);
  const grown = peak - before;
  assert.ok(grown < 48 * 1024 * 1024, `the slow upload grew the process by ${grown} bytes`);
  console.log(`received ${total} bytes over ${pauses} pauses, grew ${(grown / 1048576).toFixed(1)} MB`);
  server.close();
})();
