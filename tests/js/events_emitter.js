// oracle: node
// EventEmitter: once, emission snapshots, unhandled 'error', listener bookkeeping,
// newListener/removeListener, static once.
const assert = require('assert');
const EventEmitter = require('events');
const out = [];

assert.strictEqual(EventEmitter.EventEmitter, EventEmitter);

const e = new EventEmitter();
let count = 0;
e.once('x', () => {
  count++;
  out.push(`listenerCount inside once: ${e.listenerCount('x')}`);
});
e.emit('x');
e.emit('x');
assert.strictEqual(count, 1);

// Added during an emission: not called; removed during it: still called.
const calls = [];
const late = () => calls.push('late');
const second = () => calls.push('second');
e.on('y', () => {
  calls.push('first');
  e.on('y', late);
  e.off('y', second);
});
e.on('y', second);
e.emit('y');
out.push(calls.join(','));

// Unhandled 'error'.
const boom = new Error('boom');
assert.throws(() => e.emit('error', boom), (err) => err === boom);
assert.throws(() => e.emit('error', 42), { code: 'ERR_UNHANDLED_ERROR', message: 'Unhandled error. (42)', context: 42 });

// newListener hears of later additions.
const told = [];
e.on('newListener', (name) => told.push(String(name)));
e.on('z', () => {});
out.push(`newListener saw: ${told.join(',')}`);

// once: listeners shows the function, rawListeners the wrapper; off removes it.
const f = () => {};
const g = new EventEmitter();
g.once('w', f);
assert.strictEqual(g.listeners('w')[0], f);
assert.notStrictEqual(g.rawListeners('w')[0], f);
assert.strictEqual(g.rawListeners('w')[0].listener, f);
g.off('w', f);
assert.strictEqual(g.listenerCount('w'), 0);

// removeListener events and removeAllListeners.
const removed = [];
g.on('removeListener', (name) => removed.push(name));
g.on('a', f);
g.on('b', f);
g.removeAllListeners();
out.push(`removed: ${removed.join(',')}`);
assert.deepStrictEqual(g.eventNames(), []);

