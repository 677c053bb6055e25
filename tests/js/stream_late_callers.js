// oracle: node
// A stream that has ended, failed or been destroyed still answers whoever comes late:
// pipeline(), stream.promises.pipeline(), finished(), for await, end(cb) and pipe() each
// settle, and the other members of a pipeline are destroyed.
const { Readable, Writable, PassThrough, pipeline, finished, promises } = require('stream');

const code = (e) => (e ? e.code || e.message : 'ok');
const sink = (name, log) => new Writable({ write(c, e, cb) { log.push(`${name} got ${c}`); cb(); } });
const idle = () => new Readable({ read() {} });

// Sources in each state a late caller may find them in.
const states = {
  errored: () => {
    const r = idle();
    r.on('error', () => {});
    r.destroy(new Error('early'));
    return r;
  },
  destroyed: () => {
    const r = idle();
    r.destroy();
    return r;
  },
  ended: () => {
    const r = idle();
    r.push('a');
    r.push(null);
    r.resume();
    return r;
  },
  'closing later': () => idle(),
};

function settle(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function pipelines() {
  for (const [name, make] of Object.entries(states)) {
    const r = make();
    await settle(2);
    const log = [];
    const mid = new PassThrough();
    const w = sink('w', log);
    const done = new Promise((resolve) => {
      pipeline(r, mid, w, (err) => {
        log.push(`callback ${code(err)} mid destroyed ${mid.destroyed} w destroyed ${w.destroyed}`);
        resolve();
      });
    });
    if (name === 'closing later') setImmediate(() => r.destroy());
    await done;
    console.log(`pipeline from ${name}:`, log.join('; '));

    const r2 = make();
    await settle(2);
    const w2 = sink('w2', []);
    const p = promises.pipeline(r2, w2).then(() => 'resolved', (e) => `rejected ${code(e)}`);
    if (name === 'closing later') setImmediate(() => r2.destroy());
    console.log(`promises.pipeline from ${name}:`, await p, 'w2 destroyed', w2.destroyed);
  }
}

async function iterations() {
  for (const [name, make] of Object.entries(states)) {
    const r = make();
    await settle(2);
    if (name === 'closing later') setImmediate(() => r.destroy());
    const got = [];
    try {
      for await (const c of r) got.push(String(c));
      console.log(`for await over ${name}: finished with`, JSON.stringify(got));
    } catch (e) {
      console.log(`for await over ${name}: threw ${code(e)}`);
    }
    const f = await new Promise((resolve) => finished(r, resolve));
    console.log(`finished() on ${name}: ${code(f)}`);
  }
}

async function endCallbacks() {
  const w = new Writable({ write(c, e, cb) { cb(); } });
  w.on('error', (e) => console.log('unexpected error', e.code));
  w.end('a');
  await new Promise((resolve) => w.on('finish', resolve));
  console.log('end(cb) after finish:', await new Promise((resolve) => w.end((e) => resolve(code(e)))));
  if (!w.closed) await new Promise((resolve) => w.on('close', resolve));
  console.log('end(cb) after close:', await new Promise((resolve) => w.end((e) => resolve(code(e)))));
  console.log('end(chunk, cb) after close:', await new Promise((resolve) => w.end('late', (e) => resolve(code(e)))));

  // A destroyed stream counts as ended by an end(), and a later end(cb) is told it was
  // destroyed.
  const d = new Writable({ write(c, e, cb) { cb(); } });
  d.destroy();
  d.end();
  console.log('end() after destroy: writableEnded', d.writableEnded);
  await settle(1);
  console.log('end(cb) after destroy and end:', await new Promise((resolve) => d.end((e) => resolve(code(e)))));

  // A second end(chunk) before 'finish' fails its write, and says so.
  const v = new Writable({ write(c, e, cb) { cb(); } });
  v.on('error', (e) => console.log('v error', e.code));
  v.end();
  v.end('x', (e) => console.log('v end(chunk) after end:', code(e)));
  v.end((e) => console.log('v end() twice:', code(e)));
  await new Promise((resolve) => v.on('close', resolve));

  // A stream whose write failed and that was destroyed answers a later end(cb).
  const f = new Writable({ write(c, e, cb) { queueMicrotask(() => cb(new Error('write failed'))); } });
  f.on('error', (e) => console.log('f error', e.message));
  f.write('a');
  await new Promise((resolve) => f.on('close', resolve));
  console.log('end(cb) after a failure:', await new Promise((resolve) => f.end((e) => resolve(code(e)))));

  // A cork() after end() holds nothing back: the stream still finishes, and a write after
  // that end is only refused, not made the stream's failure.
  for (const [name, write] of [['sync', (c, e, cb) => cb()], ['later', (c, e, cb) => setTimeout(cb, 1)]]) {
    const k = new Writable({ write });
    k.on('error', (e) => console.log(`corked ${name} error`, e.code));
    k.end('a');
    k.cork();
    await new Promise((resolve) => k.on('finish', resolve));
    k.write('b', (e) => console.log(`corked ${name} write after finish:`, code(e), 'errored', k.errored));
    await settle(1);
  }
}

async function lateAttach() {
  // pipe() from a source that has ended ends the destination.
  const r = new Readable({ read() {} });
  r.push('a');
  r.push(null);
  r.on('data', () => {});
  await new Promise((resolve) => r.on('end', resolve));
  await settle(1);
  const w = sink('w', []);
  await new Promise((resolve) => {
    w.on('finish', resolve);
    r.pipe(w);
  });
  console.log('pipe from an ended source: destination finished', w.writableFinished);
}

(async () => {
  await pipelines();
  await iterations();
  await endCallbacks();
  await lateAttach();
})();
