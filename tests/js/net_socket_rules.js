// The Socket class beyond what Node.js shows alike: its per-instance members, the state
// getters through a socket's life, the option methods, writes that cannot go out, abort
// signals, reconnects and the turn that 'close' comes in.
'use strict';
const assert = require('assert');
const net = require('net');

const steps = [];
const step = (name, fn) => steps.push([name, fn]);
const once = (emitter, name) => new Promise((resolve) => emitter.once(name, (...args) => resolve(args)));

function echoServer() {
  const server = net.createServer((s) => {
    s.on('data', (d) => s.write(d));
    s.on('end', () => s.end());
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve([server, server.address().port])));
}

function state(socket) {
  return {
    connecting: socket.connecting, pending: socket.pending, destroyed: socket.destroyed, readyState: socket.readyState,
    bytesRead: socket.bytesRead, localPort: socket.localPort, timeout: socket.timeout,
  };
}

step('module shape and own members', () => {
  assert.strictEqual(net.Stream, net.Socket);
  assert.strictEqual(net.connect, net.createConnection);
  const s = new net.Socket();
  assert.ok(s instanceof net.Socket && s instanceof require('stream').Duplex);
  for (const name of ['connect', 'ref', 'unref', 'setTimeout', 'destroySoon', 'resetAndDestroy']) {
    assert.ok(!Object.prototype.hasOwnProperty.call(net.Socket.prototype, name), name);
    assert.ok(Object.getOwnPropertyDescriptor(s, name).enumerable, name);
  }
  assert.throws(() => net.Socket(), TypeError);
  s.destroy();
});

step('a fresh socket', () => {
  const s = new net.Socket({ allowHalfOpen: 'false', highWaterMark: 0 });
  assert.deepStrictEqual(state(s), {
    connecting: false, pending: true, destroyed: false, readyState: 'open', bytesRead: 0, localPort: undefined,
    timeout: undefined,
  });
  assert.strictEqual(s.readable, true);
  assert.strictEqual(s.writable, true);
  assert.strictEqual(s.localAddress, undefined);
  assert.deepStrictEqual(s.address(), {});
  assert.deepStrictEqual(s.autoSelectFamilyAttemptedAddresses, []);
  assert.strictEqual(s.allowHalfOpen, true);  // the string "false" is truthy
  assert.strictEqual(s.readableHighWaterMark, 16384);
  // setTimeout: 1.7 is cut to 1, 0 switches off, bad values throw plain errors.
  assert.strictEqual(s.setTimeout(1.7), s);
  assert.strictEqual(s.timeout, 1);
  s.setTimeout(0);
  assert.strictEqual(s.timeout, 0);
  assert.throws(() => s.setTimeout(), { message: 'socket timeout is required', code: undefined });
  assert.throws(() => s.setTimeout(-1), { message: 'socket timeout must be a non-negative integer' });
  assert.strictEqual(s.setKeepAlive(true, 0.5), s);
  assert.strictEqual(s.setNoDelay(), s);
  // A write on a socket that never connected fails with ERR_SOCKET_CLOSED; a chunk
  // without bytes with ERR_INVALID_ARG_TYPE.
  const seen = [];
  s._write(Buffer.from('x'), 'buffer', (e) => seen.push([e.code, e.message]));
  s._write('x', 'utf8', (e) => seen.push([e.code, e.message]));
  assert.deepStrictEqual(seen, [
    ['ERR_SOCKET_CLOSED', 'Socket is closed'],
    ['ERR_INVALID_ARG_TYPE', 'The chunk argument must be of type string, Buffer, or Uint8Array'],
  ]);
  assert.throws(() => s._write(Buffer.from('x')), { message: 'Expected at least 3 arguments but received 1' });
  s.destroy();
  assert.strictEqual(s.destroyed, true);
  assert.throws(() => s.setNoDelay(true), { message: 'setNoDelay failed' });
});

step('connecting, connected, connecting again, echo and close', async () => {
  const [server, port] = await echoServer();
  const s = net.connect(port, '127.0.0.1');
  assert.strictEqual(s.readyState, 'opening');
  assert.strictEqual(s.connecting, true);
  assert.throws(() => s.connect(port, '127.0.0.1'),
    { code: 'ERR_SOCKET_CONNECTING', message: 'Socket is already connected or connecting' });
  // Written before the connection exists: queued, its callback runs after the connect.
  const order = [];
  s.write(new Uint8Array([104, 105]), () => order.push('written'));
  s.on('connect', () => order.push('connect'));
  await once(s, 'ready');
  assert.throws(() => s.connect(port, '127.0.0.1'),
    { code: 'ERR_SOCKET_ALREADY_CONNECTED', message: 'Socket is already connected or connecting' });
  assert.deepStrictEqual([s.readyState, s.pending, s.remotePort, s.remoteFamily, s.address().address],
    ['open', false, port, 'IPv4', '127.0.0.1']);
  assert.deepStrictEqual(s.autoSelectFamilyAttemptedAddresses, [`127.0.0.1:${port}`]);
  const [data] = await once(s, 'data');
  assert.strictEqual(String(data), 'hi');
  assert.deepStrictEqual(order, ['connect', 'written']);
  // 'close' comes on a later turn than the socket's end: a tick queued by 'end' runs first.
  s.end();
  s.on('end', () => process.nextTick(() => order.push('tick after end')));
  const [hadError] = await once(s, 'close');
  order.push('close');
  assert.strictEqual(hadError, false);
  assert.deepStrictEqual(order.slice(2), ['tick after end', 'close']);
  assert.deepStrictEqual([s.bytesWritten, s.bytesRead, s.readyState, s.destroyed], [2, 2, 'closed', true]);

  // The same socket connects again after its 'close'; its stream states start afresh, with
  // queues of the stream layer's own kind: an encoding set once bytes are buffered decodes them.
  s.connect(port, '127.0.0.1');
  await once(s, 'connect');
  s.end('again');
  await once(s, 'readable');
  s.setEncoding('utf8');
  assert.strictEqual(s.read(), 'again');
  s.resume();
  await once(s, 'close');
  server.close();
});

