// oracle: node
// Deep equality, loose and strict: cycles, Maps, Sets, typed arrays, dates, regexps, and
// the values of errors, boxed primitives, functions and URLs.
const assert = require('assert');
const withKey = (o, k, v) => { o[k] = v; return o; };
const cyc = () => { const o = { a: 1 }; o.self = o; return o; };
const rows = [
  ['obj', { a: 1 }, { a: '1' }], ['nested', { a: [1, { b: 2 }] }, { a: [1, { b: 2 }] }],
  ['cycle', cyc(), cyc()], ['map', new Map([[1, { x: 1 }]]), new Map([[1, { x: 1 }]])],
  ['map-order', new Map([[1, 'a'], [2, 'b']]), new Map([[2, 'b'], [1, 'a']])],
  ['map-diff', new Map([[1, 'a']]), new Map([[1, 'b']])], ['set', new Set([1, { y: 2 }]), new Set([{ y: 2 }, 1])],
  ['set-size', new Set([1]), new Set([1, 2])], ['u8', new Uint8Array([1, 2]), new Uint8Array([1, 2])],
  ['u8-diff', new Uint8Array([1, 2]), new Uint8Array([1, 3])], ['u8-vs-i8', new Uint8Array([1]), new Int8Array([1])],
  ['date', new Date(5), new Date(5)], ['date-diff', new Date(5), new Date(6)], ['regexp', /a/g, /a/g],
  ['regexp-flags', /a/g, /a/i], ['array-len', [1, 2], [1, 2, 3]], ['proto', Object.create(null), {}],
  ['zero', 0, -0], ['arraybuffer', new Uint8Array([7]).buffer, new Uint8Array([7]).buffer],
  // what a kind holds beyond its own enumerable keys
  ['error-message', new Error('a'), new Error('b')], ['error-same', new Error('a'), new Error('a')],
  ['error-name', new Error('a'), new TypeError('a')], ['number-box', new Number(1), new Number(2)],
  ['number-box-same', new Number(1), new Number(1)], ['boolean-box', new Boolean(true), new Boolean(false)],
  ['string-box', new String('a'), new String('b')], ['bigint-box', Object(1n), Object(2n)],
  ['functions', function a() {}, function a() {}], ['url', new URL('http://a/'), new URL('http://b/')],
  ['url-same', new URL('http://a/x'), new URL('http://a/x')],
  // Elements compare as bytes; keys beyond them still count, and an index key is an element.
  ['u8-expando', withKey(new Uint8Array([1]), 'x', 1), withKey(new Uint8Array([1]), 'x', 1)],
  ['u8-expando-diff', withKey(new Uint8Array([1]), 'x', 1), withKey(new Uint8Array([1]), 'x', 2)],
  ['u8-expando-missing', withKey(new Uint8Array([1]), 'x', 1), new Uint8Array([1])],
  ['buffer-64k', Buffer.alloc(1 << 16, 7), Buffer.alloc(1 << 16, 7)],
  ['buffer-64k-diff', Buffer.alloc(1 << 16, 7), withKey(Buffer.alloc(1 << 16, 7), 1 << 15, 8)],
  // Loosely, NaN equals NaN and float elements compare as numbers; strictly, as bytes.
  ['nan', NaN, NaN], ['nan-prop', { a: NaN }, { a: NaN }], ['nan-array', [NaN], [NaN]],
  ['nan-map', new Map([[1, NaN]]), new Map([[1, NaN]])], ['zero-array', [0], [-0]],
  ['f64-zero', new Float64Array([0]), new Float64Array([-0])], ['f32-zero', new Float32Array([-0]), new Float32Array([0])],
  ['f64-nan', new Float64Array([NaN]), new Float64Array([NaN])], ['f32-nan', new Float32Array([NaN]), new Float32Array([NaN])],
  ['f64-diff', new Float64Array([1, 2]), new Float64Array([1, 2.5])], ['f64-length', new Float64Array(2), new Float64Array(3)],
  ['f32-vs-u32', new Float32Array([1]), new Uint32Array([0x3f800000])],
];
for (const [name, a, b] of rows) {
  const loose = (() => { try { assert.deepEqual(a, b); return 'equal'; } catch (e) { return e.code; } })();
  const strict = (() => { try { assert.deepStrictEqual(a, b); return 'equal'; } catch (e) { return e.code; } })();
  console.log(name, loose, strict);
}
try { assert.notDeepEqual(new Float64Array([NaN]), new Float64Array([NaN])); console.log('notDeepEqual f64-nan passes'); } catch (e) { console.log('notDeepEqual f64-nan', e.code); }
try { assert.strict.equal(1, '1'); } catch (e) { console.log('strict.equal', e.code); }
assert.equal(1, '1');
console.log(assert.strict.strict === assert.strict, assert.strict.ok === assert.ok, assert.ok === assert);
assert.rejects(Promise.reject(new Error('r')), { message: 'r' }).then(() => console.log('rejects ok'));
