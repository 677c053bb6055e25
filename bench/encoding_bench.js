// Node.js side of encoding_bench: the same conversions over the same inputs, printed as
// "<name> <MB/s>" lines.
const size = Number(process.argv[2] || 16 << 20);
const rounds = Number(process.argv[3] || 5);
const bytes = Buffer.alloc(size);
for (let i = 0; i < size; ++i) bytes[i] = (i * 7919 + (i >> 8)) & 0xff;
const text = 'h\u00e9llo w\u00f6rld \u20ac \u{1f600} '.repeat(Math.ceil(size / 28)).slice(0, size >> 1);
const utf8 = Buffer.from(text, 'utf8');
const b64 = bytes.toString('base64');
const hex = bytes.toString('hex');
const asciiBytes = Buffer.alloc(size);
for (let i = 0; i < size; ++i) asciiBytes[i] = (i * 31) & 0x7f;
const latin1 = bytes.toString('latin1');
const asciiText = asciiBytes.toString('latin1');
const cases = [
  ['utf8 decode', utf8.length, () => utf8.toString('utf8')],
  ['utf8 encode', utf8.length, () => Buffer.from(text, 'utf8')],
  ['base64 encode', size, () => bytes.toString('base64')],
  ['base64 decode', size, () => Buffer.from(b64, 'base64')],
  ['hex encode', size, () => bytes.toString('hex')],
  ['hex decode', size, () => Buffer.from(hex, 'hex')],
  ['latin1 decode', size, () => bytes.toString('latin1')],
  ['latin1 encode', size, () => Buffer.from(latin1, 'latin1')],
  ['ascii decode', size, () => asciiBytes.toString('ascii')],
  ['ascii encode', size, () => Buffer.from(asciiText, 'ascii')],
  ['utf16le decode', size, () => bytes.toString('utf16le')],
  ['utf16le encode', 2 * text.length, () => Buffer.from(text, 'utf16le')],
  ['utf8 ascii decode', size, () => asciiBytes.toString('utf8')],
  ['utf8 ascii encode', size, () => Buffer.from(asciiText, 'utf8')],
];
for (const [name, n, fn] of cases) {
  let best = Infinity;
  for (let r = 0; r < rounds; ++r) {
    const t0 = process.hrtime.bigint();
    fn();
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  console.log(name + ' ' + (n / best / 1e6).toFixed(1));
}
