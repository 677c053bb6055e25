// oracle: node
// How a pipeline ends when a member goes early: which error each member is destroyed with,
// and which one the callback gets.
const { Readable, Writable, Transform, pipeline } = require('stream');

const show = (e) => (e ? e.code || e.message : e);

function members(log, writeFails) {
  const r = new Readable({ read() {} });
  const t = new Transform({ transform(c, e, cb) { queueMicrotask(() => cb(null, c)); } });
  const w = new Writable({
    write(c, e, cb) {
      log.push(`w write ${c}`);
      cb(writeFails ? new Error('wfail') : null);
    },
  });
  for (const [name, s] of [['r', r], ['t', t], ['w', w]]) {
    s.on('error', (e) => log.push(`${name} error ${show(e)}`));
    s.on('close', () => log.push(`${name} close`));
  }
  return { r, t, w };
}

const cases = [
  // The sink fails its write and is destroyed before its failure is emitted: it closes
  // without 'error', the others are destroyed as closed prematurely, and the callback
  // gets the sink's failure.
  ['sink fails, then destroyed', true, ({ w }) => process.nextTick(() => Promise.resolve().then(() => w.destroy()))],
  ['sink fails', true, () => {}],
  ['sink destroyed', false, ({ w }) => setImmediate(() => w.destroy())],
  ['sink destroyed with an error', false, ({ w }) => setImmediate(() => w.destroy(new Error('wgone')))],
  ['middle destroyed', false, ({ t }) => setImmediate(() => t.destroy())],
];

(async () => {
  for (const [name, writeFails, act] of cases) {
    const log = [];
    const m = members(log, writeFails);
    m.r.push('x0');
    await new Promise((resolve) => {
      pipeline(m.r, m.t, m.w, (err) => {
        log.push(`callback ${show(err)}`);
        resolve();
      });
      act(m);
    });
    await new Promise((resolve) => setImmediate(resolve));
    console.log(`${name}:\n  ${log.join('\n  ')}`);
  }

  // The sink is gone before the source fails (a push after its end): the callback is
  // answered with the premature close, which came first.
  const log = [];
  const r = new Readable({ read() {} });
  const w = new Writable({ write(c, e, cb) { cb(); } });
  for (const [name, s] of [['r', r], ['w', w]]) {
    s.on('error', (e) => log.push(`${name} error ${show(e)}`));
    s.on('close', () => log.push(`${name} close`));
  }
  w.destroy();
  await new Promise((resolve) => {
    pipeline(r, w, (err) => {
      log.push(`callback ${show(err)}`);
      resolve();
    });
    r.push(null);
    r.push('late');
  });
  await new Promise((resolve) => setImmediate(resolve));
  console.log(`sink gone, then the source fails:\n  ${log.join('\n  ')}`);
})();
