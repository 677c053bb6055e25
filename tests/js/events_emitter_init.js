// EventEmitter methods on emitters whose bookkeeping is missing, broken, inherited,
// behind accessors or behind a proxy: every method first repairs the emitter as `init`
// does, reading the emitter's properties in the same order whichever way it is built.
const assert = require('assert');
const EventEmitter = require('events');

const kCapture = Object.getOwnPropertySymbols(new EventEmitter())[0];
const name = (k) => (typeof k === 'symbol' ? k.description : String(k));

// Every property access of a proxied emitter, for one call.
function traceOf(target, run) {
  const log = [];
  const proxy = new Proxy(target, {
    get(t, k, r) { log.push(`get ${name(k)}`); return Reflect.get(t, k, r); },
    has(t, k) { log.push(`has ${name(k)}`); return Reflect.has(t, k); },
    set(t, k, v, r) { log.push(`set ${name(k)}`); return Reflect.set(t, k, v, r); },
    getOwnPropertyDescriptor(t, k) { log.push(`own ${name(k)}`); return Reflect.getOwnPropertyDescriptor(t, k); },
    defineProperty(t, k, d) { log.push(`define ${name(k)}`); return Reflect.defineProperty(t, k, d); },
  });
  run(proxy);
  return log.join(', ');
}
const checks = 'get _events, own _events, get _eventsCount, has _maxListeners, get kCapture';
const listener = () => {};
const ready = new EventEmitter();
ready.on('a', listener);
for (const [what, run, expected] of [
  ['emit', (e) => e.emit('a', 1), `get emit, ${checks}, get _events`],
  ['emit of a symbol', (e) => e.emit(Symbol('s')), `get emit, ${checks}, get _events`],
  ['emit of a number', (e) => e.emit(7), `get emit, ${checks}, get _events`],
  ['listenerCount', (e) => e.listenerCount('a'), `get listenerCount, ${checks}, get _events`],
  ['on', (e) => e.on('b', listener), `get on, ${checks}, get _events, get _events, get _events, get _eventsCount, ` +
    'set _eventsCount, own _eventsCount, define _eventsCount'],
  ['removeListener', (e) => e.removeListener('b', listener), `get removeListener, ${checks}, get _events, ` +
    'get _eventsCount, set _eventsCount, own _eventsCount, define _eventsCount'],
]) {
  assert.strictEqual(traceOf(ready, run), expected, what);
}
assert.strictEqual(traceOf(Object.create(EventEmitter.prototype), (e) => e.emit('a')),
  'get emit, get _events, set _events, own _events, define _events, set _eventsCount, own _eventsCount, ' +
  'define _eventsCount, set _maxListeners, own _maxListeners, define _maxListeners, set kCapture, own kCapture, ' +
  'define kCapture, get _events');

// `_events` behind an accessor is read through it on every call.
const viaGetter = new EventEmitter();
let table = viaGetter._events;
let reads = 0;
Object.defineProperty(viaGetter, '_events', { get() { reads++; return table; }, configurable: true });
const got = [];
viaGetter.on('x', (v) => got.push(v));
const afterOn = reads;
viaGetter.emit('x', 1);
assert.deepStrictEqual([afterOn, reads - afterOn, got], [4, 2, [1]]);

// An emitter made from another one gets its own table on its first call.
const base = new EventEmitter();
base.on('x', listener);
const child = Object.create(base);
assert.strictEqual(child.emit('x'), false);
assert.deepStrictEqual([Object.keys(child), base.listenerCount('x')], [['_events', '_eventsCount', '_maxListeners'], 1]);

// Broken bookkeeping is repaired by the next call, whichever it is.
for (const [what, breakIt, run] of [
  ['a table that is null', (e) => { e._events = null; }, (e) => e.emit('x')],
  ['a table that is a function', (e) => { e._events = function () {}; }, (e) => e.emit('x')],
  ['a count that is no number', (e) => { e._eventsCount = 'x'; }, (e) => e.emit('x')],
  ['no maximum', (e) => { delete e._maxListeners; }, (e) => e.on('x', listener)],
  ['no capture flag', (e) => { e[kCapture] = undefined; }, (e) => e.removeListener('x', listener)],
]) {
  const e = new EventEmitter();
  breakIt(e);
  run(e);
  assert.strictEqual(typeof e._events, 'object', what);
  assert.strictEqual(typeof e._eventsCount, 'number', what);
  assert.ok('_maxListeners' in e, what);
  assert.strictEqual(e[kCapture], false, what);
}

// Methods called on no object fail as a property read of it does.
for (const self of [undefined, null]) {
  assert.throws(() => EventEmitter.prototype.emit.call(self, 'a'), TypeError);
  assert.throws(() => EventEmitter.prototype.on.call(self, 'a', listener), TypeError);
}

// The once wrapper: a plain function with the listener read-only and hidden on it.
const w = new EventEmitter();
w.once('x', listener);
const [wrapper] = w.rawListeners('x');
assert.deepStrictEqual([wrapper.name, wrapper.length, Reflect.ownKeys(wrapper)],
  ['wrapper', 0, ['length', 'name', 'prototype', 'listener']]);
assert.deepStrictEqual(Object.getOwnPropertyDescriptor(wrapper, 'listener'),
  { value: listener, writable: false, enumerable: false, configurable: true });
assert.deepStrictEqual(w.listeners('x'), [listener]);
