// oracle: node
// A peer that answers an upload before reading its body, then closes the connection while
// the client still writes it: the answer reaches the script whole, the body goes on, and its
// failed write is the request's 'error' after the response's end, before 'close'. Closing
// with its end (FIN) and then the unread body gives EPIPE; a reset at once gives ECONNRESET.
// The client queues its whole body before the peer answers, far more than the connection
// can hold, and the peer closes only once the client has read the answer, so the body is
// still going out whatever the timing. A write after the close fails as on any destroyed
// stream. Over a kept connection the body goes on to its end after an early answer.
'use strict';
const assert = require('assert');
const cp = require('child_process');
const http = require('http');

const peerSource = `
import socket, struct, sys
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
listener.bind(('127.0.0.1', 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)
conn = listener.accept()[0]
data = b''
while b'\\r\\n\\r\\n' not in data:
    data += conn.recv(4096)
sys.stdin.readline()  # the whole body is queued
conn.sendall(b'HTTP/1.1 413 Payload Too Large\\r\\nContent-Length: 3\\r\\nConnection: close\\r\\n\\r\\nbig')
sys.stdin.readline()  # the answer was read
if sys.argv[1] == 'close':
    conn.shutdown(socket.SHUT_WR)
else:
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
conn.close()
`;

async function upload(mode) {
  const peer = cp.spawn('python3', ['-c', peerSource, mode], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => peer.on('exit', resolve));
  const port = await new Promise((resolve) => peer.stdout.once('data', (line) => resolve(Number(String(line)))));
  const events = [];
  const size = 32 * 2 ** 20;
  const chunk = Buffer.alloc(65536, 'x');
  const req = http.request({ host: '127.0.0.1', port, method: 'POST', agent: false,
    headers: { 'content-length': size } }, (res) => {
    let body = '';
    res.on('data', (d) => { body += d; });
    res.on('end', () => {
      events.push(`response ${res.statusCode} ${body}`);
      peer.stdin.write('\n');
    });
  });
  req.on('finish', () => events.push('finish'));
  req.on('error', (error) => events.push(`error ${error.code} ${error.syscall} ${error.errno} ${error.message}`));
  for (let written = 0; written < size; written += chunk.length) req.write(chunk);
  peer.stdin.write('\n');
  await new Promise((resolve) => req.on('close', resolve));
  events.push('close');
  // A write after the close fails through its callback, without an 'error' event.
  const late = await new Promise((resolve) => {
    const accepted = req.write('late', (error) => resolve(`late write ${accepted} ${error && error.code}`));
  });
  await new Promise((resolve) => setImmediate(resolve));
  peer.stdin.end();
  await exited;
  return [...events, late];
}

// Over a kept connection the body goes on to its end after the answer, as the script writes
// it then: the request finishes, and closes after that.
const keptPeerSource = `
import socket, sys
listener = socket.create_server(('127.0.0.1', 0))
print(listener.getsockname()[1], flush=True)
conn = listener.accept()[0]
data = b''
while b'\\r\\n\\r\\n' not in data:
    data += conn.recv(65536)
conn.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nearly')
taken = len(data) - data.index(b'\\r\\n\\r\\n') - 4
while taken < int(sys.argv[1]):
    taken += len(conn.recv(65536))
print(taken, flush=True)
sys.stdin.readline()
`;

async function keptUpload() {
  const size = 256 * 1024;
  const peer = cp.spawn('python3', ['-c', keptPeerSource, String(size)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => peer.on('close', resolve));
  let out = '';
  const lines = () => out.split('\n').filter(Boolean);
  await new Promise((resolve) => peer.stdout.on('data', (d) => {
    out += d;
    if (out.includes('\n')) resolve();
  }));
  const agent = new http.Agent({ keepAlive: true });
  const events = [];
  const half = Buffer.alloc(size / 2, 'x');
  const req = http.request({ host: '127.0.0.1', port: Number(lines()[0]), method: 'POST', agent,
    headers: { 'content-length': size } }, (res) => {
    let body = '';
    res.on('data', (d) => { body += d; });
    res.on('end', () => {
      events.push(`response ${res.statusCode} ${body}`);
      req.end(half);
    });
  });
  req.on('finish', () => events.push('finish'));
  req.on('error', (error) => events.push(`error ${error.code}`));
  req.write(half);
  await new Promise((resolve) => req.on('close', resolve));
  events.push('close');
  agent.destroy();
  peer.stdin.end();
  await exited;
  events.push(`peer took ${lines()[1]}`);
  return events;
}

(async () => {
  const expected = {
    close: ['response 413 big', 'error EPIPE write -32 write EPIPE', 'close', 'late write false ERR_STREAM_DESTROYED'],
    reset: ['response 413 big', 'error ECONNRESET read -104 read ECONNRESET', 'close',
      'late write false ERR_STREAM_DESTROYED'],
  };
  for (const mode of ['close', 'reset']) {
    const seen = await upload(mode);
    console.log(mode, seen.join(', '));
    assert.deepStrictEqual(seen, expected[mode]);
  }
  const kept = await keptUpload();
  console.log('kept', kept.join(', '));
  assert.deepStrictEqual(kept, ['response 200 early', 'finish', 'close', 'peer took 262144']);
})();
