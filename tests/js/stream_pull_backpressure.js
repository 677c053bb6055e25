// oracle: node
// A consumer that is slower than its source holds the source back: Readable.from pulls a
// value only when the stream asks for more, and async iteration reads only as the loop
// takes chunks, so an endless or very long source is read a few items ahead, not to its end.
const { Readable } = require('stream');

const nextTurn = () => new Promise((resolve) => setImmediate(resolve));

async function fromGenerator(name, total, take) {
  let pulled = 0;
  let closed = false;
  function* source() {
    try {
      for (let i = 0; i < total; i++) {
        pulled++;
        yield i;
      }
    } finally {
      closed = true;
    }
  }
  const got = [];
  for await (const v of Readable.from(source())) {
    got.push(v);
    if (got.length === take) break;
    await nextTurn();
  }
  await nextTurn();
  console.log(`${name}: took ${got.length}, last ${got[got.length - 1]}, pulled ${pulled}, generator closed ${closed}`);
}

async function asyncGenerator() {
  let pulled = 0;
  async function* source() {
    for (let i = 0; ; i++) {
      pulled++;
      yield 'v' + i;
    }
  }
  const r = Readable.from(source());
  const got = [];
  for await (const v of r) {
    got.push(v);
    if (got.length === 20) break;
    await nextTurn();
  }
  console.log(`async generator: took ${got.join(',')} pulled ${pulled}`);
}

async function byteSource() {
  let reads = 0;
  const r = new Readable({
    highWaterMark: 64,
    read() {
      reads++;
      if (reads <= 2000) this.push(Buffer.alloc(16, 97));
      else this.push(null);
    },
  });
  let n = 0;
  for await (const c of r) {
    n += c.length;
    if (n >= 48) break;
    await nextTurn();
  }
  console.log('bytes: read ahead within twice the mark:', reads * 16 <= 48 + 2 * 64, 'destroyed', r.destroyed);
}

async function sharedAndAborted() {
  // Two loops over one stream share its chunks between them.
  const r = Readable.from(['a', 'b', 'c', 'd', 'e', 'f']);
  const seen = { one: [], two: [] };
  const loop = async (name) => {
    for await (const c of r) {
      seen[name].push(c);
      await nextTurn();
    }
  };
  await Promise.all([loop('one'), loop('two')]);
  console.log('two loops:', [...seen.one, ...seen.two].sort().join(''), 'each got some:',
    seen.one.length > 0 && seen.two.length > 0);

  // Leaving a loop early destroys the stream as aborted; destroyOnReturn false leaves it.
  for (const opts of [undefined, { destroyOnReturn: false }]) {
    const s = new Readable({ read() { this.push('x'); } });
    const events = [];
    s.on('error', (e) => events.push(`error ${e.name} ${e.code}`));
    s.on('close', () => events.push('close'));
    for await (const c of opts ? s.iterator(opts) : s) {
      if (c) break;
    }
    await nextTurn();
    console.log('break with', JSON.stringify(opts), 'destroyed', s.destroyed, events.join(', '));
    s.destroy();
  }

  // A throw in the loop body rejects the loop with it.
  const t = new Readable({ read() { this.push('y'); } });
  t.on('error', () => {});
  try {
    for await (const c of t) throw new Error('body failed ' + c);
  } catch (e) {
    console.log('loop threw', e.message, 'destroyed', t.destroyed);
  }
}

(async () => {
  await fromGenerator('100000 items, slow consumer', 100000, 50);
  await fromGenerator('endless', Infinity, 3);
  await asyncGenerator();
  await byteSource();
  await sharedAndAborted();
})();
