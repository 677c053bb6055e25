// Chunks on their common paths: a push to a flowing stream with nothing buffered, a pause
// from a 'data' listener, reads asked for between chunks; write callbacks of writes that
// complete at once, later, or both, and a write callback called twice.
'use strict';
const assert = require('assert');
const { Readable, Writable } = require('stream');
const logs = { read: [], write: [], nested: [] };
const done = [];

// Readable: each 'data' sees the chunk already taken; a pause from a listener keeps the
// next pushes buffered until resume, in order.
{
  const reads = [];
  const r = new Readable({ read(n) { reads.push(n); } });
  r.on('data', (c) => {
    logs.read.push(`data ${c} length ${r.readableLength}`);
    if (String(c) === 'b') {
      r.pause();
      setTimeout(() => r.resume(), 5);
    } else if (String(c) === 'c') {
      setTimeout(() => {
        r.push('d');
        r.push(null);
      }, 1);
    }
  });
  r.on('end', () => logs.read.push(`end after ${reads.length > 0 ? 'reads' : 'no reads'}`));
  setTimeout(() => {
    r.push('a');
    r.push('b');
    r.push('c');
    logs.read.push(`buffered ${r.readableLength}`);
  }, 1);
  done.push(new Promise((resolve) => r.on('end', resolve)));
}

// Writable: sync, async and mixed completions keep callback order; 'drain' and 'finish'
// come once, after the last callback.
{
  let n = 0;
  const w = new Writable({
    highWaterMark: 4,
    write(chunk, encoding, callback) {
      n += 1;
      if (n % 2 === 0) setTimeout(callback, 1);
      else callback();
    },
  });
  w.on('drain', () => logs.write.push('drain'));
  w.on('finish', () => logs.write.push('finish'));
  for (let i = 0; i < 5; i++) {
    const ok = w.write(`w${i}`, () => logs.write.push(`callback w${i}`));
    logs.write.push(`write w${i} ${ok}`);
  }
  w.end(() => logs.write.push('end callback'));
  done.push(new Promise((resolve) => w.on('finish', resolve)));
}

// A write from inside a write callback, and a _write that calls back twice.
{
  const w = new Writable({ write(chunk, encoding, callback) { callback(); } });
  w.write('x', () => {
    logs.nested.push('first callback');
    w.write('y', () => logs.nested.push('nested callback'));
  });
  const twice = new Writable({
    write(chunk, encoding, callback) {
      callback();
      callback();
    },
  });
  twice.on('error', (err) => logs.nested.push(`twice ${err.code}`));
  twice.write('z', () => logs.nested.push('twice callback'));
  done.push(new Promise((resolve) => twice.on('close', resolve)));
}

Promise.all(done).then(() => setTimeout(() => {
  // Each group's order is its own: the groups run side by side on timers.
  assert.deepStrictEqual(logs, {
    read: ['data a length 0', 'data b length 0', 'buffered 1', 'data c length 0', 'data d length 0', 'end after reads'],
    write: [
      'write w0 true', 'write w1 true', 'write w2 false', 'write w3 false', 'write w4 false',
      'callback w0', 'callback w1', 'callback w2', 'callback w3', 'callback w4', 'end callback', 'finish',
    ],
    nested: ['first callback', 'twice callback', 'twice ERR_MULTIPLE_CALLBACK', 'nested callback'],
  });
  console.log('ok');
}, 20));
