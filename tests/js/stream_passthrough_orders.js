// oracle: node
// A PassThrough's event order wherever its chunks could take a shortcut: written to a
// flowing stream or into a backlog read later; write callbacks against 'data'; write()
// answers, lengths and 'drain' against the high-water marks; pause and resume from a
// 'data' listener; 'end', 'finish' and 'close'; object mode; setEncoding; cork; pipe;
// destroy with a backlog; a backlog mixing callbacks, multi-byte text, empty chunks and
// Buffers; a 'data' listener that throws; a write after the readable side ended. A
// subclass's _transform and the transform option are still called.
// Each case runs on a PassThrough and on a subclass whose _transform hands each chunk on,
// which takes the whole Transform route: the two logs must be the same, lengths and all.
// Where this runtime interleaves a backlog's 'data', callbacks and 'end' otherwise than
// Node does (it drains a readable buffer before refilling it), a case prints each kind of
// entry in its own order; a case marked `full` prints the whole order.
'use strict';
const { PassThrough, Readable, Writable } = require('stream');

// Takes the Transform route: _write, _transform, its callback and push, one call each.
class Relay extends PassThrough {
  _transform(chunk, encoding, callback) {
    callback(null, chunk);
  }
}

const show = (chunk) => {
  if (Buffer.isBuffer(chunk)) return `B:${chunk.toString()}`;
  if (typeof chunk === 'string') return `S:${chunk}`;
  return `O:${JSON.stringify(chunk)}`;
};
const turns = (n) => new Promise((resolve) => {
  const step = (left) => (left === 0 ? resolve() : setImmediate(() => step(left - 1)));
  step(n);
});

// Logs the stream's events; resolves on 'close' (or after a few turns for a stream that
// never closes). What follows ' | ' in an entry is compared between the two routes only.
function watch(p, log, { data = false, closes = true } = {}) {
  for (const event of ['drain', 'finish', 'end']) p.on(event, () => log.push(event));
  p.on('error', (err) => log.push(`error ${err.code || err.message}`));
  if (data) p.on('data', (chunk) => log.push(`data ${show(chunk)}`));
  if (!closes) return turns(6);
  return new Promise((resolve) => p.on('close', () => {
    log.push('close');
    resolve();
  }));
}
const lengths = (p) => `w${p.writableLength} r${p.readableLength}`;
const onData = (p, log) => p.on('data', (chunk) => log.push(`data ${show(chunk)} | ${lengths(p)}`));
function write(p, log, chunk, withCallback = true) {
  const name = show(chunk);
  const ok = withCallback ? p.write(chunk, (err) => log.push(`cb ${name}${err ? ` ${err.code}` : ''}`)) : p.write(chunk);
  log.push(`write ${name} ${ok} ${lengths(p)}`);
}

