// WebSocket against a python3-websockets echo server and hand-written misbehaving servers
// (tests/evlib/websocket_peer.py, loopback only): event order, close codes, wasClean and
// error objects; then the argument rules of the constructor, close and send. The script ends
// by itself once the last socket has closed.
const assert = require('assert');
const path = require('path');
const { spawn } = require('child_process');

const peerScript = path.resolve(process.argv[1], '../../evlib/websocket_peer.py');
const peers = [];
function startPeer(args) {
  const peer = spawn('/usr/bin/python3', [peerScript, ...args]);
  peers.push(peer);
  return new Promise((resolve) => peer.stdout.once('data', (d) => resolve(String(d).trim())));
}

// Every event of one socket, as text, until its close.
function record(ws, onOpen) {
  const log = [];
  return new Promise((resolve) => {
    ws.addEventListener('open', () => {
      log.push(`open ${ws.readyState} ${JSON.stringify(ws.protocol)}`);
      if (onOpen) onOpen(ws);
    });
    ws.addEventListener('message', (e) => log.push(`message ${e.data instanceof ArrayBuffer ? 'ab' : typeof e.data} ${e.data instanceof Blob ? e.data.size : e.data}`));
    ws.addEventListener('error', (e) => {
      const err = e.error;
      log.push(`error ${err.code} ${err.syscall} ${err.message}${err.address ? ' ' + err.address : ''}`);
    });
    ws.addEventListener('close', (e) => {
      log.push(`close ${e.code} ${JSON.stringify(e.reason)} ${e.wasClean} ${ws.readyState}`);
      resolve(log);
    });
  });
}

