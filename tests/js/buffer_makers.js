// oracle: node
// Buffer.from(typedArray) takes one byte per element value; alloc, allocUnsafe and
// allocUnsafeSlow take only a number from 0 to 2^32 as the size.
const typed = [
  new Uint16Array([1, 256, 513]), new Int16Array([-1, 2]), new Uint32Array([0x12345678]),
  new Float32Array([1.5, 255, -1]), new Float64Array([NaN, 1e10, 300]), new Int8Array([-1, 127]),
  new Uint8ClampedArray([0, 255]), new Uint16Array(new Uint16Array([7, 8, 9]).buffer, 2, 2),
];
for (const ta of typed) {
  const b = Buffer.from(ta);
  console.log(`${ta.constructor.name} [${[...ta]}] -> ${b.length} ${b.toString('hex')}`);
}
try { Buffer.from(new BigInt64Array([1n])); } catch (e) { console.log('BigInt64Array', e.name); }

const sizes = [undefined, null, {}, '1e3', '8', NaN, -1, Infinity, 2 ** 32 + 1, 1n, true, 1.5, 0, 3];
for (const make of ['alloc', 'allocUnsafe', 'allocUnsafeSlow']) {
  for (const size of sizes) {
    let shown;
    try {
      shown = `length ${Buffer[make](size).length}`;
    } catch (e) {
      shown = `${e.name} ${e.code}: ${e.message}`;
    }
    console.log(make, typeof size === 'bigint' ? `${size}n` : String(size), shown);
  }
}
try { Buffer.alloc(); } catch (e) { console.log('alloc()', e.code); }
