// A WebSocket server that floods empty messages at a busy script is held back (the client
// stops reading its socket once its queue is full, so what the server sent waits unread in
// the kernel) rather than read into memory, and every message still arrives; a burst of sends
// past 16 MiB to a server that does not read yet is kept whole, none lost. The servers are
// raw python3 peers on loopback.
const assert = require('assert');
const path = require('path');

const { startPeer, busyUntilPeerWaits } =
  require(path.join(path.dirname(path.resolve(process.argv[1])), 'http_fixtures', 'peer_held_back.js'));

// A python server that answers one handshake, then runs `then` with the connection `c`.
function startServer(then) {
  const code = `l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1); print(l.getsockname()[1], flush=True)
c, _ = l.accept(); req = b''
while b'\\r\\n\\r\\n' not in req: req += c.recv(65536)
key = [x.split(b':', 1)[1].strip() for x in req.split(b'\\r\\n') if x.lower().startswith(b'sec-websocket-key')][0]
accept = base64.b64encode(hashlib.sha1(key + b'258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest())
c.sendall(b'HTTP/1.1 101 Switching Protocols\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\nSec-WebSocket-Accept: ' + accept + b'\\r\\n\\r\\n')
${then}`;
  const peer = startPeer(code);
  return new Promise((resolve) => peer.stdout.once('data', (d) => resolve([peer, Number(String(d).trim())])));
}

async function emptyMessageFlood() {
  const K = 300000;
  const [peer, port] = await startServer(`c.sendall(b'\\x81\\x00' * ${K} + b'\\x88\\x02\\x03\\xe8')
finish(c); c.recv(100)`);
  const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
  let n = 0;
  let held = false;
  const closed = new Promise((resolve) => ws.addEventListener('close', (e) => resolve(e.code)));
  ws.addEventListener('message', (e) => {
    // Busy until the client stands still with the server's bytes unread (held back), or has
    // read them all (not held back): a state, whatever the speed of the machine.
    if (n++ === 0) held = busyUntilPeerWaits(peer, port, 'client');
    if (e.data !== '') n = -Infinity;
  });
  const code = await closed;
  console.log('empty messages: held back', held, '| all arrived', n === K, '| close', code);
  assert.ok(held, 'the client read the whole flood while its script was busy');
  assert.strictEqual(n, K);
  assert.strictEqual(code, 1000);
}

async function sendBurstPastTheLibraryBound() {
  const MiB = 1048576;
  const COUNT = 24;
  // Reads nothing until the script says it is done sending, then counts payload bytes.
  const [peer, port] = await startServer(`sys.stdin.readline()
buf = b''; got = 0
def need(n):
    global buf
    while len(buf) < n:
        more = c.recv(1 << 20)
        if not more: sys.exit(1)
        buf += more
while got < ${COUNT * MiB}:
    need(2); size = buf[1] & 127; at = 2
    if size == 126: need(4); size = int.from_bytes(buf[2:4], 'big'); at = 4
    elif size == 127: need(10); size = int.from_bytes(buf[2:10], 'big'); at = 10
    need(at + 4 + size); buf = buf[at + 4 + size:]; got += size
text = str(got).encode()
c.sendall(bytes([0x81, len(text)]) + text + b'\\x88\\x02\\x03\\xe8')
select.select([c], [], []); c.recv(100)`);
  const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
  const log = [];
  ws.addEventListener('error', () => log.push('error'));
  ws.addEventListener('message', (e) => log.push(`message ${e.data}`));
  const closed = new Promise((resolve) => ws.addEventListener('close', (e) => resolve(e.code)));
  await new Promise((resolve) => ws.addEventListener('open', resolve));
  const block = Buffer.alloc(MiB, 'w');
  for (let i = 0; i < COUNT; i++) ws.send(block);
  const buffered = ws.bufferedAmount;
  peer.stdin.write('go\n');
  const code = await closed;
  console.log('send burst: buffered past 16 MiB', buffered > 16 * MiB, '|', log.join(), '| close', code);
  assert.deepStrictEqual(log, [`message ${COUNT * MiB}`]);
  assert.strictEqual(code, 1000);
}

(async () => {
  await emptyMessageFlood();
  await sendBurstPastTheLibraryBound();
})();
