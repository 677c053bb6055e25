// oracle: node
// The order of a stream's events in everyday idioms: 'close' after a stream is done (and
// its opt-outs), 'end' against the awaits of 'data' listeners, a Transform's end and
// finish, a 'readable' listener beside 'data' ones, a paging source's reads, the encoding
// option, and the errors of misused callbacks and pushes.
'use strict';
const { Readable, Writable, Duplex, Transform, PassThrough, finished } = require('stream');

const sink = (options) => new Writable(Object.assign({ write(c, e, cb) { cb(); } }, options));
function watch(stream, log, events) {
  for (const e of events) stream.on(e, (x) => log.push(e === 'error' ? 'error ' + x.code : e));
}

// Each case gets a log and a `done` to call once its events are over; the next case starts
// after a timer, so every deferred event of the last one has landed.
const cases = [
  ['Writable ended', (log, done) => {
    const w = sink();
    watch(w, log, ['finish', 'close']);
    w.on('close', () => finished(w, (err) => { log.push('finished ' + (err ? err.code : 'ok')); done(); }));
    w.end('x');
  }],
  ['Readable ended', (log, done) => {
    const r = new Readable({ read() { this.push(null); } });
    watch(r, log, ['end', 'close']);
    r.on('close', () => finished(r, (err) => { log.push('finished ' + (err ? err.code : 'ok')); done(); }));
    r.resume();
  }],
  ['Writable destroyed before its end', (log, done) => {
    const w = sink();
    w.on('close', () => finished(w, (err) => { log.push('finished ' + (err ? err.code : 'ok')); done(); }));
    w.destroy();
  }],
  ['autoDestroy: false keeps the stream open', (log, done) => {
    const w = sink({ autoDestroy: false });
    const r = new Readable({ autoDestroy: false, read() { this.push(null); } });
    watch(w, log, ['finish', 'close']);
    watch(r, log, ['end', 'close']);
    w.end();
    r.resume();
    setTimeout(() => { log.push('destroyed ' + w.destroyed + ' ' + r.destroyed); done(); }, 10);
  }],
  ['emitClose: false', (log, done) => {
    const w = sink({ emitClose: false });
    watch(w, log, ['finish', 'close']);
    w.end();
    setTimeout(() => { log.push('destroyed ' + w.destroyed); done(); }, 10);
  }],
  ['Duplex closes once both sides are done', (log, done) => {
    const d = new Duplex({ read() {}, write(c, e, cb) { cb(); } });
    watch(d, log, ['end', 'finish', 'close']);
    d.resume();
    d.end();
    setTimeout(() => { log.push('pushing null'); d.push(null); }, 5);
    d.on('close', done);
  }],
  ['Transform with final and flush', (log, done) => {
    const t = new Transform({
      transform(chunk, enc, cb) { log.push('transform ' + chunk); cb(null, String(chunk).toUpperCase()); },
      flush(cb) { log.push('flush'); cb(null, '!'); },
      final(cb) { log.push('final'); cb(); },
    });
    t.on('data', (d) => log.push('data ' + d));
    watch(t, log, ['end', 'finish', 'close']);
    t.on('close', done);
    t.write('a');
    t.write('b');
    t.end();
  }],
  ['PassThrough piped on', (log, done) => {
    const p = new PassThrough();
    const w = sink();
    watch(p, log, ['end', 'finish', 'close']);
    watch(w, log, ['finish', 'close']);
    w.on('close', done);
    p.pipe(w);
    p.end('x');
  }],
  ['awaits in data listeners against end', (log, done) => {
    const r = new Readable({ read() {} });
    r.push('a');
    r.push('b');
    r.push(null);
    r.on('data', async (d) => { log.push('data ' + d); await null; log.push('after await ' + d); });
    r.on('end', () => log.push('end'));
    r.on('close', () => { log.push('close'); setTimeout(done, 5); });
  }],
  ['readable and data listeners together', (log, done) => {
    const r = new Readable({ read() {} });
    r.on('readable', () => {
      let c;
      while ((c = r.read()) !== null) log.push('read ' + c);
      log.push('read null');
    });
    r.on('data', (c) => log.push('data ' + c));
    r.on('end', () => log.push('end'));
    r.on('close', done);
    r.push('a');
    setTimeout(() => { r.push('b'); r.push(null); }, 5);
  }],
  ['data listeners flow again once readable ones are gone', (log, done) => {
    const r = new Readable({ read() {} });
    r.once('readable', () => log.push('readable, flowing ' + r.readableFlowing));
    r.on('data', (c) => log.push('data ' + c));
    r.on('end', () => { log.push('end'); done(); });
    r.push('a');
    setTimeout(() => { r.push('b'); r.push(null); }, 5);
  }],
  ['a paging source is asked once per page', (log, done) => {
    let calls = 0;
    let pending = 0;
    let overlapped = 0;
    let cursor = 0;
    const r = new Readable({
      objectMode: true,
      read() {
        calls++;
        if (pending) overlapped++;
        pending++;
        const page = [];
        if (cursor < 23) for (const end = cursor + 10; cursor < end; cursor++) page.push(cursor);
        setTimeout(() => {
          pending--;
          if (!page.length) this.push(null);
          else page.forEach((d) => this.push(d));
        }, 1);
      },
    });
    let items = 0;
    r.on('data', () => items++);
    r.on('end', () => { log.push(`reads ${calls}, overlapped ${overlapped}, items ${items}`); done(); });
  }],
  ['encoding option', (log, done) => {
    const euro = Buffer.from('€');
    const rows = [
      ['utf8', [euro.subarray(0, 1), euro.subarray(1)]],
      ['base64', [Buffer.from('1'), Buffer.from([0x32, 0xe9, 0x00])]],
      ['hex', [Buffer.from([0xff, 0x00])]],
    ];
    let left = rows.length;
    for (const [encoding, chunks] of rows) {
      const r = new Readable({ encoding, read() {} });
      const got = [];
      r.on('data', (d) => got.push(typeof d + ' ' + JSON.stringify(d)));
      r.on('end', () => {
        log.push(`${encoding}: ${got.join(' ')} (${r.readableEncoding})`);
        if (--left === 0) done();
      });
      for (const c of chunks) r.push(c);
      r.push(null);
    }
  }],
  ['misused callbacks and pushes', (log, done) => {
    const t = new Transform({ transform(c, e, cb) { cb(); cb(); } });
    watch(t, log.tagged('transform called back twice'), ['error', 'close']);
    t.write('a');
    const r = new Readable({ read() {} });
    watch(r, log.tagged('push after end'), ['error', 'end', 'close']);
    r.push(null);
    r.push('x');
    for (const autoDestroy of [true, false]) {
      const w = sink({ autoDestroy });
      const tag = log.tagged('writes after end, autoDestroy ' + autoDestroy);
      watch(w, tag, ['error', 'close']);
      w.end();
      w.write('a', (err) => tag.push('callback a ' + err.code));
      w.write('b', (err) => tag.push('callback b ' + err.code));
    }
    setTimeout(done, 10);
  }],
];

