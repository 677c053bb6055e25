// The script classes of the http module on objects made without natives: the outgoing
// header table, argument checks with their codes and texts, the end-callback order, the
// stubs of what only native objects provide, and an Agent's bookkeeping tables driven by
// the events a request and its socket emit.
'use strict';
const assert = require('assert');
const EventEmitter = require('events');
const http = require('http');
const https = require('https');

function thrown(call) {
  try {
    call();
  } catch (e) {
    return [e.constructor.name, e.code, e.message];
  }
  return 'no throw';
}

// ---- validators: the texts of their refusals ----
const validatorRows = [
  [() => http.validateHeaderName(), ['TypeError', 'ERR_INVALID_ARG_TYPE', 'Header name must be a string']],
  [() => http.validateHeaderName(''), ['TypeError', 'ERR_INVALID_HTTP_TOKEN', 'Header name must be a valid HTTP token [""]']],
  [() => http.validateHeaderName(123), ['TypeError', 'ERR_INVALID_HTTP_TOKEN', 'Header name must be a valid HTTP token ["123"]']],
  [() => http.validateHeaderName('b c', 'Trailer'), ['TypeError', 'ERR_INVALID_HTTP_TOKEN', 'Trailer must be a valid HTTP token ["b c"]']],
  [() => http.validateHeaderValue('X-A', undefined), ['TypeError', 'ERR_HTTP_INVALID_HEADER_VALUE', 'Invalid value undefined for header X-A']],
  [() => http.validateHeaderValue('X-A', 'a\nb'), ['TypeError', 'ERR_INVALID_CHAR', 'Invalid character in header content']],
  [() => http.validateHeaderValue('X-A', 'euro \u20ac'), 'no throw'],
  [() => http.setMaxIdleHTTPParsers('x'), ['RangeError', 'ERR_OUT_OF_RANGE', 'maxIdleHTTPParsers must be greater than zero']],
];
for (const [call, expected] of validatorRows) assert.deepStrictEqual(thrown(call), expected, String(call));

// ---- OutgoingMessage headers ----
const message = new http.OutgoingMessage();
message.appendHeader('Set-Cookie', 'a').appendHeader('set-cookie', 'b');
assert.deepStrictEqual(message.getHeader('SET-COOKIE'), ['a', 'b']);
assert.deepStrictEqual(message.getRawHeaderNames(), ['Set-Cookie']);
message.setHeader('X-Num', 5).setHeader('X-List', ['1', 2]);
assert.strictEqual(message.getHeader('x-num'), '5');
assert.deepStrictEqual(message.getHeaders(), Object.assign(Object.create(null),
  { 'set-cookie': ['a', 'b'], 'x-num': '5', 'x-list': ['1', '2'] }));
assert.strictEqual(Object.getPrototypeOf(message.getHeaders()), null);
message.removeHeader('X-NUM');
assert.deepStrictEqual(message.getHeaderNames(), ['set-cookie', 'x-list']);
assert.strictEqual(message.hasHeader('x-list'), true);

const undefinedValue = ['TypeError', 'ERR_HTTP_INVALID_HEADER_VALUE', 'Invalid value undefined for header X-U'];
assert.deepStrictEqual(thrown(() => message.setHeader('X-U', undefined)), undefinedValue);
assert.deepStrictEqual(thrown(() => message.setHeader('X-U', ['a', undefined])), undefinedValue);
assert.deepStrictEqual(thrown(() => message.setHeader('X U', 'v'))[1], 'ERR_INVALID_HTTP_TOKEN');
assert.deepStrictEqual(thrown(() => message.setHeader('X-U', 'a\r\nb'))[1], 'ERR_INVALID_CHAR');

const fromMap = new http.OutgoingMessage().setHeaders(new Map([['X-A', '1'], ['X-B', ['2', '3']]]));
assert.deepStrictEqual(fromMap.getRawHeaderNames(), ['X-A', 'X-B']);
assert.deepStrictEqual(new http.OutgoingMessage().setHeaders(['v']).getHeaderNames(), ['0']);
for (const bad of [null, 'x', 5]) {
  assert.deepStrictEqual(thrown(() => message.setHeaders(bad)), ['TypeError', 'ERR_INVALID_ARG_TYPE', 'headers must be an object']);
}

