// oracle: node
// Readers that take one item per 'readable', put text back, stop listening for 'readable',
// or lose their destination, and PassThrough's two paths over undefined and null items.
const { Readable, Writable, PassThrough } = require('stream');

const log = (...a) => console.log(...a);
const nextTurn = () => new Promise((resolve) => setImmediate(resolve));

// One read() per 'readable', in object mode.
function onePerEvent(name, r) {
  return new Promise((resolve) => {
    const got = [];
    r.on('readable', () => {
      const v = r.read();
      if (v !== null) got.push(v);
    });
    r.on('end', () => {
      log(name, 'end; got', got.join(','));
      resolve();
    });
  });
}

async function readers() {
  await onePerEvent('from', Readable.from([1, 2, 3]));
  let j = 0;
  await onePerEvent('one per _read', new Readable({ objectMode: true, read() { this.push(j < 3 ? ++j : null); } }));
  let k = 0;
  await onePerEvent('one per later _read', new Readable({
    objectMode: true,
    read() { setImmediate(() => this.push(k < 3 ? ++k : null)); },
  }));
}

async function unshifts() {
  // Text put back after setEncoding is read back as text.
  const r = new Readable({ read() {} });
  r.setEncoding('utf8');
  r.push('line1\nrest-of-data');
  r.push(null);
  await new Promise((resolve) => r.once('readable', resolve));
  const text = r.read();
  r.unshift(text.slice(text.indexOf('\n') + 1));
  const again = r.read();
  log('unshift after setEncoding:', typeof again, JSON.stringify(again));

  // unshift() into a flowing stream with nothing buffered hands the chunk on at once.
  const f = new Readable({ read() {} });
  f.on('data', (c) => log('flowing data', String(c)));
  f.on('end', () => log('flowing end'));
  await nextTurn();
  f.unshift('x');
  log('unshifted; buffered', f.readableLength);
  await nextTurn();
  f.push('y');
  f.push(null);
  await nextTurn();
}

async function readableListenerGone() {
  // A 'readable' listener added and removed in one tick, then resume(): the stream flows.
  const r = new Readable({ read() {} });
  const got = [];
  r.on('data', (c) => got.push(String(c)));
  const ended = new Promise((resolve) => r.on('end', resolve));
  const noop = () => {};
  r.on('readable', noop);
  r.removeListener('readable', noop);
  r.resume();
  r.push('a');
  r.push('b');
  r.push(null);
  await ended;
  log('readable added and removed, then resume:', got.join(''), 'flowing', r.readableFlowing);
}

async function destinationGone() {
  // The destination is destroyed while the source still has data: the source unpipes,
  // writes nothing more into it, and keeps the rest for the next consumer.
  let reads = 0;
  const r = new Readable({ highWaterMark: 4, read() { reads++; this.push(reads <= 6 ? 'c' + reads : null); } });
  let release;
  const w = new Writable({
    highWaterMark: 1,
    write(c, e, cb) {
      log('w got', String(c));
      release = cb;
    },
  });
  w.on('close', () => log('w close'));
  w.on('unpipe', () => log('w unpipe'));
  r.pipe(w);
  await nextTurn();
  w.destroy();
  release();
  await nextTurn();
  await nextTurn();
  log('after destroy: flowing', r.readableFlowing, 'pipes gone', r.listenerCount('data') === 0);
  const rest = [];
  r.on('data', (c) => rest.push(String(c)));
  // Paused by the unpipe: a 'data' listener alone does not restart it.
  r.resume();
  await new Promise((resolve) => r.on('end', resolve));
  log('left for a new consumer:', rest.join(''));

  // A destination that fails lets the source go too; the error reaches its own listener.
  const s = new Readable({ read() {} });
  const d = new Writable({ write(c, e, cb) { cb(new Error('sink failed')); } });
  d.on('error', (e) => log('d error', e.message));
  d.on('unpipe', () => log('d unpipe'));
  s.pipe(d);
  s.push('a');
  await nextTurn();
  await nextTurn();
  log('after the sink failed: flowing', s.readableFlowing);
}

async function passThroughNullish() {
  class Own extends PassThrough {
    _transform(c, e, cb) {
      cb(null, c);
    }
  }
  const makers = { PassThrough: () => new PassThrough({ objectMode: true }), subclass: () => new Own({ objectMode: true }) };
  for (const [name, make] of Object.entries(makers)) {
    const feed = (s) => {
      for (const x of [1, undefined, 2, 0, '', false, 3]) s.write(x);
      s.end();
    };
    const a = make();
    const got = [];
    a.on('data', (d) => got.push(String(d)));
    await new Promise((resolve) => {
      a.on('end', resolve);
      feed(a);
    });
    const b = make();
    const read = [];
    feed(b);
    await new Promise((resolve) => {
      b.on('readable', () => {
        let x;
        while ((x = b.read()) !== null) read.push(String(x));
      });
      b.on('end', resolve);
    });
    const c = make();
    const it = [];
    feed(c);
    for await (const x of c) it.push(String(x));
    log(name, "'data':", got.join(','), '| read():', read.join(','), '| for await:', it.join(','));
  }
}

(async () => {
  await readers();
  await unshifts();
  await readableListenerGone();
  await destinationGone();
  await passThroughNullish();
})();