step('a connection made while the script is busy shows up with its events', async () => {
  const [server, port] = await echoServer();
  const s = net.connect(port, '127.0.0.1');
  // The connection completes meanwhile on another thread; the script still sees it
  // connecting until it takes the 'connect' event, and a write's callback follows that.
  const until = Date.now() + 300;
  while (Date.now() < until);
  assert.deepStrictEqual([s.connecting, s.pending, s.readyState], [true, true, 'opening']);
  assert.throws(() => s.connect(port, '127.0.0.1'), { code: 'ERR_SOCKET_CONNECTING' });
  const order = [];
  s.write('hi', () => order.push('written'));
  s.on('connect', () => order.push('connect'));
  s.on('ready', () => order.push('ready'));
  await once(s, 'data');
  assert.deepStrictEqual(order, ['connect', 'ready', 'written']);
  s.destroy();
  server.close();
});

step('accepted sockets and the server close check', async () => {
  let accepted;
  const server = net.createServer((c) => { accepted = c; });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const s = net.connect(server.address().port, '127.0.0.1');
  await once(server, 'connection');
  let closes = 0;
  server.on('close', () => closes++);
  const closeCallback = new Promise((resolve) => server.close(resolve));
  assert.strictEqual(server.address(), null);
  accepted.destroy();
  await closeCallback;
  await once(s, 'close');
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.strictEqual(closes, 1);
  assert.deepStrictEqual([accepted.destroyed, accepted.pending, accepted.readyState, accepted.bytesRead],
    [true, true, 'closed', 0]);
  assert.strictEqual(accepted.setTimeout(0), undefined);
});

step('destroy with an error: error on a later microtask, then close with hadError', async () => {
  const [server, port] = await echoServer();
  const s = net.connect(port, '127.0.0.1');
  await once(s, 'connect');
  const events = [];
  const failure = new Error('boom');
  s.on('error', (e) => events.push(['error', e === failure]));
  s.destroy(failure);
  events.push('after destroy');
  const [hadError] = await once(s, 'close');
  assert.deepStrictEqual(events, ['after destroy', ['error', true]]);
  assert.strictEqual(hadError, true);
  server.close();
});

step('abort signals', async () => {
  const [server, port] = await echoServer();
  // Aborted before: nothing connects; 'error' then 'close' on later turns.
  const controller = new AbortController();
  controller.abort('why');
  const events = [];
  const a = net.connect({ port, host: '127.0.0.1', signal: controller.signal });
  a.on('connect', () => events.push('connect'));
  a.on('error', (e) => events.push([e.name, e.code, e.message, e.cause]));
  const [hadError] = await once(a, 'close');
  assert.deepStrictEqual(events, [['AbortError', 'ABORT_ERR', 'The operation was aborted', 'why']]);
  assert.strictEqual(hadError, true);

  // Aborted after the connect: destroyed, the AbortError on the next turn.
  const late = new AbortController();
  const b = net.connect({ port, host: '127.0.0.1', signal: late.signal });
  await once(b, 'connect');
  const error = once(b, 'error');
  late.abort();
  assert.strictEqual((await error)[0].code, 'ABORT_ERR');
  await once(b, 'close');

  // A signal of an earlier connect does nothing to the next one.
  const stale = new AbortController();
  const c = net.connect({ port, host: '127.0.0.1', signal: stale.signal });
  await once(c, 'connect');
  c.end();
  await once(c, 'close');
  c.connect(port, '127.0.0.1');
  await once(c, 'connect');
  c.on('error', () => assert.fail('a stale signal aborted a new connect'));
  stale.abort();
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.strictEqual(c.destroyed, false);
  c.destroy();
  await once(c, 'close');
  server.close();
});

step('blockList on connect and on a server', async () => {
  if (typeof net.BlockList !== 'function') {
    console.log('skipped: blockList needs net.BlockList');
    return;
  }
  const blockList = new net.BlockList();
  blockList.addAddress('127.0.0.1');
  const [server, port] = await echoServer();
  const s = net.connect({ port, host: '127.0.0.1', blockList });
  const [error] = await once(s, 'error');
  assert.deepStrictEqual([error.code, error.message, error.address, error.port],
    ['ERR_IP_BLOCKED', 'IP address is blocked by the supplied BlockList', '127.0.0.1', port]);
  assert.strictEqual((await once(s, 'close'))[0], true);
  server.close();

  const guarded = net.createServer({ blockList }, () => assert.fail('a blocked peer reached connection'));
  await new Promise((resolve) => guarded.listen(0, '127.0.0.1', resolve));
  const dropped = once(guarded, 'drop');
  net.connect(guarded.address().port, '127.0.0.1').on('error', () => {});
  const [address] = await dropped;
  assert.deepStrictEqual(Object.keys(address),
    ['localAddress', 'localPort', 'localFamily', 'remoteAddress', 'remotePort', 'remoteFamily']);
  assert.strictEqual(address.remoteAddress, '127.0.0.1');
  guarded.close();
});

(async () => {
  for (const [name, fn] of steps) {
    try {
      await fn();
    } catch (e) {
      console.log(`${name}: ${e.stack || e}`);
      process.exitCode = 1;
      return;
    }
  }
  console.log('net socket rules ok');
})();
