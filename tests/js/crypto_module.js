// The crypto module's own rules: its shape, name handling, argument errors, deferred
// callbacks, random ranges and quotas, and refusals of the decipher and the natives.
'use strict';
const assert = require('assert');
const crypto = require('crypto');

assert.deepStrictEqual(Object.keys(crypto), [
  'Hash', 'Hmac', 'createHash', 'createHmac', 'getHashes', 'randomBytes', 'randomFill', 'randomFillSync', 'randomInt',
  'randomUUID', 'pbkdf2', 'pbkdf2Sync', 'createDecipheriv', 'timingSafeEqual', 'webcrypto', 'subtle', 'getRandomValues',
]);
assert.strictEqual(globalThis.crypto, crypto.webcrypto);
assert.strictEqual(crypto.getRandomValues, crypto.webcrypto.getRandomValues);
assert.strictEqual(crypto.getHashes(), crypto.getHashes());
assert.deepStrictEqual(crypto.getHashes(), ['md5', 'sha1', 'sha224', 'sha256', 'sha384', 'sha512']);

// Names are normalised; an unknown one fails when the digest is taken.
const abc = crypto.createHash('sha256').update('abc').digest('hex');
for (const name of ['SHA-256', 'sha_256', 'Sha256']) assert.strictEqual(crypto.createHash(name).update('abc').digest('hex'), abc);
const unknown = crypto.createHash('whirlpool').update('abc');
assert.throws(() => unknown.digest(), { message: 'Digest method not supported: whirlpool' });
assert.throws(() => crypto.createHmac('nope', 'k').digest(), { message: 'Digest method not supported: nope' });
const hash = crypto.createHash('md5');
hash.digest();
for (const f of [() => hash.digest(), () => hash.update('x'), () => hash.copy()]) {
  assert.throws(f, { message: 'Digest already called' });
}
assert.ok(crypto.createHash('sha1') instanceof crypto.Hash && crypto.createHmac('sha1', 'k') instanceof crypto.Hmac);

// Data and keys: a caller's later change does not reach collected bytes.
const view = new Uint8Array([1, 2, 3]);
const fed = crypto.createHash('sha256').update(view);
view[0] = 9;
assert.strictEqual(fed.digest('hex'), crypto.createHash('sha256').update(Buffer.from([1, 2, 3])).digest('hex'));
const key = Buffer.from('secret');
const mac = crypto.createHmac('sha256', key);
key.fill(0);
assert.strictEqual(mac.update('m').digest('hex'), crypto.createHmac('sha256', 'secret').update('m').digest('hex'));
const dataError = { name: 'TypeError', message: 'data must be a string, Buffer, ArrayBuffer, or ArrayBufferView' };
assert.throws(() => crypto.createHash('sha1').update({}), dataError);
assert.throws(() => crypto.createHmac('sha1', 5), dataError);
assert.throws(() => crypto.timingSafeEqual(Buffer.alloc(3), Buffer.alloc(4)),
  { message: 'Input buffers must have the same byte length' });

// Random values.
assert.strictEqual(crypto.randomBytes(0).length, 0);
for (const size of [-1, 1.5, NaN, 2 ** 53]) {
  assert.throws(() => crypto.randomBytes(size), { name: 'RangeError', message: 'size must be a non-negative safe integer' });
}
// Sizes past 2^31-1 are refused, not wrapped into another size.
assert.throws(() => crypto.randomBytes(2 ** 32 + 16), (e) => e instanceof RangeError && /out of range/.test(e.message));
assert.throws(() => crypto.pbkdf2Sync('p', 's', 1, 2 ** 32 + 1, 'sha1'), (e) => e instanceof RangeError && /out of range/.test(e.message));
assert.throws(() => crypto.randomBytes(4, 'cb'), { message: 'callback must be a function' });
const events = [];
assert.strictEqual(crypto.randomBytes(4, (err, buf) => events.push(['bytes', err, buf.length])), undefined);
events.push(['returned']);

const target = Buffer.alloc(8);
assert.strictEqual(crypto.randomFillSync(target, 6), target);
assert.deepStrictEqual([...target.subarray(0, 6)], [0, 0, 0, 0, 0, 0]);
for (const [offset, size] of [[9, undefined], [-1, 1], [4, 5]]) {
  assert.throws(() => crypto.randomFillSync(target, offset, size), { message: 'offset/size are outside the buffer' });
}
assert.throws(() => crypto.randomFillSync(new DataView(new ArrayBuffer(2))), { message: 'buffer must be a TypedArray or Buffer' });
const window = new Uint16Array(new ArrayBuffer(16), 4, 2);
assert.strictEqual(crypto.randomFill(window, (err, out) => events.push(['fill', err, out === window])), window);
assert.throws(() => crypto.randomFill(window, 0, 1), { message: 'callback must be a function' });

