// Writable order: write callbacks, then end callbacks in order, then 'finish' (a tick after
// the last write callback); a write
// completed inside _write counts as drained; write after end; destroy once; Duplex and
// Transform are Writables.
const assert = require('assert');
const { Writable, Duplex, Transform, PassThrough, Readable } = require('stream');
const order = [];

const w = new Writable({
  highWaterMark: 3,
  write(chunk, encoding, callback) {
    order.push(`write ${chunk.length}`);
    callback();
  },
});
assert.strictEqual(w.write('abc', () => order.push('write callback')), true);
w.on('finish', () => order.push('finish'));
w.end(() => order.push('end callback 1'));
w.end(() => order.push('end callback 2'));

const late = new Writable({ write(c, e, cb) { cb(); } });
late.end();
late.on('error', (err) => order.push(`error ${err.code}`));
late.write('x', (err) => order.push(`write after end ${err.code}`));

const d = new Duplex({ read() {}, write(c, e, cb) { cb(); } });
let closes = 0;
d.on('close', () => closes++);
d.destroy();
d.destroy();
assert.ok(d instanceof Writable);
assert.ok(new Transform({ transform(c, e, cb) { cb(null, c); } }) instanceof Writable);
assert.ok(!(new Readable() instanceof Writable));

// Transform through PassThrough keeps every chunk.
const pt = new PassThrough();
const got = [];
pt.on('data', (c) => got.push(c.length));
pt.on('end', () => order.push(`passthrough ${got.join(',')}`));
pt.write('ab');
pt.end('cde');

setTimeout(() => {
  assert.strictEqual(closes, 1);
  assert.deepStrictEqual(order, [
    'write 3',
    'write callback',
    'write after end ERR_STREAM_WRITE_AFTER_END',
    'error ERR_STREAM_WRITE_AFTER_END',
    'passthrough 2,3',
    'end callback 1',
    'end callback 2',
    'finish',
  ]);
  console.log(order.join('\n'));
}, 10);

// end(cb) on a destroyed stream is answered: nothing will finish it, so the callback hears
// ERR_STREAM_DESTROYED (Node.js leaves a first such callback uncalled).
{
  const gone = new Writable({ write(c, e, cb) { cb(); } });
  gone.destroy();
  let heard = null;
  gone.end((e) => { heard = e && e.code; });
  setTimeout(() => assert.strictEqual(heard, 'ERR_STREAM_DESTROYED'), 5);
}