message.addTrailers({ 'X-T': ['1', '2'], Digest: 'd' });
assert.strictEqual(message._trailer, 'X-T: 1\r\nX-T: 2\r\nDigest: d\r\n');
assert.deepStrictEqual(thrown(() => message.addTrailers(null)), ['TypeError', 'ERR_INVALID_ARG_TYPE', 'trailers must be an object']);
assert.deepStrictEqual(thrown(() => message.flushHeaders()),
  ['Error', 'ERR_METHOD_NOT_IMPLEMENTED', 'The _implicitHeader() method is not implemented']);
assert.deepStrictEqual(thrown(() => message.pipe()), ['Error', 'ERR_STREAM_CANNOT_PIPE', 'Cannot pipe, not readable']);

// ---- setTimeout ----
const outOfRange = ['RangeError', 'ERR_OUT_OF_RANGE', 'timeout must be a non-negative number'];
for (const bad of [-1, NaN, Infinity, 'x']) {
  assert.deepStrictEqual(thrown(() => new http.OutgoingMessage().setTimeout(bad)), outOfRange);
  assert.deepStrictEqual(thrown(() => new http.IncomingMessage().setTimeout(bad)), outOfRange);
}
const timed = new http.OutgoingMessage();
const forwarded = [];
timed.socket = { setTimeout: (ms) => forwarded.push(ms) };
assert.strictEqual(timed.setTimeout('0', () => {}), timed);
assert.strictEqual(timed.timeout, 0);
assert.deepStrictEqual(forwarded, [0]);
assert.strictEqual(timed.listenerCount('timeout'), 1);

// ---- IncomingMessage ----
const incoming = new http.IncomingMessage();
assert.strictEqual(incoming.socket, null);
assert.strictEqual(incoming.httpVersion, null);
assert.deepStrictEqual([incoming.complete, incoming.aborted, incoming.upgrade], [false, false, false]);
assert.strictEqual(Object.getPrototypeOf(incoming.headers), null);
assert.deepStrictEqual(incoming.rawHeaders, []);
const sock = {};
assert.strictEqual(new http.IncomingMessage(sock).connection, sock);

// ---- stubs of what only native objects carry ----
const notExposed = (name) => ['Error', 'ERR_NOT_SUPPORTED', `NodeCompat libhv backend does not expose ${name}`];
const bareServer = Object.create(http.Server.prototype);
assert.deepStrictEqual(thrown(() => bareServer.listen(0)), notExposed('Server.listen'));
const response = new http.ServerResponse({});
assert.strictEqual(response.statusCode, 200);
assert.deepStrictEqual(thrown(() => response.assignSocket({})), notExposed('ServerResponse.assignSocket'));
assert.deepStrictEqual(thrown(() => response.writeHead(200)), notExposed('ServerResponse.writeHead'));
assert.deepStrictEqual(thrown(() => Object.create(http.ClientRequest.prototype).setNoDelay()),
  notExposed('ClientRequest.setNoDelay'));
assert.deepStrictEqual(thrown(() => new https.Agent().createConnection({})),
  notExposed('https.Agent.createConnection TLS transport'));