// Max listeners: no warning, validation.
for (let i = 0; i < 11; i++) g.on('many', () => {});
assert.throws(() => g.setMaxListeners('3'), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
assert.strictEqual(g.setMaxListeners(5).getMaxListeners(), 5);
assert.throws(() => g.on('v', 1), { code: 'ERR_INVALID_ARG_TYPE' });

// A single listener gets exactly the arguments emitted, the emitter as `this`, and its
// throw leaves emit; types without listeners, of other kinds and on emitters never
// constructed answer as the long way does.
{
  const em = new EventEmitter();
  const seen = [];
  em.on('n', function (...args) {
    seen.push(`${this === em}:${arguments.length}:${args.join(',')}`);
  });
  const sym = Symbol('s');
  em.on(sym, () => 'kept');
  em.on('1', () => seen.push('number type'));
  seen.push(em.emit('n'), em.emit('n', undefined), em.emit('n', 1, 2, 3), em.emit(sym), em.emit('none'), em.emit(1));
  em.on('t', () => {
    throw new Error('thrown');
  });
  assert.throws(() => em.emit('t'), { message: 'thrown' });
  const bare = Object.create(EventEmitter.prototype);
  seen.push(bare.emit('x'));
  bare.on('x', (v) => seen.push(`bare ${v}`));
  seen.push(bare.emit('x', 7));
  out.push(`emit shapes: ${seen.join(' ')}`);
}

// Static once resolves with the arguments, and rejects on an earlier 'error'.
const h = new EventEmitter();
EventEmitter.once(h, 'ready').then((args) => {
  out.push(`once resolved: ${args.join(',')}`);
  const k = new EventEmitter();
  const p = EventEmitter.once(k, 'never');
  k.emit('error', new Error('bad'));
  return p.catch((err) => out.push(`once rejected: ${err.message}`));
}).then(captured).then(onWithSignal).then(onArgumentShapes).then(onErrorWhileWaiting).then(() => console.log(out.join('\n')));
h.emit('ready', 1, 2);

// Rejections captured from promise-returning listeners, one listener or several: to the
// emitter's rejection method with the event and its arguments, else to 'error'; results
// that are not thenables, and emitters that do not capture, are left alone. A script's own
// queueMicrotask, here one that never runs its callbacks, plays no part in it.
function captured() {
  const ownQueueMicrotask = globalThis.queueMicrotask;
  globalThis.queueMicrotask = () => out.push('replaced queueMicrotask called');
  const rejecting = (tag) => async (...args) => { throw new Error(`${tag}:${args.join('+')}`); };
  const seen = [];
  const toError = new EventEmitter({ captureRejections: true });
  toError.on('error', (err) => seen.push(`error ${err.message}`));
  toError.on('one', rejecting('one'));
  toError.on('two', rejecting('two-a'));
  toError.on('two', () => ({ then: 'not a function' }));
  const toMethod = new EventEmitter({ captureRejections: true });
  toMethod[Symbol.for('nodejs.rejection')] = (err, type, ...args) => seen.push(`method ${type} ${err.message} ${args}`);
  toMethod.on('three', rejecting('three'));
  const plain = new EventEmitter();
  plain.on('four', () => Promise.resolve(4));
  toError.emit('one', 1, 2);
  toError.emit('two', 3);
  toMethod.emit('three', 5, 6);
  assert.strictEqual(plain.emit('four'), true);
  return new Promise((resolve) => setTimeout(resolve, 5)).then(() => {
    globalThis.queueMicrotask = ownQueueMicrotask;
    out.push(...seen.sort());
  });
}

// events.on with a signal: the events queued before the abort are still read, then the
// iteration rejects with an AbortError and its listeners are gone; an abort also ends a
// waiting next(); a signal aborted already makes on() throw at once.
async function onWithSignal() {
  const seen = [];
  const e = new EventEmitter();
  const ac = new AbortController();
  const iterator = EventEmitter.on(e, 'm', { signal: ac.signal });
  e.emit('m', 'a');
  e.emit('m', 'b');
  ac.abort();
  try {
    for await (const [m] of iterator) seen.push(m);
  } catch (err) {
    seen.push(`${err.name} ${err.code}`);
  }
  seen.push(`listeners after abort ${e.listenerCount('m')} ${e.listenerCount('error')}`);
  const waiting = new AbortController();
  const w = EventEmitter.on(e, 'm', { signal: waiting.signal });
  setImmediate(() => waiting.abort());
  await w.next().catch((err) => seen.push(`waiting next ${err.name}`));
  const aborted = new AbortController();
  aborted.abort();
  try {
    EventEmitter.on(e, 'm', { signal: aborted.signal });
    seen.push('no throw');
  } catch (err) {
    seen.push(`already aborted ${err.name}`);
  }
  out.push(`on with a signal: ${seen.join(', ')}`);
}

// events.on hands out each event's arguments as an array, whatever their count and kind,
// queued or taken at once: a queue that mixes counts keeps them apart through a long backlog
// that is cut down as it is read, and a value that is itself an array stays one argument.
async function onArgumentShapes() {
  const e = new EventEmitter();
  const iterator = EventEmitter.on(e, 'm');
  const shapes = [[], ['x'], [undefined], [null], [[1, 2]], [{ a: 1 }], ['p', 'q'], [1, [2], 3]];
  for (const args of shapes) e.emit('m', ...args);
  const seen = [];
  for (let i = 0; i < shapes.length; i++) seen.push((await iterator.next()).value);
  const waiting = iterator.next();
  e.emit('m', 'late', 2);
  seen.push((await waiting).value);
  out.push(`on argument shapes: ${JSON.stringify(seen, (k, v) => (v === undefined ? 'undefined' : v))}`);

  // 3000 events, every third of two arguments, then half read, 3000 more, the rest read.
  const emitAt = (n) => (n % 3 === 0 ? e.emit('m', n, -n) : e.emit('m', n));
  let next = 0;
  for (; next < 3000; next++) emitAt(next);
  let whole = true;
  for (let n = 0; n < 6000; n++) {
    if (n === 1500) for (; next < 6000; next++) emitAt(next);
    const { value } = await iterator.next();
    const want = n % 3 === 0 ? [n, -n] : [n];
    if (JSON.stringify(value) !== JSON.stringify(want)) whole = false;
  }
  await iterator.return();
  out.push(`on mixed backlog in order ${whole}, listeners after return ${e.listenerCount('m')}`);
}

// An 'error' reaches one caller of events.on's next(): the first of those waiting, or the
// next to call when none waits; every other caller, waiting or later, is told it is done.
async function onErrorWhileWaiting() {
  const settled = (p) => p.then((r) => JSON.stringify(r), (err) => `rejected ${err.message}`);
  for (const waiters of [0, 1, 3]) {
    const e = new EventEmitter();
    const iterator = EventEmitter.on(e, 'm');
    const early = [];
    for (let i = 0; i < waiters; i++) early.push(settled(iterator.next()));
    e.emit('m', 'a');
    e.emit('error', new Error(`E${waiters}`));
    e.emit('m', 'after');
    const late = [settled(iterator.next()), settled(iterator.next())];
    const results = await Promise.all([...early, ...late]);
    out.push(`on error with ${waiters} waiting: ${results.join(' ')}; listeners ${e.listenerCount('m')} ${e.listenerCount('error')}`);
  }
}
