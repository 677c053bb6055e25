// oracle: node
// What read() hands out: without a size, everything buffered joined into one chunk (one
// chunk a call while the stream flows); with a size, exactly that much, a chunk split where
// the size falls, or nothing until that much is buffered unless the stream has ended. And
// what a destroyed stream still hands out: what it buffered, until its 'close' or 'error'.
const { Readable, PassThrough } = require('stream');

const show = (x) => (x === null ? 'null' : JSON.stringify(String(x)));
const idle = (options) => new Readable(Object.assign({ read() {} }, options));

const reads = [
  ['sizes split and join', {}, ['ab', 'cd', 'ef'], false, [3, 10, undefined]],
  ['a size beyond an ended buffer takes the rest', {}, ['ab', 'cd'], true, [10, undefined]],
  ['a size above the mark raises it', { highWaterMark: 4 }, ['ab'], false, [10]],
  ['text sizes count characters', { encoding: 'utf8' }, ['ab', 'c\u00e9'], false, [3, undefined]],
  ['bytes and text joined', {}, [Buffer.from('ab'), 'cd', new Uint8Array([65])], false, [undefined, -1, 0]],
  ['sizes given as text and fractions', {}, ['ab', 'cd'], false, ['3', 1.5]],
  ['object mode takes one item', { objectMode: true }, [1, 2, 3], false, [undefined, 5]],
];
for (const [name, options, chunks, end, sizes] of reads) {
  const r = idle(options);
  for (const c of chunks) r.push(c);
  if (end) r.push(null);
  const got = sizes.map((n) => show(r.read(n)));
  console.log(name + ':', got.join(' '), 'left', r.readableLength, 'mark', r.readableHighWaterMark);
}

// While flowing, read() takes the first chunk only, as the flow would.
{
  const r = idle();
  r.push('ab');
  r.push('cd');
  r.on('data', (d) => console.log('flowing data', show(d)));
  console.log('flowing read()', show(r.read()));
}

// A source pushing inside _read: the read that asks it is answered with what it pushed.
{
  let n = 0;
  const r = new Readable({ highWaterMark: 4, read() { this.push('r' + ++n); } });
  console.log('pushed inside _read:', show(r.read()), show(r.read()), 'reads', n);
}

// Destroyed with data buffered: a flow or read already under way still delivers it.
function watch(tag, s) {
  s.on('close', () => console.log(tag, 'close'));
  s.on('error', (e) => console.log(tag, 'error', e.message));
  s.on('end', () => console.log(tag, 'end'));
  return s;
}
{
  const r = watch('data then destroy', idle());
  r.push('a');
  r.on('data', (d) => console.log('data then destroy: data', show(d)));
  r.destroy();
}
{
  const r = watch('read after destroy', idle());
  r.push('b');
  r.destroy();
  console.log('read after destroy:', show(r.read()));
  r.on('close', () => console.log('read after close:', show(r.read())));
}
{
  const r = watch('resume then destroy', idle());
  r.push('d1');
  r.push('d2');
  r.resume();
  r.on('data', (d) => console.log('resume then destroy: data', show(d)));
  r.destroy();
}
{
  const r = watch('destroyed with an error', idle());
  r.push('e');
  r.on('readable', () => console.log('destroyed with an error: readable', show(r.read())));
  r.on('data', (d) => console.log('destroyed with an error: data', show(d)));
  r.destroy(new Error('boom'));
}
{
  const r = watch('listener after destroy', idle());
  r.push('j');
  r.destroy();
  r.on('data', (d) => console.log('listener after destroy: data', show(d)));
}
{
  const r = watch('piped then destroyed', idle());
  r.push('i');
  const p = new PassThrough();
  r.pipe(p);
  p.on('data', (d) => console.log('piped then destroyed: passed on', show(d)));
  r.destroy();
}
{
  const t = watch('transform output', new PassThrough());
  t.write('k');
  t.on('data', (d) => console.log('transform output: data', show(d)));
  t.destroy();
}

// for await reads what is buffered at each step, and the source is read ahead only to its
// mark while the loop body waits.
{
  let calls = 0;
  const r = new Readable({
    highWaterMark: 64,
    read() {
      calls++;
      this.push(calls <= 2000 ? Buffer.alloc(16, 97) : null);
    },
  });
  (async () => {
    let n = 0;
    const sizes = [];
    for await (const c of r) {
      sizes.push(c.length);
      if (++n === 3) break;
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    console.log('for await: chunk sizes', sizes.join(','), '_read calls', calls);
  })();
}

// An object-mode stream given an encoding decodes bytes, passes text and refuses other
// items: a source of such items fails with the error; setEncoding over them throws.
{
  const f = Readable.from(['t0', Buffer.from('b1'), { o: 2 }, 't3']);
  f.setEncoding('utf8');
  const seen = [];
  f.on('data', (d) => seen.push(JSON.stringify(d)));
  f.on('error', (e) => console.log('object items decoded:', seen.join(' '), 'then', e.code, f.destroyed));
}
{
  const r = idle({ objectMode: true });
  r.push({ o: 1 });
  try {
    r.setEncoding('utf8');
  } catch (e) {
    console.log('setEncoding over an object:', e.code, r.readableLength);
  }
}

// Put back after 'end': an error, as a push after the end is.
{
  const r = idle();
  r.on('error', (e) => console.log('unshift after end:', e.code, r.destroyed));
  r.on('end', () => console.log('unshift after end: returns', r.unshift('x')));
  r.resume();
  r.push(null);
}

// destroy(err) records the error at once, even while the stream's own _destroy is at work.
{
  const r = new Readable({ read() {}, destroy(err, cb) { setTimeout(() => cb(err), 1); } });
  r.on('error', () => {});
  r.destroy(new Error('gone'));
  console.log('errored at once:', r.errored && r.errored.message, r.closed);
}

// pipeline() into a destination destroyed already: the source is read once before the
// pipeline fails and destroys it.
{
  let reads = 0;
  const r = new Readable({ highWaterMark: 3, read() { reads++; this.push(reads <= 3 ? 'r' + reads : null); } });
  const w = new (require('stream').Writable)({ write(c, e, cb) { cb(); } });
  w.on('error', () => {});
  w.destroy(new Error('w gone'));
  const seen = [];
  const emit = r.emit;
  r.emit = function (event, chunk) {
    if (event === 'data') seen.push(String(chunk));
    return emit.apply(this, arguments);
  };
  w.on('close', () => {
    require('stream').pipeline(r, w, (err) => console.log('pipeline into destroyed:', err.message, seen.join(','), r.destroyed));
  });
}

// A resume asks the source for more before its flow hands out the first chunk: a piped
// source pushing one item a read is read twice before the first item is transformed.
{
  const { Transform } = require('stream');
  const seen = [];
  process.on('exit', () => seen.forEach((line) => console.log(line)));
  for (const [name, mark, later] of [['at once', 1, false], ['on a tick', 1, true], ['mark 2, on a tick', 2, true]]) {
    const log = [];
    let n = 0;
    const src = new Readable({
      objectMode: true,
      highWaterMark: mark,
      read() {
        log.push('read');
        this.push(n < 3 ? 'i' + n++ : null);
      },
    });
    const t = new Transform({
      objectMode: true,
      transform(chunk, enc, cb) {
        log.push('transform ' + chunk);
        if (later) process.nextTick(cb, null, chunk);
        else cb(null, chunk);
      },
    });
    src.pipe(t);
    t.on('data', () => {});
    t.on('end', () => seen.push('resume reads ahead, ' + name + ': ' + log.join(', ')));
  }
}
