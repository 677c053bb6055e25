// Rules where this system differs from Node.js on purpose: EventEmitter and the stream
// classes may be called without `new`, pipeline needs two streams, an empty text push
// queues nothing.
const assert = require('assert');
const EventEmitter = require('events');
const { Readable, Duplex, pipeline, PassThrough } = require('stream');

assert.ok(EventEmitter() instanceof EventEmitter);
assert.ok(Duplex() instanceof Duplex);
assert.throws(() => new EventEmitter().emit('error'), { code: 'ERR_UNHANDLED_ERROR', message: 'Unhandled error.' });
assert.throws(() => new EventEmitter().setMaxListeners(1.5), { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' });
const told = [];
const n = new EventEmitter();
n.on('newListener', (name) => told.push(name));
n.on('newListener', () => {});
n.on('z', () => {});
assert.deepStrictEqual(told, ['z']);
assert.strictEqual(new Readable().setEncoding('UTF_8').readableEncoding, 'utf8');

const paused = new Readable({ read() {} });
paused.push('abc');
paused.push('de');
assert.strictEqual(String(paused.read()), 'abcde');
assert.strictEqual(paused.read(), null);
assert.strictEqual(paused.push(''), true);
assert.strictEqual(paused.readableLength, 0);

assert.throws(() => pipeline(new PassThrough()), { name: 'TypeError', code: 'ERR_MISSING_ARGS' });
assert.throws(() => new Readable({ highWaterMark: 1.5 }), { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' });
assert.throws(() => new Readable({ highWaterMark: '1' }), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
assert.throws(() => new Readable().setEncoding('klingon'), { code: 'ERR_UNKNOWN_ENCODING', message: 'Unknown encoding: klingon' });
assert.throws(() => Readable.prototype.push.call({}, 'x'), { code: 'ERR_INVALID_THIS' });

// Events that nobody listens to on a finished readable: 'end' comes once the buffer is
// empty, even in paused mode.
const ended = new Readable({ read() {} });
let endCount = 0;
ended.on('end', () => endCount++);
ended.push(null);
setTimeout(() => assert.strictEqual(endCount, 1), 5);
