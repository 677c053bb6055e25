// Writes whose _write completes at once: each callback runs on a later job, in write order,
// streams interleaved as their writes were; a long burst keeps its order and finishes once.
const assert = require('assert');
const { Writable, Duplex } = require('stream');
const order = [];

const sink = () => new Writable({ write(chunk, encoding, callback) { callback(); } });
const a = sink();
const b = sink();
for (let i = 1; i <= 3; i++) {
  a.write(`a${i}`, () => order.push(`a${i}`));
  b.write(`b${i}`, () => order.push(`b${i}`));
}
order.push('sync end');

const burst = new Duplex({ read() {}, write(chunk, encoding, callback) { callback(); } });
const seen = [];
for (let i = 0; i < 2000; i++) burst.write(String(i), () => seen.push(i));
burst.end(() => order.push(`burst ${seen.length} in order ${seen.every((v, i) => v === i)}`));

setTimeout(() => {
  console.log(order.join('\n'));
  assert.deepStrictEqual(order, ['sync end', 'a1', 'b1', 'a2', 'b2', 'a3', 'b3', 'burst 2000 in order true']);
}, 20);
