// oracle: node
// When a flowing stream's 'end' comes: after the last chunk's listeners have run and behind
// the ticks they queued, and, for an end pushed before the first read, behind the flow that
// hands it out, so a push queued in between still finds the stream not yet ended. A loop
// that leaves a stream whose sides have ended (end() called) closes it without an abort.
const { Readable, PassThrough, Writable, pipeline } = require('stream');

// Logs each chunk, a tick queued by its listener, and the end.
function logFlow(r, log, done) {
  r.on('data', (d) => {
    log('data ' + d);
    process.nextTick(() => log('tick from data ' + d));
  });
  r.on('end', () => {
    log('end');
    done();
  });
}

const cases = [
  ['ticks queued by the last data listener', (log, done) => {
    const r = new Readable({ read() {} });
    logFlow(r, log, done);
    r.push('a');
    r.push(null);
  }],
  ['an async source ending while flowing', (log, done) => {
    let n = 0;
    const r = new Readable({
      read() {
        setImmediate(() => this.push(++n <= 2 ? 'c' + n : null));
      },
    });
    logFlow(r, log, done);
  }],
  ['a push queued after an early end', (log, done) => {
    const r = new Readable({ read() {} });
    const w = new Writable({ write(c, e, cb) { cb(); } });
    r.on('error', (e) => log('source error ' + e.code));
    w.on('error', (e) => log('sink error ' + e.code));
    pipeline(r, w, (err) => {
      log('pipeline ' + (err && err.code));
      done();
    });
    r.push(null);
    process.nextTick(() => log('late push ' + r.push('x')));
  }],
  ['a transform ending while piped', (log, done) => {
    const p = new PassThrough();
    p.on('data', (d) => {
      log('data ' + d);
      queueMicrotask(() => log('microtask from data ' + d));
    });
    p.on('end', () => log('end'));
    p.on('finish', () => {
      log('finish');
      done();
    });
    p.end('z');
  }],
  ['a chunk put back after the end was pushed', (log, done) => {
    const r = new Readable({ objectMode: true, read() {} });
    r.push(null);
    r.unshift('back');
    r.on('readable', () => {
      let item;
      while ((item = r.read()) !== null) log('read ' + item);
    });
    r.on('end', () => {
      log('end');
      done();
    });
  }],
  ['a pipeline whose source the program unpipes', (log, done) => {
    const r = new Readable({ read() {} });
    const t = new PassThrough();
    const w = new Writable({ write(c, e, cb) { cb(); }, final(cb) { log('sink final'); cb(); } });
    pipeline(r, t, w, (err) => {
      log('pipeline ' + (err ? err.code : 'done'));
      done();
    });
    r.unpipe(t);
    r.push(null);
  }],
  ['a loop to the end of a duplex still writing', (log, done) => {
    let closed = 0;
    for (const ended of [true, false]) {
      const d = new (require('stream').Duplex)({
        objectMode: true,
        read() {
          this.push('item');
          this.push(null);
        },
        // The write is never completed: the writable side is still at work.
        write() {},
      });
      d.on('error', (e) => log('ended ' + ended + ' error ' + e.name));
      d.on('close', () => {
        log('ended ' + ended + ' close, errored ' + (d.errored && d.errored.name));
        if (++closed === 2) done();
      });
      d.write('a');
      if (ended) d.end();
      (async () => {
        for await (const item of d) {
          log('ended ' + ended + ' got ' + item);
        }
        log('ended ' + ended + ' loop done');
      })();
    }
  }],
];

(async () => {
  for (const [name, run] of cases) {
    const lines = [];
    await new Promise((resolve) => {
      // What the last event's listeners queue still counts: the case ends a turn later.
      run((line) => lines.push(line), () => setImmediate(resolve));
    });
    console.log(name + ': ' + lines.join(', '));
  }
})();
