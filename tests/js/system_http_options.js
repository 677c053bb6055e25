// runner-options: --host-modules
// The system_http module checks its options on the script thread and throws at the first
// bad one; what the transport refuses (an empty URL included) arrives as a rejection
// with code, message and proxySource, on a later loop turn.
const assert = require('assert');
const { request } = require('system_http');

function throwsWith(options, type, message) {
  assert.throws(() => request(options), (e) => e instanceof type && e.message === message,
                `${JSON.stringify(options)} -> ${type.name} ${message}`);
}

throwsWith(undefined, TypeError, 'system HTTP options must be an object');
throwsWith('http://x/', TypeError, 'system HTTP options must be an object');
assert.throws(() => request(), { name: 'TypeError', message: 'Expected at least 1 arguments but received 0' });

const cases = [
  [{ url: 5 }, TypeError, 'system HTTP expects string values'],
  [{ method: null }, TypeError, 'system HTTP expects string values'],
  [{ method: 'M'.repeat(33) }, Error, 'system HTTP string exceeds its limit'],
  // 8,192 UTF-16 units but 16,384 UTF-8 bytes.
  [{ url: 'é'.repeat(8192) }, Error, 'system HTTP string exceeds its limit'],
  [{ body: 'b'.repeat(1048577) }, Error, 'system HTTP string exceeds its limit'],
  [{ timeoutMs: 0 }, TypeError, 'invalid system HTTP timeoutMs'],
  [{ timeoutMs: 1.5 }, TypeError, 'invalid system HTTP timeoutMs'],
  [{ timeoutMs: '100' }, TypeError, 'invalid system HTTP timeoutMs'],
  [{ timeoutMs: 30001 }, TypeError, 'invalid system HTTP timeoutMs'],
  [{ timeoutMs: NaN }, TypeError, 'invalid system HTTP timeoutMs'],
  [{ maxBytes: 4194305 }, TypeError, 'invalid system HTTP maxBytes'],
  [{ maxBytes: Infinity }, TypeError, 'invalid system HTTP maxBytes'],
  [{ headers: null }, TypeError, 'system HTTP headers must be an object'],
  [{ headers: 'a: b' }, TypeError, 'system HTTP headers must be an object'],
  [{ headers: { a: 1 } }, TypeError, 'system HTTP expects string values'],
  [{ headers: { ['n'.repeat(257)]: 'v' } }, Error, 'system HTTP string exceeds its limit'],
  [{ headers: Object.fromEntries(Array.from({ length: 129 }, (_, i) => [`h${i}`, 'v'])) },
   Error, 'too many system HTTP headers'],
  [{ headers: Object.fromEntries(Array.from({ length: 5 }, (_, i) => [`h${i}`, 'v'.repeat(16000)])) },
   Error, 'system HTTP headers exceed their limit'],
];
for (const [options, type, message] of cases) throwsWith(options, type, message);

// A getter's exception propagates unchanged.
const own = new Error('from getter');
assert.throws(() => request({ get url() { throw own; } }), (e) => e === own);

const settled = [];
const accepted = [
  request({}),  // the empty default URL is the transport's to refuse
  request([]),  // arrays are objects
  request({ url: 'ftp://127.0.0.1/', method: 'M'.repeat(32), timeoutMs: 30000, maxBytes: 4194304 }),
  request({ url: 'http://127.0.0.1/', method: 'BAD METHOD' }),
  request({ url: 'http://127.0.0.1/', headers: { 'X-A': 'a\r\nInjected: 1' } }),
];
let sync = true;
for (const promise of accepted) {
  promise.then((value) => settled.push(['resolved', value]),
               (error) => settled.push([error.constructor.name, error.code, error.message, error.proxySource,
                                        sync]));
}
sync = false;

process.on('exit', () => {
  assert.deepStrictEqual(settled, [
    ['Error', 'ERR_INVALID_URL', 'invalid request URL', '', false],
    ['Error', 'ERR_INVALID_URL', 'invalid request URL', '', false],
    ['Error', 'ERR_INVALID_URL', 'invalid request URL', '', false],
    ['Error', 'ERR_INVALID_METHOD', 'invalid request method', '', false],
    ['Error', 'ERR_INVALID_HEADER', 'invalid request headers', '', false],
  ]);
  console.log('system_http options ok');
});
