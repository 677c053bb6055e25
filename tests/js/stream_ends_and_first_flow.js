// oracle: node
// A source that is destroyed and then reaches its end has ended: with nothing left unread
// its 'close' is no premature one, and a pipeline from it does not fail its destination.
// A chunk put back into a stream that a removed listener set flowing goes to the
// listener present when the flow runs, as does a chunk pushed into a flowing stream before
// it has a 'data' listener.
const { Readable, Writable, Transform, pipeline, finished } = require('stream');
const events = require('events');

const show = (e) => (e ? e.code || e.message : e);
const settle = () => new Promise((resolve) => setImmediate(() => setImmediate(resolve)));

const cases = [
  ['destroyed, then its end pushed', (log) => {
    const r = new Readable({ read() {} });
    r.destroy();
    log(`push(null) ${r.push(null)}`);
    finished(r, (e) => log(`finished ${show(e)}`));
  }],
  ['destroyed with a chunk unread, then its end pushed', (log) => {
    const r = new Readable({ read() {} });
    r.push('x');
    r.destroy();
    r.push(null);
    finished(r, (e) => log(`finished ${show(e)}`));
  }],
  ['an empty generator destroyed while pulled, in a pipeline', (log) => {
    const r = Readable.from((async function* () {})());
    const w = new Writable({ write(c, e, cb) { cb(); } });
    w.on('error', (e) => log(`w error ${show(e)}`));
    pipeline(r, w, (e) => log(`pipeline ${show(e)}`));
    queueMicrotask(() => r.destroy());
    r.unpipe(w);
    r.on('close', () => finished(r, (e) => log(`finished ${show(e)}, sink destroyed ${w.destroyed}`)));
  }],
  ['unshift, flowing listener removed, listener added a tick later', (log) => {
    const r = Readable.from([]);
    r.unshift({ x: 0 });
    process.nextTick(() => r.on('data', (d) => log(`late data ${JSON.stringify(d)}`)));
    r.on('data', (d) => log(`removed data ${JSON.stringify(d)}`));
    r.removeAllListeners('data');
    r.on('end', () => log('end'));
  }],
  ['unshift, events.on iterator made a tick later', (log) => {
    const r = Readable.from([]);
    r.unshift({ x: 0 });
    process.nextTick(async () => {
      for await (const [d] of events.on(r, 'data')) {
        log(`iterator ${JSON.stringify(d)}`);
        break;
      }
    });
    r.on('data', () => {});
    r.removeAllListeners('data');
  }],
  ['resumed with no data listener, written, listener added after', (log) => {
    const t = new Transform({ transform(c, e, cb) { cb(null, c); } });
    t.resume();
    t.write('w0');
    t.on('data', (d) => log(`data ${d}`));
  }],
  ['resumed with a data listener, written: data at once', (log) => {
    const t = new Transform({ transform(c, e, cb) { log(`transform ${c}`); cb(null, c); } });
    t.on('data', (d) => log(`data ${d}`));
    t.write('a');
    t.write('b');
  }],
];

(async () => {
  for (const [name, run] of cases) {
    const lines = [];
    // Run from an immediate of its own, so its ticks and microtasks come as after a main script.
    await new Promise((resolve) => setImmediate(() => resolve(run((line) => lines.push(line)))));
    await settle();
    console.log(`${name}:\n  ${lines.join('\n  ')}`);
  }
})();