const seen = new Set();
for (let i = 0; i < 400; i++) {
  const n = crypto.randomInt(10);
  assert.ok(Number.isInteger(n) && n >= 0 && n < 10);
  seen.add(n);
}
assert.strictEqual(seen.size, 10);
for (let i = 0; i < 50; i++) {
  const n = crypto.randomInt(-5, -3);
  assert.ok(n === -5 || n === -4);
}
assert.ok(crypto.randomInt(0, 2 ** 48) < 2 ** 48);
for (const args of [[5, 5], [1, 0], [0, 2 ** 48 + 1], [0.5, 3], [0, Infinity]]) {
  assert.throws(() => crypto.randomInt(...args), { name: 'RangeError', message: 'min/max define an invalid range' });
}
assert.strictEqual(crypto.randomInt(3, (err, n) => events.push(['int', err, n < 3])), undefined);

assert.throws(() => crypto.getRandomValues(new Uint8Array(65537)),
  (e) => e.name === 'QuotaExceededError' && e.message === 'The requested length exceeds 65,536 bytes');
assert.throws(() => crypto.getRandomValues(new DataView(new ArrayBuffer(4))),
  { name: 'TypeError', message: 'Expected an integer TypedArray' });
const words = new Uint32Array(16384);
assert.strictEqual(crypto.getRandomValues(words), words);
assert.ok(words.some((w) => w !== 0));

// PBKDF2.
assert.throws(() => crypto.pbkdf2Sync('p', 's', 0, 8, 'sha1'), { name: 'RangeError', message: 'iterations must be greater than zero' });
assert.throws(() => crypto.pbkdf2Sync('p', 's', 1, -1, 'sha1'), { name: 'RangeError', message: 'keylen must be non-negative' });
assert.throws(() => crypto.pbkdf2('p', 's', 0, 8, 'sha1'), { message: 'callback must be a function' });
crypto.pbkdf2('p', 's', 1, 8, 'whirlpool', (err) => events.push(['pbkdf2', err.message]));

// AES-GCM decipher (vector from python3-cryptography).
const gcmKey = Buffer.from('000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f', 'hex');
const iv = Buffer.from('6465666768696a6b6c6d6e6f', 'hex');
const sealed = Buffer.from('296faa071a8276ff4a423b89ad0b46dd20b06f64ec4cf352c5a8d82d88', 'hex');
const tag = Buffer.from('caa20e4442d7f6c2165204136eb50564', 'hex');
const open = (k, i, body, t) => {
  const d = crypto.createDecipheriv('AES-256-GCM', k, i);
  if (t) d.setAuthTag(t);
  const first = d.update(body);
  assert.strictEqual(first.length, 0);  // nothing before the tag is checked
  return Buffer.concat([first, d.final()]).toString();
};
assert.strictEqual(open(gcmKey, iv, sealed, tag.subarray(0, 12)), 'attack at dawn, bring \0 bytes');
const flipped = Buffer.from(sealed);
flipped[3] ^= 1;
assert.throws(() => open(gcmKey, iv, flipped, tag), (e) => /^AES-GCM authenticated decryption failed \(OpenSSL \d+\)$/.test(e.message));
assert.throws(() => open(gcmKey, iv, sealed, null), { message: 'Unsupported state or unable to authenticate data' });
assert.throws(() => open(gcmKey, Buffer.alloc(16), sealed, tag), { message: 'AES-GCM iv must be 12 bytes' });
assert.throws(() => open(gcmKey, iv, sealed, tag.subarray(0, 8)), { message: 'AES-GCM tag must be 12-16 bytes' });
assert.throws(() => crypto.createDecipheriv('aes-256-cbc', gcmKey, iv), { message: 'Unsupported cipher: aes-256-cbc' });
assert.throws(() => crypto.createDecipheriv('aes-128-gcm', gcmKey, iv), { name: 'RangeError', message: 'Invalid key length' });
assert.throws(() => crypto.createDecipheriv('aes-256-gcm', gcmKey, iv).setAAD(), { message: 'AAD is not supported' });

// subtle.digest always answers with a promise.
const rejected = crypto.subtle.digest('SHA-3', Buffer.from('x'));
assert.ok(rejected instanceof Promise);
rejected.catch((err) => events.push(['subtle', err.message]));

// Everything deferred ran after this script's synchronous part, in order.
setTimeout(() => {
  assert.deepStrictEqual(events, [
    ['returned'], ['bytes', null, 4], ['fill', null, true], ['int', null, true],
    ['pbkdf2', 'Digest method not supported: whirlpool'], ['subtle', 'Digest method not supported: SHA-3'],
  ]);
  console.log('crypto module ok');
}, 0);
