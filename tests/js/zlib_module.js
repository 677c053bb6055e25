// The zlib module's own rules: shape and constants, option checks, error codes, the
// callback form's timing and the stream classes' single output.
'use strict';
const assert = require('assert');
const zlib = require('zlib');
const { Transform } = require('stream');

const kinds = ['Deflate', 'Inflate', 'DeflateRaw', 'InflateRaw', 'Gzip', 'Gunzip', 'Unzip'];
const expectedKeys = [];
for (const name of kinds) {
  const kind = name[0].toLowerCase() + name.slice(1);
  expectedKeys.push(name, 'create' + name, kind + 'Sync', kind);
}
expectedKeys.push('crc32', 'constants');
assert.deepStrictEqual(Object.keys(zlib).slice(0, expectedKeys.length), expectedKeys);
assert.strictEqual(Object.keys(zlib.constants).length, 31);
for (const [name, value] of Object.entries(zlib.constants)) assert.strictEqual(zlib[name], value);
assert.deepStrictEqual(Object.keys(zlib).slice(-1), ['codes']);
assert.deepStrictEqual([zlib.codes.Z_DATA_ERROR, zlib.codes['-3'], zlib.codes['0'], zlib.codes.Z_VERSION_ERROR],
  [-3, 'Z_DATA_ERROR', 'Z_OK', -6]);
for (const name of kinds) {
  const stream = zlib['create' + name]();
  assert.ok(stream instanceof zlib[name] && stream instanceof Transform);
  assert.strictEqual(zlib[name].name, name);
}

// gzip framing of this system's members.
const input = Buffer.from('hello, gzip');
const member = zlib.gzipSync(input);
assert.deepStrictEqual([...member.subarray(0, 10)], [0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff]);
assert.strictEqual(zlib.gzipSync(input, { level: 9 })[8], 2);
assert.strictEqual(member.readUInt32LE(member.length - 8), zlib.crc32(input));
assert.strictEqual(member.readUInt32LE(member.length - 4), input.length);

// Options are checked before any work; their RangeErrors carry no code.
const optionErrors = [
  [{ level: 10 }, 'level must be between -1 and 9'],
  [{ level: 1.5 }, 'level must be between -1 and 9'],
  [{ maxOutputLength: 0 }, 'maxOutputLength must be between 1 and 4294967295'],
  [{ maxOutputLength: 4294967296 }, 'maxOutputLength must be between 1 and 4294967295'],
];
for (const [options, message] of optionErrors) {
  assert.throws(() => zlib.deflateSync(input, options),
    (e) => e instanceof RangeError && e.message === message && e.code === undefined, message);
}
assert.ok(zlib.deflateSync(input, { level: '9', maxOutputLength: '100' }).length > 0);
assert.ok(zlib.deflateSync(input, null).length > 0);

// Failures of the work carry code and errno.
const packed = zlib.deflateSync(Buffer.alloc(10000, 'x'));
const workErrors = [
  [() => zlib.gunzipSync(Buffer.alloc(17)), 'invalid gzip header', 'Z_DATA_ERROR'],
  [() => zlib.gunzipSync(Buffer.from([...member.subarray(0, 3), 0x20, ...member.subarray(4)])), 'invalid gzip flags', 'Z_DATA_ERROR'],
  [() => { const bad = Buffer.from(member); bad[bad.length - 8] ^= 1; zlib.gunzipSync(bad); }, 'gzip data checksum mismatch', 'Z_DATA_ERROR'],
  [() => zlib.inflateSync(packed.subarray(0, 8)), 'inflate failed (miniz -5)', 'Z_DATA_ERROR'],
  [() => zlib.inflateSync(Buffer.from('garbage!')), 'inflate failed (miniz -3)', 'Z_DATA_ERROR'],
  [() => zlib.inflateSync(packed, { maxOutputLength: 9999 }), 'decompressed output exceeds maxOutputLength', 'ERR_BUFFER_TOO_LARGE'],
  [() => zlib.deflateSync(Buffer.alloc(10000, 'x'), { maxOutputLength: 5 }), 'compressed output exceeds maxOutputLength', 'ERR_BUFFER_TOO_LARGE'],
  [() => zlib.deflateSync({}), 'input must be a string, Buffer, ArrayBuffer, or ArrayBufferView', 'Z_DATA_ERROR'],
];
for (const [f, message, code] of workErrors) {
  assert.throws(f, (e) => e.message === message && e.code === code && e.errno === code, message);
}
assert.throws(() => zlib.deflateSync({}), TypeError);
assert.strictEqual(zlib.inflateSync(packed, { maxOutputLength: 10000 }).length, 10000);
assert.deepStrictEqual([...zlib.unzipSync(zlib.deflateSync(Buffer.from([1])))], [1]);
assert.deepStrictEqual([...zlib.inflateRawSync(zlib.deflateRawSync(new ArrayBuffer(3)))], [0, 0, 0]);

// crc32 takes any unsigned start value.
assert.strictEqual(zlib.crc32('abc'), 891568578);
assert.strictEqual(zlib.crc32('c', zlib.crc32('ab')), 891568578);
assert.strictEqual(zlib.crc32(Buffer.from('x'), -1), zlib.crc32(Buffer.from('x'), 4294967295));

// Callbacks run later, never inside the call; argument errors go to the callback too.
assert.throws(() => zlib.deflate(input, {}, 'nope'), { name: 'TypeError', message: 'callback must be a function' });
const order = [];
zlib.deflate(input, (err, out) => order.push(['deflate', err, zlib.inflateSync(out).equals(input)]));
zlib.gunzip(Buffer.from('not gzip at all!!!!'), {}, (err) => order.push(['gunzip', err.code, err.message]));
zlib.deflate(input, { level: 99 }, (err) => order.push(['options', err instanceof RangeError]));
order.push(['sync']);

// Streams: one output chunk at the end, equal to the synchronous form of the whole.
const gzip = zlib.createGzip({ level: 9 });
const chunks = [];
gzip.on('data', (chunk) => chunks.push(chunk));
const reused = Buffer.alloc(4);
for (const text of ['abcd', 'efgh', 'ijkl']) {
  // The writer refills one buffer after each write's callback; what was written stays.
  reused.write(text);
  gzip.write(reused);
}
gzip.end(() => {
  assert.strictEqual(chunks.length, 1);
  assert.deepStrictEqual(chunks[0], zlib.gzipSync('abcdefghijkl', { level: 9 }));
  assert.strictEqual(gzip.bytesWritten, 12);
  order.push(['stream']);
});
const broken = zlib.createInflate();
broken.on('error', (err) => order.push(['stream error', err.code]));
broken.end(Buffer.from('nonsense'));

setTimeout(() => {
  // The streams' steps are ticks, ahead of the callback forms' jobs. The compressor ends a
  // step after its end() (its writes had no callbacks to wait for), ahead of the 'error'
  // of the inflater ended after it.
  assert.deepStrictEqual(order, [
    ['sync'], ['stream'], ['stream error', 'Z_DATA_ERROR'], ['deflate', null, true],
    ['gunzip', 'Z_DATA_ERROR', 'invalid gzip header'], ['options', true],
  ]);
  console.log('zlib module ok');
}, 20);
