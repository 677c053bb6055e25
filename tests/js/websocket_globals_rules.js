// Rules of the globals that Node.js 20 does not share: CloseEvent, the argument errors of the
// fallback classes, Blob.stream without a ReadableStream global, and the global properties.
const assert = require('assert');

const close = new CloseEvent('close', { code: 65537, reason: 7, wasClean: 'yes' });
assert.deepStrictEqual([close.code, close.reason, close.wasClean, close.type], [1, '7', true, 'close']);
assert.deepStrictEqual([new CloseEvent('c').code, new CloseEvent('c').reason], [0, '']);
assert.ok(close instanceof Event);
assert.throws(() => new CloseEvent(), { name: 'TypeError', message: 'CloseEvent constructor: 1 argument required, but 0 found.' });
assert.throws(() => new MessageEvent(), { name: 'TypeError', message: 'MessageEvent constructor: 1 argument required, but 0 found.' });
assert.throws(() => new Event(), { name: 'TypeError', code: 'ERR_MISSING_ARGS', message: 'The "type" argument must be specified' });
assert.deepStrictEqual(Object.keys(CloseEvent.prototype), ['wasClean', 'code', 'reason']);

const target = new EventTarget();
target.addEventListener('x', (e) => {
  assert.throws(() => target.dispatchEvent(e), { name: 'InvalidStateError', message: 'Event is already being dispatched' });
});
target.dispatchEvent(new Event('x'));

assert.throws(() => new Blob(['a']).stream(), { name: 'NotSupportedError', message: 'Blob.stream requires node:stream/web' });
globalThis.ReadableStream = require('stream/web').ReadableStream;
const reader = new Blob(['ab']).stream().getReader();

for (const name of ['DOMException', 'Event', 'EventTarget', 'MessageEvent', 'CloseEvent', 'Blob', 'WebSocket']) {
  const desc = Object.getOwnPropertyDescriptor(globalThis, name);
  assert.deepStrictEqual([desc.writable, desc.enumerable, desc.configurable], [true, false, true], name);
  assert.strictEqual(globalThis[name].name, name);
}
assert.strictEqual(typeof globalThis.ErrorEvent, 'undefined');

reader.read().then(({ value }) => {
  assert.deepStrictEqual([...value], [97, 98]);
  console.log('websocket globals ok');
});
