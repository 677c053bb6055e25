// oracle: node
// A request whose body went out and was answered while the script was busy: its write
// completion and the answer wait together for the script, and the request still finishes
// before its response, as it does when the answer comes later.
'use strict';
const cp = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

const marker = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'answered-')), 'sent');
// Takes one request with a body of at least one byte, answers it, then says so in the marker.
const peerSource = `
import socket, sys
server = socket.socket()
server.bind(('127.0.0.1', 0))
server.listen(1)
print(server.getsockname()[1], flush=True)
conn, _ = server.accept()
data = b''
while b'\\r\\n\\r\\n' not in data or not data.split(b'\\r\\n\\r\\n', 1)[1]:
    chunk = conn.recv(4096)
    if not chunk:
        break
    data += chunk
conn.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\nConnection: close\\r\\n\\r\\nok')
open(sys.argv[1], 'w').close()
conn.recv(4096)
`;
process.on('exit', () => fs.rmSync(path.dirname(marker), { recursive: true, force: true }));
const peer = cp.spawn('python3', ['-c', peerSource, marker], { stdio: ['ignore', 'pipe', 'inherit'] });
peer.stdout.once('data', (line) => {
  const seen = [];
  const req = http.request({ port: Number(String(line).trim()), host: '127.0.0.1', method: 'POST' });
  for (const name of ['prefinish', 'finish', 'close']) req.on(name, () => seen.push('request ' + name));
  req.on('response', (res) => {
    seen.push('response ' + res.statusCode);
    res.on('data', (d) => seen.push('data ' + d));
    res.on('end', () => seen.push('response end'));
  });
  req.on('close', () => {
    console.log(seen.join(', '));
    peer.kill('SIGTERM');
  });
  // Once connected the request is on its way; the script is then held until the peer has
  // sent its answer, so the body's completion and the answer are both waiting when it
  // comes back.
  req.on('socket', (socket) => socket.once('connect', () => setImmediate(() => {
    const limit = Date.now() + 10000;
    while (!fs.existsSync(marker)) {
      if (Date.now() > limit) throw new Error('the peer never answered');
    }
  })));
  req.end('a');
});
