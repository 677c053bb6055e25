// oracle: node
// Atomics.wait blocks a worker until a notify, from the main thread or another worker;
// terminate() ends a worker that waits for ever. Each notifier repeats its notify until
// it has woken one waiter, so the order does not hang on which thread comes first.
const { Worker } = require('worker_threads');

const waiter = `
  const { parentPort, workerData } = require('worker_threads');
  const cells = new Int32Array(workerData.shared);
  parentPort.postMessage(['waiting', workerData.slot]);
  parentPort.postMessage(['woken', Atomics.wait(cells, workerData.slot, 0)]);`;
const notifier = `
  const { parentPort, workerData } = require('worker_threads');
  const cells = new Int32Array(workerData.shared);
  let woken = 0;
  while (woken === 0) woken = Atomics.notify(cells, workerData.slot, 1);
  parentPort.postMessage(['notified', woken]);`;

function start(source, workerData, log) {
  const worker = new Worker(source, { eval: true, workerData });
  worker.on('message', (m) => log.push(m.join(' ')));
  return new Promise((resolve) => worker.on('exit', (code) => resolve(code)));
}

(async () => {
  const shared = new SharedArrayBuffer(32);
  const cells = new Int32Array(shared);

  // main thread -> worker
  let log = [];
  const waiting = start(waiter, { shared, slot: 0 }, log);
  let woken = 0;
  await new Promise((resolve) => setImmediate(resolve));
  while (log.length === 0) await new Promise((resolve) => setImmediate(resolve));
  while (woken === 0) woken = Atomics.notify(cells, 0, 1);
  console.log('main to worker', woken, await waiting, log.join(', '));

  // worker -> worker
  log = [];
  const codes = await Promise.all([start(waiter, { shared, slot: 1 }, log), start(notifier, { shared, slot: 1 }, log)]);
  console.log('worker to worker', codes.join(' '), log.sort().join(', '));

  // many rounds: every notify that reports a woken waiter has woken one, so a worker that
  // waits 300 times is released by exactly 300 such notifies (a wake lost to the argument
  // check of a wait that is just starting would leave it waiting for ever)
  const rounds = 300;
  log = [];
  const repeated = start(`
    const { parentPort, workerData } = require('worker_threads');
    const cells = new Int32Array(workerData.shared);
    let ok = 0;
    for (let i = 0; i < ${rounds}; i++) if (Atomics.wait(cells, 4, 0) === 'ok') ok++;
    parentPort.postMessage(['rounds', ok]);`, { shared }, log);
  for (let i = 0; i < rounds; i++) while (Atomics.notify(cells, 4, 1) === 0);
  console.log('repeated', await repeated, log.join(', '));

  // value differs, timeout passes
  const checks = `
    const { parentPort, workerData } = require('worker_threads');
    const cells = new Int32Array(workerData.shared);
    const big = new BigInt64Array(workerData.shared);
    Atomics.store(cells, 2, 5);
    parentPort.postMessage([Atomics.wait(cells, 2, 4), Atomics.wait(cells, 2, 5, 1), Atomics.wait(big, 1, 0n, 0)]);
    try { Atomics.wait(new Int32Array(4), 0, 0); } catch (e) { parentPort.postMessage(['plain memory', e.name]); }`;
  log = [];
  await start(checks, { shared }, log);
  console.log('checks', log.join(', '));

  // time-outs past the clock's range wait like no time-out: each wait ends by a notify
  // (the waiter counts its waits in cell 6, so a wait that returned at once stops the
  // notifier instead of leaving it spinning)
  const far = [Number.MAX_SAFE_INTEGER, 1e300];
  log = [];
  const farWaits = start(`
    const { parentPort, workerData } = require('worker_threads');
    const cells = new Int32Array(workerData.shared);
    const results = [];
    for (const t of ${JSON.stringify(far)}) {
      results.push(Atomics.wait(cells, 5, 0, t));
      Atomics.add(cells, 6, 1);
    }
    parentPort.postMessage(['far', ...results]);`, { shared }, log);
  for (let round = 1; round <= far.length; round++) {
    while (Atomics.load(cells, 6) < round && Atomics.notify(cells, 5, 1) === 0);
    while (Atomics.load(cells, 6) < round) await new Promise((resolve) => setImmediate(resolve));
  }
  console.log('far time-outs', await farWaits, log.join(', '));

  // terminate while waiting for ever
  log = [];
  const worker = new Worker(waiter, { eval: true, workerData: { shared, slot: 3 } });
  worker.on('message', (m) => {
    log.push(m.join(' '));
    if (m[0] === 'waiting') worker.terminate();
  });
  const code = await new Promise((resolve) => worker.on('exit', resolve));
  console.log('terminated while waiting', code, log.join(', '));
})();
