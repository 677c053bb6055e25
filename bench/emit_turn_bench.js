// Event and loop-turn benchmark, run by script-runner and by Node.js 20: emits of an
// EventEmitter (one to three listeners, with 0 to 3 arguments, once), adding and removing
// a listener, making and clearing a timer, and the rates of loop turns through
// setImmediate, nextTick, queueMicrotask and a zero timer. An argument
// N (default 1) scales the counts, so a profiler can run a fixed amount of work.
// Prints "<name> <figure>".
'use strict';
const EventEmitter = require('events');

const scale = Number(process.argv[2]) || 1;
const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;

function rate(name, count, body) {
  const start = process.hrtime.bigint();
  body(count);
  console.log(`${name} ${(count / seconds(start)).toFixed(0)}`);
}

function emits() {
  const e = new EventEmitter();
  let sum = 0;
  e.on('data', (a) => { sum += a === undefined ? 1 : 2; });
  e.on('two', () => { sum++; });
  e.on('two', () => { sum++; });
  for (let i = 0; i < 3; i++) e.on('three', () => { sum++; });
  const listener = () => { sum++; };
  const n = 200000 * scale;
  rate('emit_0_args', n, (k) => { for (let i = 0; i < k; i++) e.emit('data'); });
  rate('emit_1_arg', n, (k) => { for (let i = 0; i < k; i++) e.emit('data', i); });
  rate('emit_3_args', n, (k) => { for (let i = 0; i < k; i++) e.emit('data', i, e, sum); });
  rate('emit_2_listeners', n, (k) => { for (let i = 0; i < k; i++) e.emit('two', i); });
  rate('emit_3_listeners', n, (k) => { for (let i = 0; i < k; i++) e.emit('three', i); });
  rate('emit_no_listener', n, (k) => { for (let i = 0; i < k; i++) e.emit('none', i); });
  rate('once_and_emit', n / 4, (k) => {
    for (let i = 0; i < k; i++) {
      e.once('one', () => { sum++; });
      e.emit('one', i);
    }
  });
  rate('on_and_remove', n / 2, (k) => {
    for (let i = 0; i < k; i++) {
      e.on('data', listener);
      e.removeListener('data', listener);
    }
  });
  rate('timeout_set_clear', n / 4, (k) => { for (let i = 0; i < k; i++) clearTimeout(setTimeout(listener, 1000)); });
  rate('new_emitter_on', n / 4, (k) => {
    for (let i = 0; i < k; i++) new EventEmitter().on('x', () => {});
  });
  return sum;
}

function turns(name, count, schedule) {
  return new Promise((resolve) => {
    const start = process.hrtime.bigint();
    let left = count;
    const step = () => {
      if (--left === 0) {
        console.log(`${name} ${(count / seconds(start)).toFixed(0)}`);
        resolve();
      } else {
        schedule(step);
      }
    };
    schedule(step);
  });
}

(async () => {
  emits();
  const n = 50000 * scale;
  await turns('setImmediate_turns', n, (f) => setImmediate(f));
  await turns('nextTick_chain', n * 4, (f) => process.nextTick(f));
  await turns('queueMicrotask_chain', n * 4, (f) => queueMicrotask(f));
  await turns('promise_chain', n * 4, (f) => Promise.resolve().then(f));
  await turns('setTimeout_0_turns', n / 50, (f) => setTimeout(f, 0));
})();