// ---- Agent construction and options ----
assert.deepStrictEqual(thrown(() => new http.Agent(5)), ['TypeError', 'ERR_INVALID_ARG_TYPE', 'Agent options must be an object']);
const unlimited = new http.Agent({ maxSockets: Infinity });
assert.strictEqual(unlimited.maxSockets, Infinity);
assert.strictEqual(unlimited.options.maxSockets, Infinity);
assert.ok(http.Agent() instanceof http.Agent);
const viaCall = http.Agent({}, http.globalAgent.__nodeHttpAgentId);
assert.notStrictEqual(viaCall.__nodeHttpAgentId, http.globalAgent.__nodeHttpAgentId);
const globalOptions = { ...http.globalAgent.options };
assert.deepStrictEqual(globalOptions, {
  keepAlive: true, scheduling: 'lifo', timeout: 5000, keepAliveMsecs: 1000, maxSockets: Infinity,
  maxFreeSockets: 256, maxTotalSockets: Infinity,
});
const idlePool = http.globalAgent.nodecompatPoolSnapshot;
assert.ok(Object.isFrozen(idlePool) && Object.isFrozen(idlePool.origins));
assert.deepStrictEqual([idlePool.activeSockets, idlePool.freeSockets, idlePool.timeout], [0, 0, 5000]);
assert.strictEqual(http.globalAgent.totalSocketCount, 0);
assert.deepStrictEqual(thrown(() => unlimited.addRequest(null)),
  ['TypeError', 'ERR_INVALID_ARG_TYPE', 'request must be a ClientRequest']);

// A destroyed pool answers no snapshot: the agent keeps its fields and reports zeros.
unlimited.destroy();
assert.strictEqual(unlimited.maxSockets, Infinity);
assert.strictEqual(unlimited.totalSocketCount, 0);
assert.strictEqual(unlimited.nodecompatPoolSnapshot.generation, 0);

// ---- Agent tables from request and socket events ----
function fakeSocket() {
  const socket = new EventEmitter();
  socket.destroyed = false;
  socket.destroy = () => {
    socket.destroyed = true;
    socket.emit('close');
  };
  return socket;
}
const keyOf = (table) => Object.fromEntries(Object.entries(table).map(([k, list]) => [k, list.length]));

const keeper = new http.Agent({ keepAlive: true });
const first = new EventEmitter();
keeper.addRequest(first, { host: 'a', port: 80 });
assert.strictEqual(first.agent, keeper);
assert.strictEqual(first._agentKey, 'a:80:');
keeper.addRequest(first, { host: 'a', port: 80 });
assert.deepStrictEqual(keyOf(keeper.requests), { 'a:80:': 1 });
const s1 = fakeSocket();
first.emit('socket', s1);
assert.deepStrictEqual([keyOf(keeper.requests), keyOf(keeper.sockets)], [{}, { 'a:80:': 1 }]);
assert.strictEqual(s1.__nodeHttpAgentKey, 'a:80:');
s1.emit('free');
assert.deepStrictEqual([keyOf(keeper.sockets), keyOf(keeper.freeSockets)], [{}, { 'a:80:': 1 }]);

// A request on a reused connection drops one idle entry of its key, whichever facade it is.
const second = new EventEmitter();
const pooledKey = { __nodeHttpOriginKey: 'pool-key' };
Object.assign(second, pooledKey);
keeper.addRequest(second, {});
assert.strictEqual(second._agentKey, 'pool-key');
const third = new EventEmitter();
keeper.addRequest(third, { host: 'a', port: 80 });
third.reusedSocket = true;
third.emit('socket', fakeSocket());
assert.deepStrictEqual(keyOf(keeper.freeSockets), {});
assert.deepStrictEqual(keyOf(keeper.requests), { 'pool-key': 1 });
second.emit('close');
assert.deepStrictEqual(keyOf(keeper.requests), {});

// Retiring takes the oldest idle socket of the key, else of the first key that has one.
const idleA = fakeSocket();
const idleB = fakeSocket();
keeper.freeSockets['b:1:'] = [idleA, idleB];
keeper.__nodecompatRetireIdleSocket('none');
assert.deepStrictEqual([idleA.destroyed, idleB.destroyed], [true, false]);
keeper.__nodecompatRetireIdleSocket('b:1:');
assert.deepStrictEqual(keyOf(keeper.freeSockets), {});
keeper.__nodecompatRetireIdleSocket('b:1:');
assert.ok(!Object.keys(http.Agent.prototype).includes('__nodecompatRetireIdleSocket'));

