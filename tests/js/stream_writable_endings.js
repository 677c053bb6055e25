// oracle: node
// How a Writable or a Transform ends, fails or keeps going when calls come in an
// unusual order: each case prints the stream's events in order and what reached _write.
const { Writable, Transform, PassThrough } = require('stream');

const code = (e) => (e ? e.code || e.message : 'null');

function sink(log, opts = {}) {
  const w = new Writable({
    write(chunk, enc, cb) {
      log.push(`_write ${chunk}`);
      if (opts.later) setImmediate(cb);
      else cb();
    },
  });
  watch(w, log);
  return w;
}

function watch(s, log) {
  for (const ev of ['prefinish', 'end', 'finish', 'close']) s.on(ev, () => log.push(ev));
  s.on('error', (e) => log.push(`error ${code(e)}`));
}

function finishAgainstTick(log, final, writes) {
  const w = new Writable({
    write(chunk, enc, cb) { cb(); },
    ...(final ? { final(cb) { log.push('_final'); cb(); } } : {}),
  });
  watch(w, log);
  writes(w);
  w.end();
  process.nextTick(() => {
    log.push('tick');
    w.write('late', (e) => log.push(`late write cb ${code(e)}`));
  });
}

const cases = {
  // A cork after end() holds nothing back: everything written has gone out.
  'cork after end, write done at once': (log) => {
    const w = sink(log);
    w.end('a', (e) => log.push(`end cb ${code(e)}`));
    w.cork();
  },
  // What is still queued stays held by it, and the stream does not finish.
  'cork after end, write in flight': (log) => {
    const w = sink(log, { later: true });
    w.write('a');
    w.end('b');
    w.cork();
  },
  // 'finish' against a tick the program queues right after end(): a write callback of the
  // program's own comes first and puts its turn before 'finish'; a _final of the stream's
  // own does not.
  'finish against a tick, write callback waiting': (log) => finishAgainstTick(log, false, (w) => {
    w.write('a');
    w.write('b', () => log.push('write cb'));
  }),
  'finish against a tick, own _final': (log) => finishAgainstTick(log, true, (w) => {
    w.write('a', () => log.push('write cb'));
  }),
  // Output pushed while the stream flows with no 'data' listener waits for the flow: the
  // listener added in the same tick gets it.
  'transform resumed, written, then listened to': (log) => {
    const t = new Transform({ transform(chunk, enc, cb) { cb(null, chunk); } });
    t.resume();
    log.push(`write ${t.write('a')}`);
    t.on('data', (c) => log.push(`data ${c}`));
    t.end();
    watch(t, log);
  },
  'passthrough resumed, written, then listened to': (log) => {
    const p = new PassThrough({ objectMode: true });
    p.resume();
    p.write('a');
    p.write('b');
    p.on('data', (c) => log.push(`data ${c}`));
    watch(p, log);
  },
};

(async () => {
  for (const [name, run] of Object.entries(cases)) {
    const log = [];
    // Every step of a case runs from ticks and immediates: a few loop turns see it through,
    // and a case whose stream never closes still reports what it got.
    run(log);
    for (let turn = 0; turn < 8; turn++) await new Promise((resolve) => setImmediate(resolve));
    console.log(`${name}: ${log.join(', ')}`);
  }
})();
