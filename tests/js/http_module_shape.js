// The http and https module objects: which keys each shows (the same through "node:"
// imports), the method and status tables, no internal natives left on the modules or the
// global object, a default agent of each module's own, and a loop that ends with nothing
// but the modules loaded.
'use strict';
const assert = require('assert');
const http = require('http');
const https = require('https');

const httpOnly = ['ClientRequest', 'IncomingMessage', 'OutgoingMessage', 'ServerResponse', 'METHODS', 'STATUS_CODES',
  'maxHeaderSize', 'setMaxIdleHTTPParsers', 'validateHeaderName', 'validateHeaderValue'];
const shared = ['Agent', 'Server', 'createServer', 'request', 'get', 'globalAgent'];
const internal = ['__createAgent', '__defaultAgent', '__agentSnapshot', '__registerAgent', '__destroyAgent'];

assert.deepStrictEqual(Object.keys(http).sort(),
  [...httpOnly, ...shared, 'WebSocket', 'MessageEvent', 'CloseEvent'].sort());
assert.deepStrictEqual(Object.keys(https).sort(), [...shared].sort());
for (const key of httpOnly) assert.strictEqual(https[key], undefined, `https.${key}`);
for (const key of internal) {
  assert.ok(!(key in http) && !(key in https), key);
}
for (const name of ['__nodeHttpNative', '__nodeHttpDuplex', '__nodeHttpNetServer', '__nodeHttpNetConnect',
  '__nodeHttpIsHttps', '__nodeHttpSharedClientRequestPrototype']) {
  assert.ok(!(name in globalThis), name);
}
assert.strictEqual(require('node:http'), http);
assert.strictEqual(require('node:https'), https);
assert.strictEqual(http.WebSocket, globalThis.WebSocket);

assert.strictEqual(http.maxHeaderSize, 16384);
assert.strictEqual(http.METHODS.length, 35);
assert.deepStrictEqual(http.METHODS.slice(23, 26), ['PUT', 'QUERY', 'REBIND']);
assert.deepStrictEqual([http.METHODS[0], http.METHODS[34]], ['ACL', 'UNSUBSCRIBE']);
assert.strictEqual(Object.keys(http.STATUS_CODES).length, 63);
assert.strictEqual(http.STATUS_CODES[418], "I'm a Teapot");
assert.strictEqual(http.STATUS_CODES[511], 'Network Authentication Required');
assert.ok(!('306' in http.STATUS_CODES));

// Each module builds on a native default agent of its own.
assert.ok(http.globalAgent instanceof http.Agent);
assert.ok(https.globalAgent instanceof https.Agent);
assert.notStrictEqual(http.globalAgent.__nodeHttpAgentId, https.globalAgent.__nodeHttpAgentId);
assert.strictEqual(http.globalAgent.protocol, 'http:');
assert.strictEqual(https.globalAgent.defaultPort, 443);
assert.notStrictEqual(http.Agent, https.Agent);

// The class chain: requests and responses are outgoing Duplex streams, agents emitters.
const { Duplex } = require('stream');
const EventEmitter = require('events');
assert.ok(Object.getPrototypeOf(http.ClientRequest.prototype) === http.OutgoingMessage.prototype);
assert.ok(Object.getPrototypeOf(http.ServerResponse.prototype) === http.OutgoingMessage.prototype);
assert.ok(http.OutgoingMessage.prototype instanceof Duplex);
assert.ok(http.IncomingMessage.prototype instanceof Duplex);
assert.ok(http.globalAgent instanceof EventEmitter);
assert.ok(http.Server.prototype instanceof require('net').Server);
assert.strictEqual(http.ClientRequest.prototype.constructor, http.ClientRequest);
assert.ok(!Object.keys(http.ClientRequest.prototype).includes('constructor'));

console.log('http module shape ok');
