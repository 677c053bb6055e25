// oracle: node
// A write that fails stops the queue behind it; what still waits when a stream is destroyed
// or its _final/_flush fails is answered, in Node's order.
const { Writable, Transform, PassThrough } = require('stream');

// A sink rejecting its second record, completing synchronously, from a tick or an immediate.
const completions = {
  sync: (f) => f(),
  tick: (f) => process.nextTick(f),
  immediate: (f) => setImmediate(f),
};
for (const [name, complete] of Object.entries(completions)) {
  let i = 0;
  const w = new Writable({
    objectMode: true,
    write(rec, enc, cb) {
      console.log(name, '_write', rec);
      const err = ++i === 2 ? new Error('rejected ' + rec) : null;
      complete(() => cb(err));
    },
  });
  w.on('error', (e) => console.log(name, 'error', e.message));
  w.on('close', () => console.log(name, 'close'));
  for (const r of ['r1', 'r2', 'r3', 'r4']) {
    w.write(r, (e) => console.log(name, 'write cb', r, e ? e.message : null));
  }
}

// A transform failing its second chunk emits nothing past it.
let k = 0;
const t = new Transform({
  transform(c, e, cb) {
    if (++k === 2) cb(new Error('bad chunk ' + c));
    else cb(null, c);
  },
});
t.on('data', (c) => console.log('transform out', String(c)));
t.on('error', (e) => console.log('transform error', e.message));
for (const c of ['c1', 'c2', 'c3', 'c4']) t.write(c);

// Writes queued behind a slow one, and end(), when the stream is destroyed.
const slow = new Writable({ write(c, e, cb) { setImmediate(cb); } });
slow.on('close', () => console.log('slow close'));
for (const x of ['a', 'b', 'c']) slow.write(x, (e) => console.log('slow write cb', x, e ? e.code : null));
slow.end((e) => console.log('slow end cb', e ? e.code : null, 'writableLength', slow.writableLength));
slow.destroy();
console.log('slow destroyed; writableLength', slow.writableLength);

// Corked writes destroyed with an error get that error.
const corked = new Writable({ write(c, e, cb) { cb(); } });
corked.on('error', (e) => console.log('corked error', e.message));
corked.cork();
corked.write('q', (e) => console.log('corked write cb', e ? e.message : null));
corked.destroy(new Error('killed'));

// _final and _flush failing at once and later.
function finals(name, opts) {
  const w = new Writable(Object.assign({ write(c, e, cb) { cb(); } }, opts));
  for (const ev of ['prefinish', 'finish', 'close']) w.on(ev, () => console.log(name, ev));
  w.on('error', (e) => console.log(name, 'error', e.message));
  w.end('x', (e) => console.log(name, 'end cb', e && e.message));
}
finals('final at once', { final(cb) { cb(new Error('final failed')); } });
finals('final later', { final(cb) { setImmediate(() => cb(new Error('final failed later'))); } });
const f = new Transform({ transform(c, e, cb) { cb(null, c); }, flush(cb) { cb(new Error('flush failed')); } });
for (const ev of ['prefinish', 'finish', 'end', 'close']) f.on(ev, () => console.log('flush', ev));
f.on('error', (e) => console.log('flush error', e.message));
f.on('data', (c) => console.log('flush data', String(c)));
f.end('y', (e) => console.log('flush end cb', e && e.message));

// write(null) is refused in every mode, on both PassThrough paths.
for (const objectMode of [false, true]) {
  for (const s of [new Writable({ objectMode, write(c, e, cb) { cb(); } }), new PassThrough({ objectMode })]) {
    try {
      s.write(null);
      console.log(s.constructor.name, objectMode, 'took null');
    } catch (e) {
      console.log(s.constructor.name, objectMode, 'write(null) threw', e.code);
    }
  }
}
