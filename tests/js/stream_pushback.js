// oracle: node
// Streams that must push back or stop: a transform whose output nobody reads refuses
// writes once both sides are full and drains when read; a failed write turns write()
// false at once; an empty unshift queues nothing; setEncoding decodes what is already
// buffered; a writable with only writev writes every chunk through it, the chunks queued
// behind a write in flight in one call.
'use strict';
const assert = require('assert');
const { Readable, Writable, Duplex, Transform, PassThrough } = require('stream');

const out = [];
const log = (line) => out.push(line);

// Writes `chunk` until write() answers false, at most `limit` times.
function fill(stream, chunk, limit) {
  let writes = 0;
  while (writes < limit) {
    writes++;
    if (!stream.write(chunk)) return writes;
  }
  return -1;
}

function unreadTransforms() {
  const kib = Buffer.alloc(1024, 'x');
  const cases = [
    ['passthrough', () => new PassThrough(), kib, 1],
    ['doubling transform', () => new Transform({
      transform(chunk, encoding, callback) { callback(null, Buffer.concat([chunk, chunk])); },
    }), kib, 2],
    ['small marks', () => new PassThrough({ highWaterMark: 10 }), 'abcd', 1],
    ['objects', () => new PassThrough({ objectMode: true }), { n: 1 }, 1],
  ];
  return cases.reduce((previous, [name, make, chunk, factor]) => previous.then(() => new Promise((resolve) => {
    const t = make();
    const writes = fill(t, chunk, 100000);
    const written = writes * (t.writableObjectMode ? 1 : chunk.length) * factor;
    const readable = t.readableLength;
    const writable = t.writableLength;
    log(`${name}: false after ${writes} writes, readable ${readable}, writable ${writable}`);
    assert.ok(writes > 0, `${name} never pushed back`);
    assert.ok(readable <= 2 * t.readableHighWaterMark + 2048 && writable <= t.writableHighWaterMark + 1024);
    // Reading the output frees the held write, the queued writes follow, then 'drain'.
    const events = [];
    let count = 0;
    t.on('drain', () => {
      events.push('drain');
      t.end();
    });
    t.on('data', (c) => { count += t.readableObjectMode ? 1 : c.length; });
    // Which of 'finish' and 'end' comes first depends on how many held writes a read
    // frees at a time: the line states that both come, before 'close'.
    t.on('finish', () => events.push('finish'));
    t.on('end', () => events.push('end'));
    t.on('close', () => {
      log(`${name}: ${events.slice(0, 1).concat(events.slice(1).sort()).join(', ')}, close; read ${count} of ${written}`);
      resolve();
    });
  })), Promise.resolve());
}

// A fast source piped through a passthrough into a slow sink: the passthrough keeps no more
// than its two marks hold, and every byte arrives in order.
function pipedThroughSlowSink() {
  return new Promise((resolve) => {
    let sent = 0;
    const total = 2000;
    const source = new Readable({
      read() {
        sent++;
        this.push(sent > total ? null : Buffer.alloc(1000, sent % 256));
      },
    });
    const middle = new PassThrough();
    let most = 0;
    let received = 0;
    let inOrder = true;
    const sink = new Writable({
      highWaterMark: 4096,
      write(chunk, encoding, callback) {
        most = Math.max(most, middle.readableLength + middle.writableLength);
        if (chunk[0] !== (Math.floor(received / 1000) + 1) % 256) inOrder = false;
        received += chunk.length;
        setImmediate(callback);
      },
    });
    sink.on('finish', () => {
      log(`piped: ${received} bytes in order ${inOrder}, passthrough held no more than its marks ${most <= 2 * 16384 + 2 * 1000}`);
      resolve();
    });
    source.pipe(middle).pipe(sink);
  });
}

function failedWrites() {
  const cases = [
    ['writable', () => new Writable({ write(chunk, encoding, callback) { callback(new Error('disk full')); } })],
    ['duplex', () => new Duplex({ read() {}, write(chunk, encoding, callback) { callback(new Error('disk full')); } })],
    ['transform', () => new Transform({ transform(chunk, encoding, callback) { callback(new Error('disk full')); } })],
  ];
  return Promise.all(cases.map(([name, make]) => new Promise((resolve) => {
    const w = make();
    const events = [];
    w.on('error', (err) => events.push(`error ${err.message}`));
    w.on('close', () => {
      log(`${name}: ${events.join(', ')}, close`);
      resolve();
    });
    const writes = fill(w, 'x', 1000);
    log(`${name}: write false after ${writes}, errored ${w.errored && w.errored.message}`);
    assert.strictEqual(w.write('y', (err) => events.push(`callback ${err ? err.message : 'ok'}`)), false);
  })));
}

