// oracle: node
// Long queues keep their order while they are drained from the front, refilled and put
// back into: thousands of units (past the point where a queue drops its taken slots) go
// through a Readable's buffer, a Writable's queue, the events.on iterator and a web
// stream, each read in part, topped up and read to the end.
'use strict';
const { Readable, Writable } = require('stream');
const { on, EventEmitter } = require('events');

function inOrder(values, count) {
  return values.length === count && values.every((v, i) => v === i);
}

// Readable: 3000 buffered, 2000 read, the last one put back, 3000 more, the rest read.
{
  const r = new Readable({ objectMode: true, highWaterMark: 1e6, read() {} });
  let next = 0;
  for (; next < 3000; next++) r.push(next);
  const got = [];
  for (let i = 0; i < 2000; i++) got.push(r.read());
  r.unshift(got.pop());
  for (; next < 6000; next++) r.push(next);
  let v;
  while ((v = r.read()) !== null) got.push(v);
  console.log('readable in order', inOrder(got, 6000));
}

(async () => {
  // Writable: 5000 writes queued behind a write completing on a later turn.
  await new Promise((resolve) => {
    const got = [];
    const w = new Writable({
      objectMode: true,
      write(chunk, encoding, callback) {
        got.push(chunk);
        setImmediate(callback);
      },
    });
    for (let i = 0; i < 5000; i++) w.write(i);
    w.end(() => {
      console.log('writable in order', inOrder(got, 5000));
      resolve();
    });
  });

  // events.on: 3000 emitted, 1500 taken, 3000 more, the rest taken.
  {
    const emitter = new EventEmitter();
    const iterator = on(emitter, 'n');
    let next = 0;
    for (; next < 3000; next++) emitter.emit('n', next);
    const got = [];
    for await (const [n] of iterator) {
      got.push(n);
      if (got.length === 1500) for (; next < 6000; next++) emitter.emit('n', next);
      if (got.length === 6000) break;
    }
    console.log('events.on in order', inOrder(got, 6000));
  }

  // Web stream: 4000 enqueued before the first read.
  {
    const { ReadableStream } = require('stream/web');
    let controller;
    const stream = new ReadableStream({ start(c) { controller = c; } });
    for (let i = 0; i < 4000; i++) controller.enqueue(i);
    controller.close();
    const got = [];
    for await (const v of stream) got.push(v);
    console.log('web stream in order', inOrder(got, 4000));
  }
})();