const cases = [
  ['flowing: data at once, callbacks a tick later', 'full', (make, log) => {
    const p = make();
    const done = watch(p, log, { data: true });
    for (const u of ['a', 'b', 'c']) write(p, log, u);
    p.end(() => log.push('end callback'));
    log.push('ended');
    return done;
  }],
  ['backlog read later, drain before its callback', 'split', (make, log) => {
    const p = make({ highWaterMark: 4 });
    const done = watch(p, log);
    for (const u of ['ab', 'cd', 'ef', 'gh', 'ij', 'kl']) write(p, log, u, u !== 'cd');
    setImmediate(() => {
      log.push(`reading ${lengths(p)}`);
      onData(p, log);
      p.once('drain', () => {
        log.push(`drained | ${lengths(p)}`);
        p.end();
      });
    });
    return done;
  }],
  ['backlog ended before it is read', 'split', (make, log) => {
    const p = make({ highWaterMark: 4 });
    const done = watch(p, log);
    for (const u of ['ab', 'cd', 'ef', 'gh', 'ij']) write(p, log, u, u === 'ij');
    p.end(() => log.push('end callback'));
    log.push(`ended ${lengths(p)}`);
    setImmediate(() => onData(p, log));
    return done;
  }],
  ['pause from data, resume later', 'split', (make, log) => {
    const p = make({ highWaterMark: 4 });
    const done = watch(p, log);
    p.on('data', (chunk) => {
      log.push(`data ${show(chunk)} | ${lengths(p)}`);
      if (String(chunk) === 'b') {
        p.pause();
        setImmediate(() => {
          log.push(`resuming ${lengths(p)}`);
          p.resume();
        });
      }
    });
    for (const u of ['a', 'b', 'c', 'd', 'e', 'f']) write(p, log, u);
    p.end();
    return done;
  }],
  ['a readable listener', 'split', (make, log) => {
    const p = make({ highWaterMark: 2 });
    const done = watch(p, log);
    for (const u of ['a', 'b', 'c', 'd']) write(p, log, u);
    p.end();
    let text = '';
    p.on('readable', () => {
      let chunk;
      while ((chunk = p.read()) !== null) text += chunk;
    });
    p.on('end', () => log.push(`read ${text}`));
    return done;
  }],
  ['object mode', 'split', (make, log) => {
    const p = make({ objectMode: true, highWaterMark: 2 });
    const done = watch(p, log);
    for (const u of [{ n: 1 }, 'two', 3, [4], { n: 5 }]) write(p, log, u, u !== 3);
    p.end();
    setImmediate(() => onData(p, log));
    return done;
  }],
  ['setEncoding over split characters', 'split', (make, log) => {
    const p = make({ highWaterMark: 3 });
    p.setEncoding('utf8');
    const done = watch(p, log);
    const bytes = Buffer.from('a€b😀c');
    for (let i = 0; i < bytes.length; i += 2) write(p, log, bytes.subarray(i, i + 2), false);
    write(p, log, 'é');
    p.end();
    setImmediate(() => onData(p, log));
    return done;
  }],
  ['cork and uncork', 'full', (make, log) => {
    const p = make();
    const done = watch(p, log, { data: true });
    p.cork();
    for (const u of ['a', 'b', 'c']) write(p, log, u);
    log.push(`uncork ${lengths(p)}`);
    p.uncork();
    log.push(`uncorked ${lengths(p)}`);
    p.end();
    return done;
  }],
  ['pipe into a slow writable', 'split', (make, log) => {
    const source = new Readable({ read() {} });
    const p = make({ highWaterMark: 2 });
    const sink = new Writable({
      highWaterMark: 2,
      write(chunk, encoding, callback) {
        log.push(`data ${show(chunk)} | ${lengths(p)}`);
        setImmediate(callback);
      },
    });
    for (const u of ['a', 'b', 'c', 'd', 'e']) source.push(u);
    source.push(null);
    const closed = watch(p, log);
    source.pipe(p).pipe(sink);
    const finished = new Promise((resolve) => sink.on('finish', () => {
      log.push('cb sink finish');
      resolve();
    }));
    return Promise.all([closed, finished]);
  }],
  ['destroy with a backlog', 'split', (make, log) => {
    const p = make({ highWaterMark: 2 });
    const done = watch(p, log);
    for (const u of ['a', 'b', 'c', 'd']) write(p, log, u, false);
    p.destroy(new Error('stop'));
    log.push(`destroyed ${p.destroyed} ${lengths(p)}`);
    write(p, log, 'late');
    return done;
  }],
  ['mixed backlog: callbacks, multi-byte text, empty chunks, Buffers', 'split', (make, log) => {
    const p = make({ highWaterMark: 6 });
    const done = watch(p, log);
    const units = ['ab', 'é€', '', Buffer.from('cd'), 'ef', Buffer.alloc(0), '😀', 'gh', 'ij'];
    units.forEach((u, i) => write(p, log, u, i % 3 === 1));
    setImmediate(() => {
      onData(p, log);
      p.end(() => log.push('end callback'));
    });
    return done;
  }],
  ['a write after the readable side ended', 'split', (make, log) => {
    const p = make();
    const done = watch(p, log);
    p.push(null);
    const ok = p.write('x', () => log.push('cb S:x'));
    log.push(`write S:x ${ok}`);
    p.resume();
    return done;
  }],
  ['subclass with its own _transform', 'split', (make, log) => {
    class Upper extends PassThrough {
      _transform(chunk, encoding, callback) {
        log.push(`transform ${show(chunk)}`);
        callback(null, String(chunk).toUpperCase());
      }
    }
    const p = new Upper({ highWaterMark: 2 });
    const done = watch(p, log);
    for (const u of ['a', 'b', 'c']) write(p, log, u);
    p.end();
    setImmediate(() => onData(p, log));
    return done;
  }],
  ['transform option', 'split', (make, log) => {
    const p = make({
      transform(chunk, encoding, callback) {
        log.push(`transform ${show(chunk)}`);
        callback(null, `<${chunk}>`);
      },
    });
    const done = watch(p, log, { data: true });
    for (const u of ['a', 'b']) write(p, log, u);
    p.end();
    return done;
  }],
  ['_transform replaced on the instance', 'split', (make, log) => {
    const p = make({ highWaterMark: 2 });
    p._transform = (chunk, encoding, callback) => {
      log.push(`transform ${show(chunk)}`);
      callback(null, chunk);
    };
    const done = watch(p, log);
    for (const u of ['a', 'b', 'c']) write(p, log, u, false);
    p.end();
    setImmediate(() => onData(p, log));
    return done;
  }],
];

