// A 100 MB response to a client that reads slowly: the handler writes only while write()
// says so and waits for 'drain' otherwise, the unread bytes wait in the network rather
// than in this process, and the client gets every byte in order.
'use strict';
const assert = require('assert');
const cp = require('child_process');
const crypto = require('crypto');
const http = require('http');

const total = 100 * 1024 * 1024;
const chunkSize = 64 * 1024;
const template = Buffer.alloc(chunkSize, 'd');

// Each chunk carries its index, so a lost, doubled or reordered chunk changes the digest.
function chunk(index) {
  const out = Buffer.from(template);
  out.writeUInt32BE(index, 0);
  return out;
}

// Reads the response in small slices with a pause after each: the reader is slower than
// the server. Prints the status line, the body's length and its digest.
const client = `
import hashlib, socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET /big HTTP/1.1\\r\\nHost: a\\r\\nConnection: close\\r\\n\\r\\n")
data = b""
while b"\\r\\n\\r\\n" not in data:
    data += s.recv(65536)
head, _, body = data.partition(b"\\r\\n\\r\\n")
digest, count = hashlib.sha256(body), len(body)
while True:
    d = s.recv(131072)
    if not d:
        break
    digest.update(d)
    count += len(d)
    time.sleep(0.004)
print(head.split(b"\\r\\n")[0].decode(), count, digest.hexdigest())
`;

(async () => {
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

  const before = process.memoryUsage().rss;
  let peak = before;
  const sampler = setInterval(() => { peak = Math.max(peak, process.memoryUsage().rss); }, 50);
  const out = await new Promise((resolve) => {
    const child = cp.spawn('python3', ['-c', client, String(server.address().port)]);
    let text = '';
    child.stdout.on('data', (d) => { text += d; });
    child.stderr.on('data', (d) => process.stderr.write(d));
    child.on('close', () => resolve(text.trim()));
  });
  clearInterval(sampler);
  peak = Math.max(peak, process.memoryUsage().rss);

  assert.strictEqual(out, `HTTP/1.1 200 OK ${total} ${sent.digest('hex')}`);
  assert.ok(drains > 0, 'the slow reader never made write() return false');
  const grown = peak - before;
  assert.ok(grown < 48 * 1024 * 1024, `the slow download grew the process by ${grown} bytes`);
  console.log(`sent ${total} bytes, waited for 'drain' ${drains} times, grew ${(grown / 1048576).toFixed(1)} MB`);
  server.close();
})();
