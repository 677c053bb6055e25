// oracle: node
// Where an exception thrown by a stream's own code or by what it calls goes: _read, _final
// and _flush fail the stream; _write, _transform and what their callbacks set off (a push
// into a stream that cannot take the chunk, a 'data' listener) throw to whoever wrote, and
// leave the write in flight, so nothing is blamed on a callback called once.
const { Readable, Writable, Transform, PassThrough } = require('stream');

let current = '';
const log = (...a) => console.log(current, ...a);
process.on('uncaughtException', (e) => log('uncaught', e.code || e.message));
const show = (e) => (e ? e.code || e.message : e);
const turn = () => new Promise((resolve) => setImmediate(resolve));
function watch(name, s) {
  s.on('error', (e) => log(name, 'error', show(e)));
  s.on('close', () => log(name, 'close'));
}
// Pushes all it has, and its end, in its first _read.
function source(items, opts) {
  return new Readable(Object.assign({
    objectMode: true,
    read() {
      for (const item of items) this.push(item);
      this.push(null);
    },
  }, opts));
}
// Writes each chunk, saying what write() answers or throws, then what is left a turn later.
async function writeEach(s, chunks) {
  for (const c of chunks) {
    try {
      log('write', s.write(c, (e) => log('write cb', show(e))));
    } catch (e) {
      log('write threw', e.code || e.message);
    }
  }
  await turn();
  log('writableLength', s.writableLength, 'destroyed', s.destroyed);
}
const relay = (opts) => new Transform(Object.assign({ objectMode: true, transform(c, e, cb) { cb(null, c); } }, opts));

const cases = [
  ['_write throws', () => {
    const w = new Writable({ write() { throw new Error('wthrow'); } });
    watch('w', w);
    return writeEach(w, ['a', 'b']);
  }],
  ['_transform throws', () => {
    const t = new Transform({ transform() { throw new Error('tthrow'); } });
    watch('t', t);
    return writeEach(t, ['a']);
  }],
  ['_read throws', async () => {
    const r = new Readable({ read() { throw new Error('rthrow'); } });
    watch('r', r);
    r.resume();
    await new Promise((resolve) => r.on('close', resolve));
  }],
  ['_final throws', async () => {
    const w = new Writable({ write(c, e, cb) { cb(); }, final() { throw new Error('fthrow'); } });
    watch('w', w);
    w.end('x', (e) => log('end cb', show(e)));
    await new Promise((resolve) => w.on('close', resolve));
  }],
  ['_flush throws', async () => {
    const t = new Transform({ transform(c, e, cb) { cb(null, c); }, flush() { throw new Error('flthrow'); } });
    watch('t', t);
    t.resume();
    t.end('x');
    await new Promise((resolve) => t.on('close', resolve));
  }],
  // An item reaching a stream that decodes text, two pipes down: the throw goes up through
  // the relay's callback to the source's flow; the source goes on and ends, the relay keeps
  // that write in flight and queues the rest.
  ['object into a decoding stream through pipes', async () => {
    const r = source([{ r: 0 }, { r: 1 }, 2], { highWaterMark: 0 });
    const t = relay({ highWaterMark: 3 });
    const p = new PassThrough({ objectMode: true, highWaterMark: 1 });
    p.setEncoding('utf8');
    watch('r', r);
    watch('t', t);
    watch('p', p);
    r.on('data', (c) => log('r data', JSON.stringify(c)));
    r.pipe(t, { end: false });
    t.pipe(p, { end: false });
    await new Promise((resolve) => r.on('close', resolve));
    await turn();
    log('t writableLength', t.writableLength, 'p readableLength', p.readableLength, 'destroyed', t.destroyed, p.destroyed);
  }],
  // The same with the object written straight into a decoding transform.
  ['object written into a decoding transform', () => {
    const t = new Transform({ objectMode: true, transform(c, e, cb) { log('push', this.push(c)); cb(); } });
    t.setEncoding('utf8');
    watch('t', t);
    t.on('data', (c) => log('data', c));
    return writeEach(t, [{ w: 0 }, 'x']);
  }],
];

(async () => {
  for (const [name, run] of cases) {
    current = name + ':';
    await run();
  }
})();