// Without keep-alive a freed socket leaves the tables.
const plain = new http.Agent({ keepAlive: false });
const req = new EventEmitter();
plain.addRequest(req, { host: 'c' });
const s2 = fakeSocket();
req.emit('socket', s2);
s2.emit('free');
assert.deepStrictEqual([keyOf(plain.sockets), keyOf(plain.freeSockets)], [{}, {}]);
keeper.destroy();
plain.destroy();
viaCall.destroy();

// Each agent's steps run once per request and per socket, whatever event comes again: a
// request two agents took, its socket and the socket's 'free' coming twice, a close after a
// free, and the request taken again after its close. Each row: the event(s), then the
// requests, sockets and freeSockets of both agents.
const left = new http.Agent({ keepAlive: true });
const right = new http.Agent({ keepAlive: true });
const taken = new EventEmitter();
const lent = fakeSocket();
const L = { 'l:1:': 1 };
const R = { 'r:2:': 1 };
const stepRows = [
  ['taken by two agents', () => {
    left.addRequest(taken, { host: 'l', port: 1 });
    right.addRequest(taken, { host: 'r', port: 2 });
  }, [[L, {}, {}], [R, {}, {}]]],
  ['socket', () => taken.emit('socket', lent), [[{}, L, {}], [{}, R, {}]]],
  ['free', () => lent.emit('free'), [[{}, {}, L], [{}, {}, R]]],
  ['socket again', () => taken.emit('socket', lent), [[{}, {}, L], [{}, {}, R]]],
  ['reused', () => {
    left.reuseSocket(lent, { _agentKey: 'l:1:' });
    right.reuseSocket(lent, { _agentKey: 'r:2:' });
  }, [[{}, L, {}], [{}, R, {}]]],
  ['free again', () => lent.emit('free'), [[{}, L, {}], [{}, R, {}]]],
  ['socket close after its free', () => lent.emit('close'), [[{}, {}, {}], [{}, {}, {}]]],
  ['socket close again', () => {
    right.reuseSocket(lent, { _agentKey: 'r:2:' });
    lent.emit('close');
  }, [[{}, {}, {}], [{}, R, {}]]],
  ['request close', () => taken.emit('close'), [[{}, {}, {}], [{}, R, {}]]],
  ['taken again after its close', () => {
    right.addRequest(taken, { host: 'r', port: 2 });
    taken.emit('close');
    taken.emit('socket', fakeSocket());
  }, [[{}, {}, {}], [R, R, {}]]],
];
const agentTables = (agent) => [agent.requests, agent.sockets, agent.freeSockets].map(keyOf);
for (const [name, step, expected] of stepRows) {
  step();
  assert.deepStrictEqual([agentTables(left), agentTables(right)], expected, name);
}
left.destroy();
right.destroy();

// ---- end: write callbacks, then 'finish', then the end callback ----
function bareRequest() {
  const request = Object.create(http.ClientRequest.prototype);
  http.OutgoingMessage.call(request);
  return request;
}
const order = [];
const ended = bareRequest();
ended._write = (chunk, encoding, callback) => {
  order.push(`write ${chunk}`);
  callback();
};
ended.on('finish', () => order.push('finish'));
ended.end('body', () => order.push('end callback'));
assert.strictEqual(ended.__nodeHttpEndChunk, true);
assert.ok(!Object.keys(ended).includes('__nodeHttpEndChunk'));
const onlyCallback = bareRequest();
onlyCallback._write = (c, e, cb) => cb();
onlyCallback.end(null, () => {});
assert.strictEqual(onlyCallback.__nodeHttpEndChunk, false);
setTimeout(() => {
  assert.deepStrictEqual(order, ['write body', 'finish', 'end callback']);
  // Ended again once finished: the callback still comes, on a microtask.
  let late = false;
  ended.end(() => {
    late = true;
  });
  assert.strictEqual(late, false);
  queueMicrotask(() => queueMicrotask(() => {
    assert.strictEqual(late, true);
    console.log('http classes ok');
  }));
}, 10);