function emptyUnshift() {
  const r = new Readable({ read() {} });
  r.push('ab');
  const first = r.read();
  const answers = [r.unshift(Buffer.alloc(0)), r.unshift(''), r.unshift(new Uint8Array(0))];
  log(`unshift empty: ${String(first)}, answers ${answers}, length ${r.readableLength}, read ${r.read()}`);
  // A parser that takes whole lines and puts back the rest stops once the rest is empty.
  const parser = new Readable({ read() {} });
  parser.push('line one\nline two\n');
  const lines = [];
  let rounds = 0;
  let chunk;
  while ((chunk = parser.read()) !== null && rounds++ < 20) {
    const text = chunk.toString();
    const cut = text.lastIndexOf('\n') + 1;
    lines.push(...text.slice(0, cut).split('\n').filter(Boolean));
    parser.unshift(Buffer.from(text.slice(cut)));
  }
  log(`parser: ${lines.join('|')} in ${rounds} rounds, left ${parser.readableLength}`);
  return Promise.resolve();
}

function lateEncoding() {
  const cases = [
    ['utf8', Buffer.from('a€b€c', 'utf8'), [2, 4, 6, 7]],
    ['utf16le', Buffer.from('x€y', 'utf16le'), [1, 3]],
    ['base64', Buffer.from('hello world'), [4, 5]],
    ['hex', Buffer.from([0xde, 0xad, 0xbe, 0xef]), [1, 3]],
  ];
  return cases.reduce((previous, [encoding, bytes, cuts]) => previous.then(() => new Promise((resolve) => {
    // Part of the bytes arrive before setEncoding, split inside characters, the rest after.
    const r = new Readable({ read() {} });
    let at = 0;
    const [before, ...after] = cuts;
    r.push(bytes.subarray(0, before));
    r.push(bytes.subarray(before, after[0]));
    r.setEncoding(encoding);
    const buffered = r.readableLength;
    at = after[0];
    for (const cut of after.slice(1).concat(bytes.length)) {
      r.push(bytes.subarray(at, cut));
      at = cut;
    }
    r.push(null);
    const chunks = [];
    r.on('data', (c) => chunks.push(c));
    r.on('end', () => {
      const text = chunks.join('');
      log(`setEncoding ${encoding} late: ${JSON.stringify(text)} all strings ${chunks.every((c) => typeof c === 'string')}` +
        ` buffered ${buffered}`);
      assert.strictEqual(text, bytes.toString(encoding));
      resolve();
    });
  })), Promise.resolve());
}

function writevOnly() {
  const sinks = [
    ['writev calling back later', (chunks, callback) => setImmediate(callback)],
    ['writev calling back at once', (chunks, callback) => callback()],
  ];
  return sinks.reduce((previous, [name, complete]) => previous.then(() => new Promise((resolve) => {
    const got = [];
    const events = [];
    const w = new Writable({
      writev(chunks, callback) {
        got.push(`[${chunks.map(({ chunk, encoding }) => `${chunk}:${encoding}`).join(' ')}]`);
        complete(chunks, callback);
      },
    });
    w.on('error', (err) => events.push(`error ${err.message}`));
    w.write('a', () => events.push('a written'));
    w.write(Buffer.from('b'), () => events.push('b written'));
    w.end('c', () => events.push('ended'));
    w.on('finish', () => {
      events.push('finish');
      setImmediate(() => {
        log(`${name}: ${got.join(' ')}; ${events.join(', ')}`);
        resolve();
      });
    });
  })), Promise.resolve());
}

// Writes flushed by end() into a transform whose output waits at the mark are held like
// any other: the transform finishes only once its output is read.
function heldThroughEnd() {
  return new Promise((resolve) => {
    const t = new Transform({
      highWaterMark: 0,
      transform(chunk, encoding, callback) {
        this.push(chunk);
        this.push(chunk);
        callback();
      },
    });
    const events = [];
    t.on('finish', () => events.push('finish'));
    t.on('end', () => events.push('end'));
    t.cork();
    t.write('ab', () => events.push('callback ab'));
    t.write('cd', () => events.push('callback cd'));
    t.end(() => events.push('end callback'));
    setTimeout(() => {
      events.push(`unread: writable ${t.writableLength}, readable ${t.readableLength}`);
      t.on('data', (c) => events.push(`data ${c}`));
      t.on('close', () => {
        log(`held through end: ${events.join(', ')}`);
        resolve();
      });
    }, 5);
  });
}

const bound = setTimeout(() => {
  console.log(out.join('\n'));
  console.log('timed out');
  process.exit(1);
}, 20000);

unreadTransforms()
  .then(pipedThroughSlowSink)
  .then(failedWrites)
  .then(emptyUnshift)
  .then(lateEncoding)
  .then(writevOnly)
  .then(heldThroughEnd)
  .then(() => {
    clearTimeout(bound);
    console.log(out.join('\n'));
  });
