// oracle: node
// Readable in flowing mode, backpressure against the high-water mark,
// split UTF-8 across pushed chunks, Readable.from and async iteration.
const assert = require('assert');
const { Readable } = require('stream');
const out = [];

function bytes(...values) {
  return new Uint8Array(values);
}

// Backpressure: push reports whether the buffer is below the high-water mark.
const bp = new Readable({ highWaterMark: 4, read() {} });
out.push(`push 3 bytes below mark: ${bp.push('abc')}`);
out.push(`push 2 more below mark: ${bp.push('de')}`);
assert.strictEqual(bp.readableLength, 5);

// Objects.
const objects = new Readable({ objectMode: true, read() {} });
objects.push({ n: 1 });
assert.strictEqual(objects.readableLength, 1);

// Flowing mode with a multi-byte character split over pushes.
const text = new Readable({ read() {} });
text.setEncoding('utf8');
const pieces = [];
text.on('data', (chunk) => pieces.push(chunk));
text.on('end', () => {
  out.push(`decoded: ${pieces.join('|')}`);
  const from = Readable.from(['a', 'b', 'c']);
  (async () => {
    const seen = [];
    for await (const chunk of from) seen.push(chunk);
    out.push(`from: ${seen.join('')}`);
    console.log(out.join('\n'));
  })();
});
// "é" is C3 A9, "€" is E2 82 AC.
text.push(bytes(0x61, 0xc3));
text.push(bytes(0xa9, 0xe2, 0x82));
text.push(bytes(0xac, 0x62));
text.push(null);
