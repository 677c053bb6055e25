// TextEncoder and TextDecoder: labels, byte-order marks, fatal mode, input kinds.
const assert = require('assert');
const labels = [[undefined, 'utf-8'], ['UTF_8', 'utf-8'], ['Utf-8', 'utf-8'], ['', 'utf-8'], ['ucs-2', 'utf-16le'],
  ['utf16le', 'utf-16le'], ['binary', 'latin1'], ['latin1', 'latin1'], ['ascii', 'ascii']];
for (const [label, encoding] of labels) assert.strictEqual(new TextDecoder(label).encoding, encoding, String(label));
for (const label of ['hex', 'windows-1252', 'base64']) {
  assert.throws(() => new TextDecoder(label), { name: 'RangeError', message: `Unsupported encoding label: ${label}` });
}
const bom = new Uint8Array([0xef, 0xbb, 0xbf, 0x68, 0x69]);
assert.strictEqual(new TextDecoder().decode(bom), 'hi');
assert.strictEqual(new TextDecoder('utf-8', { ignoreBOM: true }).decode(bom), '\ufeffhi');
assert.strictEqual(new TextDecoder().decode(new Uint8Array([0xff])), '\ufffd');
assert.strictEqual(new TextDecoder().decode(new Uint8Array([0x61, 0xc3, 0x62])), 'a\ufffdb');
assert.throws(() => new TextDecoder('utf-8', { fatal: true }).decode(new Uint8Array([0xff])),
  { name: 'TypeError', message: 'TextDecoder decode failed' });
assert.strictEqual(new TextDecoder('utf-16le').decode(new Uint8Array([1, 2, 3])), '\u0201\ufffd');
assert.throws(() => new TextDecoder('utf-16le', { fatal: true }).decode(new Uint8Array([1, 2, 3])),
  { name: 'TypeError', message: 'TextDecoder decode failed' });
assert.strictEqual(new TextDecoder('utf-16le').decode(new Uint8Array([0x68, 0, 0x69, 0])), 'hi');
assert.strictEqual(new TextDecoder('ascii').decode(new Uint8Array([0xe8])), 'h');
assert.strictEqual(new TextDecoder('latin1').decode(new Uint8Array([0xe9])), '\u00e9');
assert.strictEqual(new TextDecoder().decode([104, 105]), 'hi');
assert.strictEqual(new TextDecoder().decode(new Uint8Array([104, 105]).buffer), 'hi');
assert.strictEqual(new TextDecoder().decode(), '');
// A DataView gives the bytes it views, not its whole ArrayBuffer; one whose window no
// longer fits its ArrayBuffer gives none.
const whole = new TextEncoder().encode('xx h\u00e9llo yy');
assert.strictEqual(new TextDecoder().decode(new DataView(whole.buffer, 3, 6)), 'h\u00e9llo');
assert.strictEqual(new TextDecoder().decode(new DataView(whole.buffer, 3, 0)), '');
assert.strictEqual(new TextDecoder('utf-16le').decode(new DataView(new Uint16Array([0x68, 0x69, 0x21]).buffer, 2, 4)),
  'i!');
const resizable = new ArrayBuffer(8, { maxByteLength: 8 });
const shrunk = new DataView(resizable, 2, 4);
resizable.resize(4);
assert.throws(() => new TextDecoder().decode(shrunk),
  { name: 'TypeError', message: 'TextDecoder.decode expects ArrayBuffer or ArrayBufferView' });
assert.throws(() => new TextDecoder().decode(5),
  { name: 'TypeError', message: 'TextDecoder.decode expects ArrayBuffer or ArrayBufferView' });
const d = new TextDecoder('latin1', { fatal: 1 });
assert.deepStrictEqual([d.encoding, d.fatal, d.ignoreBOM], ['latin1', true, false]);
const e = new TextEncoder();
assert.strictEqual(e.encoding, 'utf-8');
assert.deepStrictEqual(Array.from(e.encode()), []);
assert.deepStrictEqual(Array.from(e.encode(undefined)), Array.from(Buffer.from('undefined')));
assert.deepStrictEqual(Array.from(e.encode('\u00e9')), [0xc3, 0xa9]);
assert.ok(e.encode('x') instanceof Uint8Array);
assert.throws(() => TextEncoder(), TypeError);
assert.throws(() => TextDecoder.prototype.decode.call({}, new Uint8Array(1)), TypeError);
assert.throws(() => Object.getOwnPropertyDescriptor(TextEncoder.prototype, 'encoding').get.call(d), TypeError);
