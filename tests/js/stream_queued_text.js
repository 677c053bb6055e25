// oracle: node
// Text that waits in a stream's queue comes out as the same bytes, counted the same way, as
// text made into bytes when it was written: pushed or written strings with characters of
// every UTF-8 width (and a lone surrogate), read as 'data' or by read(1), decoded after the fact
// by setEncoding, batched by writev, and carried through a PassThrough whose readable side is
// in object mode or has its own push. A backlog of writes whose _write completes at once
// drains in one pass, and its callbacks follow in write order; a write completed later lets
// the queue behind it start before its own callback runs.
'use strict';
const { Readable, Writable, PassThrough, Transform } = require('stream');

const texts = ['a', 'é', '€', '😀', 'x\ud800y', 'plain ascii text longer than thirty-two characters, é€😀'];
const show = (chunk) => (Buffer.isBuffer(chunk) ? `Buffer(${chunk.toString('hex')})` : JSON.stringify(chunk));

function readableRows() {
  // Pushed before anyone reads: the buffered length counts bytes, 'data' gets Buffers.
  const r = new Readable({ read() {} });
  for (const t of texts) r.push(t);
  r.push(null);
  console.log('readable length', r.readableLength);
  const got = [];
  r.on('data', (chunk) => got.push(show(chunk)));
  return new Promise((resolve) => r.on('end', () => {
    console.log('readable data', got.join(' '));
    resolve();
  }));
}

function readRows() {
  const r = new Readable({ read() {} });
  for (const t of texts) r.push(t);
  const first = r.read(1);
  console.log('read(1)', show(first), '| left', r.readableLength);
}

function setEncodingRows() {
  return ['hex', 'utf8', 'base64'].reduce((done, encoding) => done.then(() => new Promise((resolve) => {
    const r = new Readable({ read() {} });
    for (const t of texts.slice(0, 4)) r.push(t);
    r.setEncoding(encoding);
    r.push('tail');
    r.push(null);
    let text = '';
    r.on('data', (chunk) => { text += chunk; });
    r.on('end', () => {
      console.log('setEncoding', encoding, text);
      resolve();
    });
  })), Promise.resolve());
}

function writableRows() {
  return new Promise((resolve) => {
    const seen = [];
    const w = new Writable({
      writev(chunks, callback) {
        seen.push(chunks.map((c) => `${c.encoding}:${show(c.chunk)}`).join(','));
        setImmediate(callback);
      },
    });
    for (const t of texts) w.write(t);
    console.log('writable length', w.writableLength, 'needDrain', w.writableNeedDrain);
    w.end(() => {
      console.log('writev', seen.join(' | '));
      resolve();
    });
  });
}

function passThroughRows() {
  const cases = [
    ['plain', () => new PassThrough()],
    ['readable object mode', () => new PassThrough({ readableObjectMode: true })],
    ['own push', () => {
      const p = new PassThrough();
      const push = p.push;
      p.push = function (chunk, encoding) {
        if (chunk !== null) this.pushed = (this.pushed || []).concat(show(chunk));
        return push.call(this, chunk, encoding);
      };
      return p;
    }],
    ['subclass transform', () => new (class extends Transform {
      _transform(chunk, encoding, callback) {
        callback(null, `${encoding}:${show(chunk)};`);
      }
    })()],
  ];
  return cases.reduce((done, [name, make]) => done.then(() => new Promise((resolve) => {
    const p = make();
    // One write in flight, the rest queued behind it, then read.
    for (const t of texts) p.write(t);
    p.end();
    const got = [];
    p.on('data', (chunk) => got.push(show(chunk)));
    p.on('end', () => {
      console.log('passthrough', name, got.join(' '));
      if (p.pushed) console.log('  own push saw', p.pushed.join(' '));
      resolve();
    });
  })), Promise.resolve());
}

function burstRows() {
  return new Promise((resolve) => {
    const order = [];
    let release;
    const w = new Writable({
      highWaterMark: 4,
      write(chunk, encoding, callback) {
        order.push(`write ${chunk}`);
        if (chunk.toString() === '0') release = callback;
        else callback();
      },
    });
    for (let i = 0; i < 5; i++) console.log('write', i, w.write(String(i), () => order.push(`callback ${i}`)));
    w.on('drain', () => order.push('drain'));
    w.end(() => {
      console.log('burst', order.join(', '));
      resolve();
    });
    setImmediate(() => {
      order.push('release 0');
      release();
    });
  });
}

(async () => {
  await readableRows();
  readRows();
  await setEncodingRows();
  await writableRows();
  await passThroughRows();
  await burstRows();
})();
