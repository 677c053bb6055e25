// oracle: node
// Peers that flood units that carry one byte or none: while the script is busy, the host holds
// back the peer (it stops reading its socket, so bytes the peer sent wait unread in the kernel)
// rather than reading the flood into memory, and once the script works again every unit
// arrives, in order, and the program ends. Each peer is a python3 process; the script stays
// busy until the bytes stand still unread on its side of the connection, or everything the
// peer sent has reached it and been read. Each flood is a few times what the host's queues
// take before they stop their source, so the hold shows whatever the speed of the machine,
// and a host that read the whole flood (its queues unbounded, or units charged too little)
// would be seen to have read it.
const http = require('http');

const path = require('path');
const { startPeer, busyUntilPeerWaits, runCases } =
  require(path.join(path.dirname(path.resolve(process.argv[1])), 'http_fixtures', 'peer_held_back.js'));

// Python: `body` is K one-byte chunks cycling through a..z, then the last chunk.
const chunkedBody = (k) => `body = b''.join(b'1\\r\\n' + bytes([97 + i % 26]) + b'\\r\\n' for i in range(${k})) + b'0\\r\\n\\r\\n'`;

// Counts bytes that must cycle through a..z.
function cycleCounter() {
  const state = { n: 0, inOrder: true };
  state.add = (d) => {
    for (const b of d) {
      if (b !== 97 + (state.n % 26)) state.inOrder = false;
      state.n++;
    }
  };
  return state;
}

const cases = [
  ['server: an upload of 1-byte chunks', (done) => {
    const K = 30000;
    const counter = cycleCounter();
    let held = false;
    let peer;
    const server = http.createServer((req, res) => {
      req.once('data', () => { held = busyUntilPeerWaits(peer, server.address().port, 'server'); });
      req.on('data', counter.add);
      req.on('end', () => {
        res.end('ok');
        server.close();
        done(held, counter.n === K && counter.inOrder);
      });
    });
    server.listen(0, '127.0.0.1', () => {
      peer = startPeer(`PORT = ${server.address().port}
${chunkedBody(K)}
s = socket.create_connection(('127.0.0.1', PORT))
s.sendall(b'POST / HTTP/1.1\\r\\nHost: x\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n' + body)
finish(s)`);
    });
  }],
  ['client: a response of 1-byte chunks', (done) => {
    // More units than the upload: the client's queue takes about 50,000 of these before it
    // stops its connection.
    const K = 100000;
    const counter = cycleCounter();
    const peer = startPeer(`${chunkedBody(K)}
l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1); print(l.getsockname()[1], flush=True)
c, _ = l.accept(); c.recv(65536)
c.sendall(b'HTTP/1.1 200 OK\\r\\nConnection: close\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n' + body)
finish(c)`);
    peer.stdout.once('data', (port) => {
      let held = false;
      http.get({ host: '127.0.0.1', port: Number(port), agent: false }, (res) => {
        res.once('data', () => { held = busyUntilPeerWaits(peer, Number(port), 'client'); });
        res.on('data', counter.add);
        res.on('end', () => done(held, counter.n === K && counter.inOrder));
      });
    });
  }],
  ['client: endless 100 Continue heads before the answer', (done) => {
    const K = 20000;
    const peer = startPeer(`l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1); print(l.getsockname()[1], flush=True)
c, _ = l.accept(); c.recv(65536)
c.sendall(b'HTTP/1.1 100 Continue\\r\\n\\r\\n' * ${K} + b'HTTP/1.1 200 OK\\r\\nContent-Length: 4\\r\\nConnection: close\\r\\n\\r\\ndone')
finish(c)`);
    peer.stdout.once('data', (port) => {
      let held = false;
      const req = http.get({ host: '127.0.0.1', port: Number(port), agent: false }, (res) => {
        let body = '';
        res.on('data', (d) => { body += d; });
        res.on('end', () => done(held, body === 'done'));
      });
      // Only the first: the heads after it find no listener, as in a script that has none.
      req.once('information', () => { held = busyUntilPeerWaits(peer, Number(port), 'client'); });
    });
  }],
];

runCases(cases);
