// oracle: node
// Small programs where a stream's data, errors or ending depend on when it finishes or
// flows: each case logs what happened, in order, and the cases run one after another.
const { Readable, Writable, Duplex, Transform, PassThrough } = require('stream');

const code = (e) => (e ? e.code || e.message : 'ok');

const cases = {
  // cork() after end() holds nothing back: the stream still finishes, and its duplex closes.
  'cork after end'(log, done) {
    const d = new Duplex({
      read() { queueMicrotask(() => this.push(null)); },
      write(c, e, cb) { log(`write ${c}`); setTimeout(cb, 1); },
    });
    d.on('data', () => {});
    d.on('finish', () => log('finish'));
    d.on('close', () => { log('close'); done(); });
    d.end('a');
    d.cork();
  },
  'cork after end, writable'(log, done) {
    const w = new Writable({ write(c, e, cb) { log(`write ${c}`); cb(); } });
    w.on('finish', () => { log('finish'); done(); });
    w.end('a', () => log('end callback'));
    process.nextTick(() => w.cork());
  },
  // A _final of the stream's own that calls back at once: 'finish' and the end callback come
  // on the next tick, after the write callbacks and before what was queued after end().
  'finish after own final'(log, done) {
    for (const own of [false, true]) {
      const options = { write(c, e, cb) { cb(); } };
      if (own) options.final = (cb) => { log('final'); cb(); };
      const w = new Writable(options);
      w.write('a', () => log(`${own} write callback`));
      w.on('finish', () => log(`${own} finish`));
      w.end(() => log(`${own} end callback`));
      process.nextTick(() => log(`${own} tick`));
      process.nextTick(() => process.nextTick(() => {
        log(`${own} second tick`);
        if (own) done();
      }));
    }
  },
  // The duplex has finished and ended by the time unshift() comes: it is destroyed, so
  // the unshift is dropped rather than reported as after 'end'.
  'unshift after a duplex finished'(log, done) {
    const d = new Duplex({
      read() { this.push(null); },
      write(c, e, cb) { cb(); },
      final(cb) { cb(); },
    });
    d.on('error', (e) => log(`error ${code(e)}`));
    d.on('close', () => log('close'));
    d.on('end', () => log('end'));
    log(`read ${d.read()}`);
    d.end('e0');
    log(`read ${d.read()}`);
    process.nextTick(() => {
      d.unshift('x');
      log(`unshift destroyed ${d.destroyed} ended ${d.readableEnded}`);
      setImmediate(done);
    });
  },
  // Piped into a destination destroyed already: its 'close' unpipes before the flow the
  // pipe asked for, so the source keeps its data.
  'pipe into a destroyed destination'(log, done) {
    const r = new Readable({ read() {} });
    r.push('abc');
    const t = new PassThrough();
    t.destroy();
    t.on('close', () => log('destination close'));
    r.on('data', (c) => log(`data ${c}`));
    r.pipe(t);
    r.on('pause', () => {
      log('pause');
      setImmediate(() => {
        log(`buffered ${r.readableLength} flowing ${r.readableFlowing}`);
        done();
      });
    });
  },
  // A 'readable' listener that reads one item each time, and a 'data' listener that
  // pauses and resumes: once the source has ended, the resume tells the reader again of
  // what is left, and every item is read.
  'resume under a one-read readable listener'(log, done) {
    for (const mode of ['pause and resume', 'none']) {
      const data = ['a', 'b', 'c', 'd'];
      const r = new Readable({
        objectMode: true,
        read() {
          if (data.length > 0) this.push(data.shift());
          if (data.length === 0) this.push(null);
        },
      });
      const got = [];
      r.on('readable', () => got.push(String(r.read())));
      let n = 0;
      r.on('data', () => {
        if (++n === 1 && mode !== 'none') {
          r.pause();
          r.resume();
        }
      });
      r.on('end', () => log(`${mode} end ${got}`));
      // Without the resume, the last item waits for a read that never comes, in Node too.
      if (mode === 'none') setImmediate(() => setImmediate(() => {
        log(`${mode} left ${r.readableLength}`);
        done();
      }));
    }
  },
  // A transform piped into a slow reader pushes while paused: once the reader drains, what
  // it pushed flows in the turn of its 'readable', ahead of the flush queued after it.
  'pushed while paused, flowed after a drain'(log, done) {
    const r = new Readable({
      highWaterMark: 1,
      read() {
        this.push('ab');
        this.push(null);
      },
    });
    const t = new Transform({
      highWaterMark: 1,
      transform(chunk, enc, cb) {
        setImmediate(() => {
          this.push(chunk);
          this.push(chunk);
          cb();
        });
      },
      flush(cb) {
        process.nextTick(() => {
          log('flush push');
          this.push('FL');
          cb();
        });
      },
    });
    const p = new PassThrough({ highWaterMark: 1 });
    p.on('readable', () => {
      let c;
      while ((c = p.read()) !== null) log(`read ${c}`);
    });
    p.on('end', () => done());
    t.on('pause', () => log('pause'));
    r.pipe(t).pipe(p);
  },
  // Flowing without a 'data' listener, a pushed chunk stays buffered for read().
  'read from a resumed stream nobody listens to'(log, done) {
    const data = ['d0', 'd1'];
    const d = new Duplex({
      read() {
        queueMicrotask(() => {
          if (data.length > 0) this.push(data.shift());
          if (data.length === 0) this.push(null);
        });
      },
      write(c, e, cb) { cb(); },
    });
    d.resume();
    Promise.resolve().then(() => process.nextTick(() => log(`read ${d.read()}`)));
    d.on('end', () => { log('end'); done(); });
  },
};

(async () => {
  for (const [name, run] of Object.entries(cases)) {
    const lines = [];
    // Each case starts on a turn of its own, as a program's main script does.
    await new Promise((resolve) => setImmediate(() => run((line) => lines.push(line), resolve)));
    console.log(`${name}: ${lines.join('; ')}`);
  }
})();
