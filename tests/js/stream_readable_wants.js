// oracle: node
// When a non-flowing stream announces 'readable': a reader that asked for more and found
// the buffer wanting is told of the next chunk, and a chunk pushed while an announcement is
// pending, or after a read that left the buffer full, adds none of its own. So a reader
// that reads one item per event stops where the source stops, with the rest buffered, as
// it does in Node.js. And what unshift() puts back: nothing into a stream that failed, text
// in the stream's encoding, a chunk held for a flow that is already due.
'use strict';
const { Readable, Transform, Duplex } = require('stream');

const show = (v) => (v === null ? 'null' : Buffer.isBuffer(v) ? 'B:' + v.toString() : JSON.stringify(v));

function watch(name, stream) {
  const log = [];
  const state = () => `${stream.readableLength}${stream.readableEnded ? ' ended' : ''}`;
  stream.on('end', () => log.push('end'));
  stream.on('error', (e) => log.push('error ' + (e.code || e.message)));
  const done = () => console.log(name + ':', log.join(', '), '| left', state());
  return { log, done };
}

const cases = {
  // One item per event: an item put back before the first read fills the buffer, so the
  // read that follows finds it full and asks for no announcement.
  'from, unshift, one read per event'() {
    const r = Readable.from([1, 2, 3, 4]);
    const { log, done } = watch(this.name, r);
    r.unshift(0);
    r.on('readable', () => log.push('read ' + show(r.read())));
    return done;
  },
  // Without the unshift the reader reaches the end.
  'from, one read per event'() {
    const r = Readable.from([1, 2, 3]);
    const { log, done } = watch(this.name, r);
    r.on('readable', () => log.push('read ' + show(r.read())));
    return done;
  },
  // An iterator read in the main script, a 'readable' listener and a resume() it holds
  // back: the reader gets one event.
  'iterator, readable and resume'() {
    const r = Readable.from([0, 1, 2, 3, 4, 5]);
    const { log, done } = watch(this.name, r);
    r.on('data', (c) => log.push('data ' + show(c)));
    r.on('readable', () => log.push('read ' + show(r.read())));
    Promise.resolve().then(() => {
      r.resume();
      log.push('resume');
    });
    (async () => {
      for await (const c of r) {
        log.push('iter ' + show(c));
        throw new Error('leave');
      }
    })().catch((e) => log.push(e.message));
    return done;
  },
  // The read-ahead after a push asks as read(0) does, so the reader is told of the next
  // item even after a paused 'data' listener and a read() made before it.
  'read, paused data listener, one read per event'() {
    const r = Readable.from([0, 1, 2, 3]);
    const { log, done } = watch(this.name, r);
    log.push('read ' + show(r.read()));
    r.on('data', (c) => log.push('data ' + show(c)));
    r.pause();
    r.on('readable', () => log.push('read ' + show(r.read())));
    return done;
  },
  // A flowing object-mode stream asks for the next item before it hands one out, as it
  // does with bytes.
  'object mode flow reads ahead'() {
    const r = Readable.from([0, 1, 2]);
    const { log, done } = watch(this.name, r);
    r.on('data', (c) => log.push('data ' + show(c) + ' left ' + r.readableLength));
    return done;
  },
  // Two one-read listeners and a 'data' listener: each event feeds both readers once.
  'two one-read listeners'() {
    const r = Readable.from([0, 1, 2, 3, { f: 4 }]);
    const { log, done } = watch(this.name, r);
    r.on('data', (c) => log.push('data ' + show(c)));
    r.on('readable', () => log.push('read1 ' + show(r.read())));
    r.on('readable', () => log.push('read2 ' + show(r.read())));
    return done;
  },
  // A source that ends with nothing is announced, then ends.
  'empty source'() {
    const r = new Readable({ read() { this.push(null); } });
    const { log, done } = watch(this.name, r);
    r.on('readable', () => log.push('read ' + show(r.read())));
    return done;
  },
  // A chunk put back after the end was announced is not announced again, and the stream
  // does not end while it holds it.
  'unshift after the end was announced'() {
    const p = new Transform({ transform(c, e, cb) { cb(null, c); } });
    const { log, done } = watch(this.name, p);
    p.on('readable', () => log.push('read ' + show(p.read())));
    queueMicrotask(() => {
      p.end();
      p.unshift('x0');
    });
    return done;
  },
  // A transform that failed takes nothing back.
  'unshift after a failed transform'() {
    const t = new Transform({
      objectMode: true,
      transform(c, e, cb) {
        this.push(c);
        cb(new Error('refused'));
      },
    });
    const { log, done } = watch(this.name, t);
    t.write({ w: 0 });
    log.push('unshift ' + t.unshift({ x: 0 }) + ' ' + t.readableLength);
    process.nextTick(() => log.push('read ' + show(t.read())));
    return done;
  },
  // Text put back into a stream that reads hex is read as hex, and hex text put back into
  // one that reads UTF-8 as the text it encodes.
  'unshift text, setEncoding'() {
    const r = new Readable({ read() {} });
    const { log, done } = watch(this.name, r);
    r.setEncoding('hex');
    r.unshift('xy');
    log.push('hex ' + show(r.read()));
    const u = new Readable({ read() {} });
    u.setEncoding('utf8');
    u.unshift('6869', 'hex');
    log.push('utf8 ' + show(u.read()));
    return done;
  },
  // A flowing stream with no 'data' listener keeps what is put back, and what is pushed
  // next, for its flow: a read() before that flow takes both.
  'unshift into a flowing stream nobody listens to'() {
    const data = ['dddd', 'd1'];
    const d = new Duplex({
      readableHighWaterMark: 3,
      read() {
        queueMicrotask(() => this.push(data.length ? data.shift() : null));
      },
      write(c, e, cb) { cb(); },
    });
    const { log, done } = watch(this.name, d);
    queueMicrotask(() => d.unshift('x0'));
    d.resume();
    Promise.resolve().then(() => {
      Promise.resolve().then(() => log.push('read(3) ' + show(d.read(3))));
    });
    return done;
  },
};

// Each case starts from a callback of its own, as a main script does (ticks before promise
// jobs), once the one before has settled.
const names = Object.keys(cases);
function next() {
  const name = names.shift();
  if (name === undefined) return;
  const done = cases[name].call({ name });
  setImmediate(() => setImmediate(() => {
    done();
    next();
  }));
}
setImmediate(next);