async function echoRoundTrip() {
  const port = await startPeer(['echo']);
  const ws = new WebSocket(`http://localhost:${port}/echo`, 'chat');
  assert.strictEqual(ws.url, `ws://localhost:${port}/echo`);
  assert.strictEqual(ws.readyState, WebSocket.CONNECTING);
  assert.throws(() => ws.send('early'), { name: 'InvalidStateError', message: 'Sent before connected.' });
  let messages = 0;
  const log = await record(ws, () => {
    ws.send('héllo');
    // A lone surrogate goes out as U+FFFD: the frame stays UTF-8 and the peer echoes it.
    ws.send('a\ud800b');
    ws.send(new Uint8Array([1, 2, 3]));
    ws.send(new Blob(['ab', new Uint8Array([99])]));
    assert.throws(() => ws.send(new DataView(new ArrayBuffer(1))),
      { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE', message: 'WebSocket binary data must be an ArrayBuffer view' });
    assert.throws(() => ws.send({}), { name: 'TypeError', message: 'WebSocket.send data must be a string, Blob, ArrayBuffer, or ArrayBufferView' });
    ws.addEventListener('message', () => {
      if (++messages === 4) {
        ws.close(3000.7, 'bye');
        ws.send('after close is dropped');
        assert.strictEqual(ws.readyState, WebSocket.CLOSING);
      }
    });
  });
  assert.deepStrictEqual(log, [
    'open 1 "chat"',
    'message string héllo',
    'message string a\ufffdb',
    'message object 3',
    'message object 3',
    'close 3000 "bye" true 3',
  ]);
  // arraybuffer messages; close without a code is echoed as 1005
  const ws2 = new WebSocket(`ws://localhost:${port}`);
  ws2.binaryType = 'arraybuffer';
  ws2.binaryType = 'nonsense';
  assert.strictEqual(ws2.binaryType, 'arraybuffer');
  const log2 = await record(ws2, () => {
    ws2.send(new ArrayBuffer(4));
    ws2.onmessage = () => ws2.close();
  });
  assert.deepStrictEqual(log2, ['open 1 ""', 'message ab [object ArrayBuffer]', 'close 1005 "" true 3']);
}

async function failures() {
  const handshake = 'Received network error or non-101 status code.';
  const cases = [
    [['raw', 'non101'], [], ['error ERR_WEBSOCKET_HANDSHAKE connect WebSocket opening handshake failed 127.0.0.1',
      `close 1002 "${handshake}" false 3`]],
    [['raw', 'extensions'], [], ['error ERR_WEBSOCKET_HANDSHAKE connect Unsupported WebSocket extension 127.0.0.1',
      'close 1002 "Unsupported WebSocket extension" false 3']],
    [['raw', 'protocase'], ['chat'], ['error ERR_WEBSOCKET_HANDSHAKE connect Invalid WebSocket subprotocol response 127.0.0.1',
      'close 1002 "Invalid WebSocket subprotocol response" false 3']],
    [['raw', 'badutf8'], [], ['open 1 ""', 'error ERR_WEBSOCKET websocket WebSocket text message is not valid UTF-8 127.0.0.1',
      'close 1007 "Invalid UTF-8" true 3']],
    [['raw', 'drop'], [], ['open 1 ""', 'error ERR_WEBSOCKET websocket WebSocket transport closed unexpectedly 127.0.0.1',
      'close 1006 "" false 3']],
  ];
  for (const [args, protocols, expected] of cases) {
    const port = await startPeer(args);
    const log = await record(new WebSocket(`ws://127.0.0.1:${port}/`, protocols));
    assert.deepStrictEqual(log, expected, args.join(' '));
  }
  // Frames a server must never send fail the connection: the server is told why (1002, or
  // 1007 for a close reason that is not UTF-8) and the script sees an unclean close.
  for (const [mode, code] of [['masked', 1002], ['close1005', 1002], ['close1006', 1002], ['close1015', 1002],
    ['close999', 1002], ['close5000', 1002], ['closeshort', 1002], ['closereason', 1007]]) {
    const port = await startPeer(['raw', mode]);
    const peer = peers[peers.length - 1];
    const told = new Promise((resolve) => {
      let text = '';
      peer.stdout.on('data', (d) => {
        text += d;
        if (text.includes('\n') && text.trim()) resolve(text.trim());
      });
    });
    const log = await record(new WebSocket(`ws://127.0.0.1:${port}/`));
    assert.deepStrictEqual(log, ['open 1 ""', 'error ERR_WEBSOCKET websocket WebSocket protocol error from the server 127.0.0.1',
      `close ${code} "" false 3`], mode);
    assert.strictEqual(await told, `peer got close ${code}`, `${mode}: ${await told}`);
  }
  // A refused connection: the credentials of the URL never reach the error.
  const ws = new WebSocket('ws://u:p@127.0.0.1:1/');
  let error;
  ws.onerror = (e) => { error = e.error; };
  const log = await record(ws);
  assert.strictEqual(error.code, 'ECONNREFUSED');
  assert.strictEqual(error.errno, -111);
  assert.strictEqual(error.port, 1);
  assert.ok(!JSON.stringify(Object.entries(error)).includes('u:p'));
  assert.deepStrictEqual(log.slice(-1), [`close 1006 "${handshake}" false 3`]);
}

function argumentRules() {
  const syntax = (message) => ({ name: 'SyntaxError', message });
  assert.throws(() => new WebSocket(), { name: 'TypeError', message: 'WebSocket constructor: 1 argument required, but 0 found.' });
  assert.throws(() => new WebSocket('ftp://h/'), syntax('expected a ws: or wss: url'));
  assert.throws(() => new WebSocket('ws://h/#x'), syntax('hash'));
  assert.throws(() => new WebSocket('not a url'), (e) => e instanceof DOMException && e.name === 'SyntaxError');
  assert.throws(() => new WebSocket('ws://h/', ['a', 'A']), syntax('Invalid Sec-WebSocket-Protocol value'));
  assert.throws(() => new WebSocket('ws://h/', ['a b']), syntax('Invalid Sec-WebSocket-Protocol value'));
  assert.throws(() => new WebSocket('ws://h/', { headers: { 'X-A': 'v\r\nX-B: w' } }),
    { name: 'TypeError', message: 'Invalid WebSocket header X-A' });
  assert.throws(() => new WebSocket('ws://h/', { dispatcher: {} }), { code: 'ERR_NOT_SUPPORTED' });
  const ws = new WebSocket('ws://127.0.0.1:1/');
  for (const code of [1001, 2999, NaN, 5000]) {
    assert.throws(() => ws.close(code), { name: 'InvalidAccessError', message: 'invalid code' }, String(code));
  }
  assert.throws(() => ws.close(1000, 'x'.repeat(124)), syntax('Reason must be less than 123 bytes; received 124'));
  assert.throws(() => ws.send(), { name: 'TypeError', message: 'WebSocket.send: 1 argument required, but 0 found.' });
  const handler = () => {};
  ws.onmessage = handler;
  ws.onmessage = handler;
  assert.strictEqual(ws.onmessage, handler);
  ws.onmessage = 'not a function';
  assert.strictEqual(ws.onmessage, null);
  ws.close(1000, 'x'.repeat(123));
  assert.strictEqual(ws.readyState, WebSocket.CLOSING);
  assert.strictEqual(WebSocket.name, 'WebSocket');
  assert.deepStrictEqual([WebSocket.CONNECTING, WebSocket.OPEN, WebSocket.CLOSING, WebSocket.CLOSED], [0, 1, 2, 3]);
  const proto = Object.keys(WebSocket.prototype);
  for (const name of ['close', 'send', 'readyState', 'bufferedAmount', 'url', 'onopen', 'binaryType', 'OPEN']) {
    assert.ok(proto.includes(name), name);
  }
  assert.strictEqual(typeof globalThis.__nodeCompatWebSocketNative, 'undefined');
  assert.strictEqual(Object.getOwnPropertyDescriptor(globalThis, 'WebSocket').enumerable, false);
}

(async () => {
  argumentRules();
  await echoRoundTrip();
  await failures();
  for (const peer of peers) peer.kill('SIGTERM');
  console.log('websocket client ok');
})();
