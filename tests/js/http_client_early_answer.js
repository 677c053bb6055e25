// A peer that answers an upload before reading its body: the answer reaches the script, the
// request closes with its connection, what is written after that fails as on any destroyed
// stream, and no 'finish' claims a body the peer never took. The peer reads 1 MiB of the
// 64 MiB body and then stops, so the client cannot have sent it all; then it either keeps
// the connection open until the client is done or closes it at once.
'use strict';
const assert = require('assert');
const cp = require('child_process');
const http = require('http');

const peerSource = `
import socket, sys
listener = socket.create_server(('127.0.0.1', 0))
print(listener.getsockname()[1], flush=True)
conn = listener.accept()[0]
data = conn.recv(65536)
while b'\\r\\n\\r\\n' not in data:
    data += conn.recv(65536)
conn.sendall(b'HTTP/1.1 413 Payload Too Large\\r\\nContent-Length: 3\\r\\nConnection: close\\r\\n\\r\\nbig')
taken = len(data) - data.index(b'\\r\\n\\r\\n') - 4
while taken < (1 << 20):
    chunk = conn.recv(65536)
    if not chunk:
        break
    taken += len(chunk)
if sys.argv[1] == 'hold':
    sys.stdin.readline()
conn.close()
`;

async function upload(mode) {
  const peer = cp.spawn('python3', ['-c', peerSource, mode], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => peer.on('exit', resolve));
  const port = await new Promise((resolve) => peer.stdout.once('data', (line) => resolve(Number(String(line)))));
  const events = [];
  const size = 64 * 2 ** 20;
  const chunk = Buffer.alloc(65536, 'x');
  const req = http.request({ host: '127.0.0.1', port, method: 'POST', agent: false,
    headers: { 'content-length': size } }, (res) => {
    let body = '';
    res.on('data', (d) => { body += d; });
    res.on('end', () => events.push(`response ${res.statusCode} ${body}`));
  });
  req.on('finish', () => events.push('finish'));
  req.on('error', (error) => events.push(`error ${error.code}`));
  let written = 0;
  const pump = () => {
    while (written < size) {
      written += chunk.length;
      if (!req.write(chunk)) return void req.once('drain', pump);
    }
    req.end();
  };
  pump();
  await new Promise((resolve) => req.on('close', resolve));
  events.push('close');
  // A write after the close fails through its callback, without an 'error' event.
  const late = await new Promise((resolve) => {
    const accepted = req.write('late', (error) => resolve(`late write ${accepted} ${error && error.code}`));
  });
  await new Promise((resolve) => setImmediate(resolve));
  // Only the holding peer reads its stdin; the other may have exited already, and a line
  // written into its closed pipe would fail with EPIPE.
  if (mode === 'hold') peer.stdin.end('\n');
  else peer.stdin.end();
  await exited;
  assert.ok(written < size, `the whole body cannot have gone out (${written})`);
  return [...events, late].join(', ');
}

(async () => {
  for (const mode of ['hold', 'close']) {
    const seen = await upload(mode);
    console.log(mode, seen);
    assert.strictEqual(seen, 'response 413 big, close, late write false ERR_STREAM_DESTROYED');
  }
})();
