// Queue benchmark, run by script-runner and by Node.js 20: a million small units queued in
// one burst, then drained, through each queue a script fills faster than it empties:
// Readable (pushed before anyone reads, then read by 'data'), Writable (written without
// waiting for 'drain', each write completing on a later turn), PassThrough (written in one
// burst, then read by 'data') and the events.on iterator (emitted in one burst, then taken
// by for await), and beside the last, the engine's floor for it: a bare for await over an
// iterator whose next() resolves at once. A drain that moves the whole queue per unit shows here as a rate that
// falls with the count. An argument N (default 1) scales the count.
// Prints "<name> <figure>" in units per second.
'use strict';
const { Readable, Writable, PassThrough } = require('stream');
const { on, EventEmitter } = require('events');

const count = 1000000 * (Number(process.argv[2]) || 1);
const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;
const unit = 'x';

function report(name, start, got) {
  if (got !== count) throw new Error(`${name}: ${got} of ${count} units`);
  console.log(`${name} ${(count / seconds(start)).toFixed(0)}`);
}

function readable() {
  return new Promise((resolve) => {
    const start = process.hrtime.bigint();
    const r = new Readable({ read() {} });
    for (let i = 0; i < count; i++) r.push(unit);
    r.push(null);
    let got = 0;
    r.on('data', () => { got++; });
    r.on('end', () => {
      report('readable', start, got);
      resolve();
    });
  });
}

function writable() {
  return new Promise((resolve) => {
    const start = process.hrtime.bigint();
    let got = 0;
    const w = new Writable({
      write(chunk, encoding, callback) {
        got++;
        setImmediate(callback);
      },
    });
    for (let i = 0; i < count; i++) w.write(unit);
    w.end(() => {
      report('writable', start, got);
      resolve();
    });
  });
}

function passThrough() {
  return new Promise((resolve) => {
    const start = process.hrtime.bigint();
    const p = new PassThrough();
    for (let i = 0; i < count; i++) p.write(unit);
    p.end();
    let got = 0;
    p.on('data', () => { got++; });
    p.on('end', () => {
      report('passthrough', start, got);
      resolve();
    });
  });
}

async function eventsOn() {
  const start = process.hrtime.bigint();
  const emitter = new EventEmitter();
  const iterator = on(emitter, 'unit');
  for (let i = 0; i < count; i++) emitter.emit('unit', i);
  let got = 0;
  for await (const [i] of iterator) {
    if (i !== got) throw new Error(`events.on: unit ${i} came as ${got}`);
    if (++got === count) break;
  }
  report('events_on', start, got);
}

async function forAwait() {
  const start = process.hrtime.bigint();
  let n = 0;
  const iterator = {
    [Symbol.asyncIterator]() { return this; },
    next() { return Promise.resolve({ value: [n], done: n++ >= count }); },
  };
  let got = 0;
  for await (const [i] of iterator) {
    if (i !== got) throw new Error(`for await: unit ${i} came as ${got}`);
    got++;
  }
  report('for_await', start, got);
}

(async () => {
  await readable();
  await writable();
  await passThrough();
  await eventsOn();
  await forAwait();
})();