(async () => {
  for (const [name, run] of cases) {
    const log = [];
    log.tagged = (tag) => ({ push: (text) => log.push(tag + ': ' + text) });
    await new Promise((resolve) => run(log, resolve));
    await new Promise((resolve) => setTimeout(resolve, 5));
    console.log(name + ' -> ' + log.join(', '));
  }
})();

// A pipe made with `end: false` lets the destination go when the source ends: 'unpipe'
// comes after the source's 'end' listeners, and the source is paused, not the destination
// ended.
{
  const src = new Readable({ read() {} });
  const dest = new PassThrough();
  const log = [];
  src.on('end', () => log.push('end, flowing ' + src.readableFlowing));
  dest.on('unpipe', () => log.push('unpipe, flowing ' + src.readableFlowing));
  src.pipe(dest, { end: false });
  dest.resume();
  src.push('a');
  src.push(null);
  setImmediate(() => console.log('pipe without end:', log.join(', '), '| destination ended', dest.writableEnded));
}

// A write after end() on a stream whose _final called back at once: its 'finish' was due
// before the write failed, so it still comes, ahead of the write's error and 'close'.
for (const [name, make] of [['PassThrough', () => new PassThrough()], ['own final', () => sink({ final(cb) { cb(); } })], ['default final', () => sink()]]) {
  const s = make();
  const log = [];
  watch(s, log, ['finish', 'error', 'close']);
  s.end();
  s.write('late', (e) => log.push('write callback ' + (e && e.code)));
  setImmediate(() => console.log('write after a finished end, ' + name + ':', log.join(', ')));
}
