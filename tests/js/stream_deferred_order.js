// oracle: node
// The calls streams defer ('end', 'readable', 'drain', a write's completion, end callbacks,
// 'error' and 'close') each keep their own tick: interleaved with other streams' they come
// in the order they were deferred, and ahead of the script's own microtasks.
'use strict';
const { Readable, Writable, Duplex, Transform } = require('stream');

const log = [];
const mark = (text) => () => log.push(text);

function writable(name, options) {
  const w = new Writable(Object.assign({
    write(chunk, encoding, callback) {
      callback();
    },
  }, options));
  w.on('finish', mark(name + ' finish'));
  w.on('close', mark(name + ' close'));
  w.on('error', (err) => log.push(name + ' error ' + err.code));
  w.on('drain', mark(name + ' drain'));
  return w;
}

const steps = [
  ['two writables interleaved with the script\'s microtasks', () => {
    const a = writable('a');
    const b = writable('b');
    a.write('1', mark('a write 1'));
    queueMicrotask(mark('task 1'));
    b.write('1', mark('b write 1'));
    a.end(mark('a end callback'));
    Promise.resolve().then(mark('promise 1'));
    b.end(mark('b end callback'));
    a.on('finish', () => {
      a.destroy();
      queueMicrotask(mark('task after a destroy'));
    });
    b.on('finish', () => b.destroy(Object.assign(new Error('x'), { code: 'X' })));
    queueMicrotask(mark('task 2'));
  }],
  ['drain, then a write after end', () => {
    const w = writable('w', {
      highWaterMark: 2,
      write(chunk, encoding, callback) {
        queueMicrotask(callback);
      },
    });
    w.write('abc', mark('w write'));
    queueMicrotask(mark('task'));
    w.once('drain', () => {
      w.end();
      w.write('late', (err) => log.push('late callback ' + err.code));
      queueMicrotask(mark('task after late write'));
    });
  }],
  ['readable end and readable events beside the script\'s microtasks', () => {
    const r = new Readable({ read() {} });
    r.on('end', mark('r end'));
    r.on('close', mark('r close'));
    r.on('data', (chunk) => log.push('r data ' + chunk));
    r.push('x');
    queueMicrotask(mark('task 1'));
    r.push(null);
    queueMicrotask(mark('task 2'));
    const q = new Readable({ read() {} });
    q.on('readable', () => {
      log.push('q readable');
      q.read();
    });
    q.push('y');
    queueMicrotask(mark('task 3'));
  }],
  ['a duplex whose destroy completes on a later microtask', () => {
    const d = new Duplex({
      read() {},
      write(chunk, encoding, callback) {
        callback();
      },
      destroy(err, callback) {
        queueMicrotask(() => {
          log.push('d _destroy done');
          callback(err);
        });
      },
    });
    d.on('close', mark('d close'));
    d.on('error', (err) => log.push('d error ' + err.message));
    d.end('z', mark('d end callback'));
    d.destroy(new Error('gone'));
    queueMicrotask(mark('task 1'));
    Promise.resolve().then(() => queueMicrotask(mark('task 2')));
  }],
  ['writes without callbacks leave end() nothing to wait for', () => {
    const a = writable('a');
    a.write('1');
    a.write('2');
    a.end(mark('a end callback'));
    process.nextTick(mark('tick after a end'));
    const b = writable('b');
    b.write('1');
    b.write('2', mark('b write 2'));
    b.end(mark('b end callback'));
    process.nextTick(mark('tick after b end'));
    const c = writable('c');
    c.end('1', mark('c end callback'));
    process.nextTick(mark('tick after c end'));
  }],
  ['a pipe through a transform at mark 0 keeps flowing after its first chunk', () => {
    const chunks = ['r0', 'r1', 'r2'];
    const r = new Readable({ highWaterMark: 0, read() { this.push(chunks.shift() || null); } });
    const t = new Transform({ highWaterMark: 0, transform(c, e, cb) { this.push(c); cb(); } });
    const w = new Writable({ write(c, e, cb) { log.push('got ' + c); queueMicrotask(cb); } });
    w.on('finish', mark('w finish'));
    r.pipe(t).pipe(w);
  }],
  ['a script that replaced queueMicrotask (as fake timers do) does not hold the streams\' calls', () => {
    const own = globalThis.queueMicrotask;
    globalThis.queueMicrotask = () => log.push('replaced queueMicrotask called');
    const w = writable('w');
    w.on('finish', () => {
      globalThis.queueMicrotask = own;
    });
    w.write('1', mark('w write'));
    w.end(mark('w end callback'));
  }],
];

(async () => {
  for (const [name, run] of steps) {
    log.length = 0;
    run();
    await new Promise((resolve) => setTimeout(resolve, 10));
    console.log(name + ' -> ' + log.join(', '));
  }
})();
