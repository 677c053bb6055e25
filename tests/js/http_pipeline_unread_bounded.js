// oracle: node
// A peer that pipelines many requests on one connection and reads none of the answers: the
// server stops reading that connection once its answers back up, rather than answering into
// memory without bound, while it goes on serving other connections; once the peer reads, every
// answer arrives, in order, and the server reads and answers the rest.
const http = require('http');
const path = require('path');
const { startPeer, whenPeerWaits } =
  require(path.join(path.dirname(path.resolve(process.argv[1])), 'http_fixtures', 'peer_held_back.js'));

// A thousand answers of 16 KiB each are far more than the kernel's buffers (a few MiB at
// most) and the server's own bound of unsent answers hold, so the hold shows after a few
// hundred requests served, and the run's work is counted in requests, not bytes. Each
// request carries 1 KiB of header, so that what the server has not read by then still
// waits in the kernel, where the peer's wait sees it.
const N = 1000;
const PAD = 'x'.repeat(16384);
let served = 0;
const server = http.createServer((req, res) => {
  if (req.url === '/count') return res.end('other');
  served++;
  res.end(`ok${String(served % 10)}${PAD}`);
});
server.listen(0, '127.0.0.1', async () => {
  const port = server.address().port;
  // The answers are "ok" and a digit that counts up: each must follow the one before it.
  const peer = startPeer(`import threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096); s.connect(('127.0.0.1', ${port}))
sender = threading.Thread(target=lambda: s.sendall((b'GET / HTTP/1.1\\r\\nHost: x\\r\\nX-Pad: ' + b'p' * 1024 + b'\\r\\n\\r\\n') * ${N})); sender.start()
sys.stdin.readline()
got = 0; in_order = True; buf = b''
while got < ${N}:
    more = s.recv(1 << 20)
    if not more: break
    buf += more
    while True:
        at = buf.find(b'\\r\\n\\r\\nok')
        if at < 0 or len(buf) < at + 7: break
        if buf[at + 6] != ord('0') + (got + 1) % 10: in_order = False
        got += 1; buf = buf[at + 7:]
sender.join(); print(got, in_order, flush=True)
`);
  // Held: nothing read, and nothing answered either (the input already read is all served).
  let seen = -1;
  const held = await whenPeerWaits(peer, port, 'server', () => {
    const same = seen === served;
    seen = served;
    return same;
  });
  const servedWhenHeld = served;
  const other = await new Promise((resolve) => {
    http.get({ host: '127.0.0.1', port, path: '/count', agent: false }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve(body));
    }).on('error', (e) => resolve(e.code));
  });
  console.log('held back', held, '| far from all answered', servedWhenHeld < N * 3 / 4, '| another connection served', other);
  let out = '';
  peer.stdout.on('data', (d) => { out += d; });
  peer.on('close', () => {
    console.log('answers read by the peer:', out.trim());
    server.close();
  });
  peer.stdin.write('read\n');
});
