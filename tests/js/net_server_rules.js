// The Server class: constructor forms, listen and close outcomes, the accessors, the
// connection count and the asyncDispose method.
'use strict';
const assert = require('assert');
const net = require('net');

const once = (emitter, name) => new Promise((resolve) => emitter.once(name, (...args) => resolve(args)));
const listening = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));

(async () => {
  // A listener alone, or after options, becomes the 'connection' listener; a second
  // argument that is no function is ignored.
  const listener = () => {};
  const forms = [net.createServer(listener), new net.Server({}, listener), net.createServer({}, 5)];
  assert.ok(forms.every((server) => server instanceof net.Server && server instanceof require('events')));
  assert.deepStrictEqual(forms.map((server) => server.listeners('connection').length), [1, 1, 0]);
  assert.ok(!Object.prototype.hasOwnProperty.call(net.Server.prototype, 'listen'));

  const server = net.createServer();
  assert.strictEqual(server.address(), null);
  assert.strictEqual(server.maxConnections, undefined);
  assert.strictEqual(server.dropMaxConnection, undefined);
  server.maxConnections = 0;
  assert.strictEqual(server.maxConnections, 0);
  assert.throws(() => { server.maxConnections = -1; }, { message: 'maxConnections must be a non-negative integer' });
  server.dropMaxConnection = 1;
  assert.strictEqual(server.dropMaxConnection, true);
  assert.throws(() => server.getConnections(), { message: 'Expected at least 1 arguments but received 0' });
  assert.throws(() => server.getConnections(5), { message: 'getConnections callback must be a function' });
  server.maxConnections = 10;

  // close on a server that never listened: the callback gets ERR_SERVER_NOT_RUNNING.
  const [notRunning] = await new Promise((resolve) => server.close((...args) => resolve(args)));
  assert.deepStrictEqual([notRunning.code, notRunning.message], ['ERR_SERVER_NOT_RUNNING', 'Server is not running']);
  // asyncDispose on it is already fulfilled.
  await server[Symbol.asyncDispose]();

  const port = await listening(server);
  assert.deepStrictEqual(server.address(), { address: '127.0.0.1', port, family: 'IPv4' });
  assert.strictEqual(server.listening, true);
  assert.throws(() => server.listen(0), {
    code: 'ERR_SERVER_ALREADY_LISTEN', message: 'Listen method has been called more than once without closing',
  });

  // getConnections counts at the time of the call and answers on the next microtask.
  const client = net.connect(port, '127.0.0.1');
  await once(server, 'connection');
  let answered = false;
  const counted = new Promise((resolve) => server.getConnections((e, n) => { answered = true; resolve([e, n]); }));
  assert.strictEqual(answered, false);
  assert.deepStrictEqual(await counted, [null, 1]);
  client.destroy();

  // asyncDispose of a listening server fulfils with its 'close'.
  let closed = false;
  server.on('close', () => { closed = true; });
  await server[Symbol.asyncDispose]();
  assert.strictEqual(closed, true);
  assert.strictEqual(server.address(), null);

  // A closed server listens again; an aborted signal stops a listen before it starts.
  await listening(server);
  await new Promise((resolve) => server.close(resolve));
  const controller = new AbortController();
  controller.abort();
  const aborted = net.createServer();
  let closeSeen = false;
  aborted.on('close', () => { closeSeen = true; });
  assert.strictEqual(aborted.listen({ port: 0, signal: controller.signal }), aborted);
  await Promise.resolve();
  assert.deepStrictEqual([closeSeen, aborted.listening], [true, false]);

  // A signal that fires while listening closes that listen.
  const later = new AbortController();
  const watched = net.createServer();
  watched.listen({ port: 0, host: '127.0.0.1', signal: later.signal });
  await once(watched, 'listening');
  later.abort();
  await once(watched, 'close');
  assert.strictEqual(watched.listening, false);

  // A bind that fails reports 'error' without a throw, and keeps nothing alive.
  const holder = net.createServer();
  const busy = await listening(holder);
  const taken = net.createServer();
  assert.strictEqual(taken.listen(busy, '127.0.0.1'), taken);
  const [bindError] = await once(taken, 'error');
  assert.deepStrictEqual([bindError.code, bindError.syscall, taken.listening], ['EADDRINUSE', 'listen', false]);
  holder.close();
  console.log('net server rules ok');
})().catch((e) => {
  console.log(e.stack);
  process.exitCode = 1;
});