// Each kind of entry in its own order, callbacks as a set (a write held at the readable mark
// can answer ahead of earlier writes here); the stream's events as counts.
const kinds = [['steps', /^(?!data|cb|end callback|transform|drain$|finish$|end$|close$|error)/],
  ['data', /^data /], ['transforms', /^transform /], ['callbacks', /^(cb |end callback)/]];
function split(log) {
  const kept = log.map((entry) => entry.split(' | ')[0]);
  const lines = kinds.map(([name, re]) => {
    const entries = kept.filter((e) => re.test(e));
    return `${name}: ${(name === 'callbacks' ? entries.sort() : entries).join(', ')}`;
  });
  const counts = {};
  for (const e of kept) if (/^(drain|finish|end|close)$|^error /.test(e)) counts[e] = (counts[e] || 0) + 1;
  lines.push(`events: ${Object.keys(counts).sort().map((e) => `${e} x${counts[e]}`).join(', ')}`);
  return lines;
}

(async () => {
  for (const [name, order, run] of cases) {
    const direct = [];
    await run((options) => new PassThrough(options), direct);
    const relayed = [];
    await run((options) => new Relay(options), relayed);
    const lines = order === 'full' ? direct.map((entry) => entry.split(' | ')[0]) : split(direct);
    console.log(`${name}:\n  ${lines.join('\n  ')}`);
    if (direct.join('\n') !== relayed.join('\n')) {
      console.log(`  through _transform:\n    ${relayed.join('\n    ')}\n  directly:\n    ${direct.join('\n    ')}`);
    }
  }
  // A listener that throws reaches the writer, as in Node; the write stays in flight.
  const log = [];
  const p = new PassThrough();
  const done = watch(p, log, { closes: false });
  p.on('data', (chunk) => {
    log.push(`data ${show(chunk)}`);
    if (String(chunk) === 'b') throw new Error('boom');
  });
  for (const u of ['a', 'b', 'c']) {
    try {
      write(p, log, u);
    } catch (err) {
      log.push(`caught ${err.message} ${lengths(p)}`);
    }
  }
  await done;
  console.log(`a data listener that throws:\n  ${log.join('\n  ')}`);
})();
