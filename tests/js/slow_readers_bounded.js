// oracle: node
// Peers that send more than a busy script takes: while the script is busy, the host holds back
// the peer (it stops reading its socket, so bytes the peer sent wait unread in the kernel)
// rather than reading everything into memory, and once the script works again every byte
// arrives, in order, and the program ends; large writes of the script's own go out whole.
// Each peer is a python3 process; the script stays busy until the bytes stand still unread
// on its side of the connection, or everything the peer sent has reached it and been read.
const http = require('http');
const net = require('net');
const crypto = require('crypto');

const path = require('path');
const { startPeer, busyUntilPeerWaits, runCases } =
  require(path.join(path.dirname(path.resolve(process.argv[1])), 'http_fixtures', 'peer_held_back.js'));

// Python: 16 MiB of seeded random bytes in `data`, their SHA-256 in `digest`.
const RANDOM_BYTES = 16 * 1048576;
const randomData = `data = random.Random(60).randbytes(${RANDOM_BYTES}); digest = hashlib.sha256(data).hexdigest()`;

// A server that reads a peer's 16 MiB slowly through the sockets `make` hands to `take` (with
// the bytes read before them), and answers their SHA-256; the peer sends `request` first.
function slowReaderServer(make, request) {
  return (done) => {
    let peer;
    const hash = crypto.createHash('sha256');
    let n = 0;
    let held = false;
    const server = make((socket, head) => {
      n += head.length;
      hash.update(head);
      socket.once('data', () => { held = busyUntilPeerWaits(peer, server.address().port, 'server'); });
      socket.on('data', (d) => { n += d.length; hash.update(d); });
      socket.on('end', () => {
        socket.end(hash.digest('hex'));
        server.close();
      });
    });
    server.listen(0, '127.0.0.1', () => {
      peer = startPeer(`PORT = ${server.address().port}
${randomData}
s = socket.create_connection(('127.0.0.1', PORT)); s.sendall(${request} + data); s.shutdown(socket.SHUT_WR)
finish(s)
answer = s.recv(100).decode(); sys.stdout.write('same' if answer == digest else 'differs ' + answer); sys.stdout.flush()`);
      let answer = '';
      peer.stdout.on('data', (d) => { answer += d; });
      peer.on('close', () => done(held, n === RANDOM_BYTES && answer === 'same'));
    });
  };
}

const cases = [
  ['net server: a slow reader of 16 MiB',
    slowReaderServer((take) => net.createServer((socket) => take(socket, Buffer.alloc(0))), "b''")],
  ['net client: a slow reader of 16 MiB', (done) => {
    const peer = startPeer(`${randomData}
l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1); print(l.getsockname()[1]); print(digest, flush=True)
c, _ = l.accept(); c.sendall(data); c.shutdown(socket.SHUT_WR)
finish(c)`);
    let out = '';
    let started = false;
    peer.stdout.on('data', (d) => {
      out += d;
      const lines = out.split('\n');
      if (lines.length < 3 || started) return;
      started = true;
      const digest = lines[1];
      const hash = crypto.createHash('sha256');
      let n = 0;
      let held = false;
      const socket = net.connect(Number(lines[0]), '127.0.0.1');
      socket.once('data', () => { held = busyUntilPeerWaits(peer, Number(lines[0]), 'client'); });
      socket.on('data', (d) => { n += d.length; hash.update(d); });
      socket.on('end', () => {
        socket.end();
        done(held, n === RANDOM_BYTES && hash.digest('hex') === digest);
      });
    });
  }],
  ['upgraded socket: a slow reader of 16 MiB',
    slowReaderServer((take) => http.createServer().on('upgrade', (req, socket, head) => take(socket, head)),
      "b'GET / HTTP/1.1\\r\\nHost: x\\r\\nConnection: Upgrade\\r\\nUpgrade: raw\\r\\n\\r\\n'")],
  ['server: one write of 40 MiB, and two of 20 MiB', (done) => {
    const MiB = 1048576;
    const pattern = (size, seed) => Buffer.from(Array.from({ length: size }, (_, i) => (i * 7 + seed) & 255));
    const block = pattern(MiB, 3);
    const whole = Buffer.concat(Array.from({ length: 40 }, () => block));
    // The server side's outcome per path. The client may hear the body's end before the
    // server's writer hears its last write went out: they are told on different threads.
    const outcomes = new Map();
    const server = http.createServer((req, res) => {
      outcomes.set(req.url, new Promise((resolve) => {
        res.on('finish', () => resolve(req.url));
        res.on('error', (e) => resolve('error ' + e.code));
        res.on('close', () => resolve('closed before finish'));
      }));
      if (req.url === '/one') return res.end(whole);
      res.write(whole.subarray(0, 20 * MiB));
      res.end(whole.subarray(20 * MiB));
    });
    const get = (path) => new Promise((resolve) => {
      http.get({ host: '127.0.0.1', port: server.address().port, path, agent: false }, (res) => {
        const hash = crypto.createHash('sha256');
        let n = 0;
        res.on('data', (d) => { n += d.length; hash.update(d); });
        res.on('end', () => resolve(n === whole.length && hash.digest('hex') === wholeDigest));
        res.on('close', () => resolve(false));
      }).on('error', () => resolve(false));
    });
    const wholeDigest = crypto.createHash('sha256').update(whole).digest('hex');
    server.listen(0, '127.0.0.1', async () => {
      const one = await get('/one');
      const two = await get('/two');
      const finished = [await outcomes.get('/one'), await outcomes.get('/two')];
      server.close();
      done(null, one && two && finished.join() === '/one,/two');
    });
  }],
];

runCases(cases);
