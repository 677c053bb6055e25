// Worker figures, printed as "<name> <operations per second>" lines (a latency p as its
// inverse), by worker_bench under script-runner and Node.js 20 alike: worker start
// (creation to first message), main<->worker and worker<->worker (MessageChannel) round
// trips at p50 and p99, and a 16 MiB ArrayBuffer moved by transfer against a clone (posts per second).
const { Worker } = require('worker_threads');

const now = () => Number(process.hrtime.bigint()) / 1e6;  // ms
const percentile = (list, p) => [...list].sort((a, b) => a - b)[Math.min(list.length - 1, Math.floor(list.length * p))];
const print = (name, ms) => console.log(`${name} ${(1000 / ms).toFixed(1)}`);

const echoSource = `
const { parentPort } = require('worker_threads');
parentPort.on('message', (m) => {
  if (m && m.port) {
    m.port.on('message', (v) => m.port.postMessage(v));
    parentPort.postMessage('port ready');
    return;
  }
  if (m === 'stop') process.exit(0);
  parentPort.postMessage(m instanceof ArrayBuffer ? m.byteLength : m);
});
parentPort.postMessage('up');`;

function once(target) {
  return new Promise((resolve) => target.once('message', resolve));
}

async function start(count) {
  const times = [];
  for (let i = 0; i < count; i++) {
    const t0 = now();
    const w = new Worker("require('worker_threads').parentPort.postMessage(1)", { eval: true });
    await once(w);
    times.push(now() - t0);
    await new Promise((resolve) => w.once('exit', resolve));
  }
  print('worker start p50', percentile(times, 0.5));
}

async function roundTrips(target, count) {
  const times = [];
  for (let i = 0; i < count; i++) {
    const t0 = now();
    target.postMessage(i);
    await once(target);
    times.push(now() - t0);
  }
  return times;
}

async function main() {
  await start(20);
  const a = new Worker(echoSource, { eval: true });
  const b = new Worker(echoSource, { eval: true });
  await Promise.all([once(a), once(b)]);

  const direct = await roundTrips(a, 2000);
  print('main-worker rtt p50', percentile(direct, 0.5));
  print('main-worker rtt p99', percentile(direct, 0.99));

  // Worker to worker: a's end of a channel echoes through b, timed from a's side by main
  // relaying through a channel of its own.
  const { MessageChannel } = require('worker_threads');
  const between = new MessageChannel();
  const outer = new MessageChannel();
  b.postMessage({ port: between.port2 }, [between.port2]);
  await once(b);
  // a relays everything it gets on its port to b's port and back.
  const relay = new Worker(`
    const { parentPort, workerData } = require('worker_threads');
    const { toMain, toB } = workerData;
    toMain.on('message', (v) => toB.postMessage(v));
    toB.on('message', (v) => toMain.postMessage(v));
    parentPort.postMessage('relay up');`,
  { eval: true, workerData: { toMain: outer.port2, toB: between.port1 }, transferList: [outer.port2, between.port1] });
  await once(relay);
  const viaPorts = await roundTrips(outer.port1, 2000);
  print('worker-worker rtt p50', percentile(viaPorts, 0.5));
  print('worker-worker rtt p99', percentile(viaPorts, 0.99));

  const size = 16 * 1024 * 1024;
  for (const [name, transfer] of [['transfer 16M buffer', true], ['clone 16M buffer', false]]) {
    const times = [];
    for (let i = 0; i < 5; i++) {
      const buffer = new ArrayBuffer(size);
      const t0 = now();
      a.postMessage(buffer, transfer ? [buffer] : []);
      await once(a);
      times.push(now() - t0);
    }
    print(name, percentile(times, 0.5));
  }
  outer.port1.close();
  await Promise.all([a, b, relay].map((w) => w.terminate()));
}

// The explicit exit ends a run in a host too, whose main context outlives its work.
main().then(() => process.exit(0));
