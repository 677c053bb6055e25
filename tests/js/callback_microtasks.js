// oracle: node
// The microtasks a callback queues (promise jobs, queueMicrotask, nextTick) run before the
// next callback of the same kind: timers, immediates, fs completions, port messages and
// worker messages, either way, and however many they are. Awaiting one message at a time
// therefore sees every message.
const fs = require('fs');
const { once } = require('events');
const { Worker, MessageChannel } = require('worker_threads');

// Two callbacks of one source, each queueing its microtasks; the log shows whether each
// callback's microtasks ran before the next callback.
function pair(name, schedule) {
  return new Promise((resolve) => {
    const log = [];
    let left = 2;
    const callback = (tag) => () => {
      log.push(tag);
      Promise.resolve().then(() => log.push(`promise(${tag})`));
      queueMicrotask(() => log.push(`microtask(${tag})`));
      process.nextTick(() => log.push(`tick(${tag})`));
      if (--left === 0) setTimeout(() => resolve(`${name}: ${log.join(' ')}`), 1);
    };
    schedule(callback('1'), callback('2'));
  });
}

// fs completions come back in either order, so each callback is named by its arrival.
function fsPair() {
  return new Promise((resolve) => {
    const log = [];
    let arrived = 0;
    const done = () => {
      const n = String(++arrived);
      log.push(n);
      Promise.resolve().then(() => log.push(`promise(${n})`));
      if (n === '2') setTimeout(() => resolve(`fs: ${log.join(' ')}`), 1);
    };
    fs.stat('.', done);
    fs.stat('.', done);
  });
}

// However long the first callback's microtask chains are (thousands of awaits, ticks
// queueing ticks, promise jobs queueing ticks), they all end before the second callback.
function chains(name, schedule) {
  return new Promise((resolve) => {
    const log = [];
    const awaits = async (n) => {
      for (let i = 0; i < n; i++) await null;
      log.push(`${n} awaits done`);
    };
    const ticks = (n) => (n === 0 ? log.push('ticks done') : process.nextTick(ticks, n - 1));
    const mixed = (n) => (n === 0 ? log.push('mixed done') : Promise.resolve().then(() => process.nextTick(mixed, n - 1)));
    const first = () => {
      log.push('first');
      awaits(1001);
      awaits(3000);
      ticks(3000);
      mixed(1500);
    };
    const second = () => {
      log.push('second');
      setTimeout(() => resolve(`${name}: ${log.join(' ')}`), 1);
    };
    schedule(first, second);
  });
}

async function twoMessages(name, target, post) {
  post('first');
  post('second');
  const [a] = await once(target, 'message');
  const [b] = await once(target, 'message');
  return `${name}: ${a} then ${b}`;
}

(async () => {
  const rows = [];
  rows.push(await pair('timers', (a, b) => { setTimeout(a, 0); setTimeout(b, 0); }));
  rows.push(await pair('immediates', (a, b) => { setImmediate(a); setImmediate(b); }));
  rows.push(await fsPair());
  rows.push(await chains('long chains, timers', (a, b) => { setTimeout(a, 0); setTimeout(b, 0); }));
  rows.push(await chains('long chains, immediates', (a, b) => { setImmediate(a); setImmediate(b); }));
  const { port1, port2 } = new MessageChannel();
  rows.push(await pair('port messages', (a, b) => {
    let n = 0;
    port1.on('message', () => (++n === 1 ? a : b)());
    port2.postMessage(1);
    port2.postMessage(2);
  }));
  port1.close();
  const channel = new MessageChannel();
  rows.push(await twoMessages('MessageChannel', channel.port1, (m) => channel.port2.postMessage(m)));
  channel.port1.close();
  const worker = new Worker(`
    const { parentPort } = require('worker_threads');
    parentPort.postMessage('first');
    parentPort.postMessage('second');`, { eval: true });
  rows.push(await twoMessages('worker', worker, () => {}));
  await once(worker, 'exit');
  const inside = new Worker(`
    const { parentPort } = require('worker_threads');
    const log = [];
    parentPort.on('message', (m) => {
      log.push(m);
      Promise.resolve().then(() => log.push('promise(' + m + ')'));
      (async () => {
        for (let i = 0; i < 3000; i++) await null;
        log.push('3000 awaits(' + m + ')');
      })();
      if (m === 2) setTimeout(() => parentPort.postMessage(log.join(' ')), 1);
    });`, { eval: true });
  inside.postMessage(1);
  inside.postMessage(2);
  const [seen] = await once(inside, 'message');
  rows.push(`parentPort in a worker: ${seen}`);
  await inside.terminate();
  console.log(rows.join('\n'));
})();
