// Worker behaviour of this system beyond what Node.js shows alike: entry errors, the
// 'error' text, terminate and its promise, ref/unref, resource limits, environment data
// as a snapshot, the stack limit, embedded entries, the keep-alive of a worker and the main
// context's refusal to block in Atomics.wait.
const assert = require('assert');
const path = require('path');
const { Worker, setEnvironmentData } = require('worker_threads');

const here = path.dirname(path.resolve(process.argv[1]));
const entry = (name) => path.join(here, 'worker_entries', name);
const exited = (worker) => new Promise((resolve) => worker.once('exit', resolve));
const firstMessage = (worker) => new Promise((resolve) => worker.once('message', resolve));
// A worker that posts and ends at once can have both events taken in one turn, before a
// listener added after the message is in place: listen for both from the start.
const messageAndExit = (worker) => Promise.all([firstMessage(worker), exited(worker)]);

async function badInput() {
  const rows = [
    [() => new Worker(''), /^Worker requires an entry script$/],
    [() => new Worker(entry('missing.js')), /^Worker entry not found: \/.*worker_entries\/missing\.js$/],
    [() => new Worker(entry('echo.js'), { workerData: 1, transferList: null }),
      { name: 'TypeError', message: 'Worker options.transferList must be an Array' }],
    [() => new Worker('vfs:'), /^Worker entry not found: /],
  ];
  for (const [make, expected] of rows) assert.throws(make, expected);
  // Without workerData the transfer list is not read at all.
  const w = new Worker('1', { eval: true, transferList: 'not an array' });
  assert.strictEqual(await exited(w), 0);
  const echo = new Worker(entry('echo.js'));
  await firstMessage(echo);
  assert.throws(() => echo.postMessage(), { name: 'TypeError', message: 'postMessage requires a message argument' });
  assert.throws(() => echo.postMessage(1, {}),
    { name: 'TypeError', message: 'postMessage: transferList must be an Array or undefined' });
  echo.postMessage('stop');
  assert.strictEqual(await exited(echo), 0);
  const sideRules = new Worker(`
    const { parentPort } = require('worker_threads');
    parentPort.postMessage('with null', null);
    parentPort.postMessage('with undefined', undefined);
    for (const args of [[], [1, {}]]) {
      try { parentPort.postMessage(...args); } catch (e) { parentPort.postMessage(e.name + ': ' + e.message); }
    }`, { eval: true });
  const seen = [];
  sideRules.on('message', (m) => seen.push(m));
  await exited(sideRules);
  assert.deepStrictEqual(seen, ['with null', 'with undefined', 'TypeError: postMessage requires a message argument',
    'TypeError: postMessage: transferList must be an Array or undefined']);
  console.log('bad input ok');
}

async function errorText() {
  const w = new Worker("function f() { throw new TypeError('bad thing'); }\nf();", { eval: true });
  const error = new Promise((resolve) => w.once('error', resolve));
  const [e, code] = await Promise.all([error, exited(w)]);
  assert.ok(e instanceof Error);
  assert.ok(e.message.startsWith('TypeError: bad thing\n'), e.message);
  assert.ok(e.message.includes('[worker eval]'), e.message);
  assert.strictEqual(code, 1);

  // A folder passes the existence check but cannot be read.
  const unreadable = new Worker(path.join(here, 'worker_entries'));
  const [text, unreadableCode] = await Promise.all([
    new Promise((resolve) => unreadable.once('error', (err) => resolve(err.message))), exited(unreadable)]);
  assert.match(text, /^Worker cannot read entry: \/.*worker_entries$/);
  assert.strictEqual(unreadableCode, 1);
  console.log('error text ok');
}

async function logsAndEnds() {
  const w = new Worker(entry('logs_once.js'));
  let errors = 0;
  w.on('error', () => errors++);
  assert.strictEqual(await exited(w), 0);
  assert.strictEqual(errors, 0);
  console.log('logging entry ok');
}

async function terminateRules() {
  const timer = new Worker(entry('long_timer.js'));
  const started = Date.now();
  // Its entry has run when it says so; nothing a script can observe marks the end of the
  // worker's turn after that, so the close comes a little later, when only the timer is left.
  await new Promise((resolve) => timer.once('message', resolve));
  await new Promise((resolve) => setTimeout(resolve, 50));
  const [a, b] = await Promise.all([timer.terminate(), timer.terminate()]);
  assert.strictEqual(a, 0, 'a close that interrupts no script is a normal end');
  assert.strictEqual(b, 0);
  // The worker's timer would keep it for a minute; half of that only bounds a slow machine.
  assert.ok(Date.now() - started < 30000, 'terminate ends a waiting worker at once');
  assert.strictEqual(await timer.terminate(), undefined, 'terminate after exit');

  const busy = new Worker(entry('busy_loop.js'));
  let busyErrors = 0;
  busy.on('error', () => busyErrors++);
  await new Promise((resolve) => busy.once('message', resolve));
  assert.strictEqual(await busy.terminate(), 1);
  assert.strictEqual(busyErrors, 0, 'an interrupted entry is no error');

  const busyTimer = new Worker(
    "setTimeout(() => { require('worker_threads').parentPort.postMessage('spinning'); for (;;) {} }, 0)", { eval: true });
  let timerErrors = 0;
  busyTimer.on('error', () => timerErrors++);
  await new Promise((resolve) => busyTimer.once('message', resolve));
  assert.strictEqual(await busyTimer.terminate(), 1);
  assert.strictEqual(timerErrors, 0, 'a terminate that interrupts a callback is no error');
  // Workers may block in Atomics.wait; the main context's turn drives the window, so it
  // keeps the engine's refusal, whatever the value.
  const cells = new Int32Array(new SharedArrayBuffer(8));
  for (const value of [0, 1]) {
    assert.throws(() => Atomics.wait(cells, 0, value, 0), { name: 'TypeError', message: 'cannot block in this thread' });
  }
  assert.strictEqual(Atomics.notify(cells, 0), 0);
  console.log('terminate ok');
}

async function listenerOutlivesUnref() {
  const w = new Worker(entry('listener_unref.js'));
  assert.strictEqual(await firstMessage(w), 'listening');
  await new Promise((resolve) => setTimeout(resolve, 30));
  w.postMessage('still there');
  assert.strictEqual(await firstMessage(w), 'got still there');
  w.terminate();
  await exited(w);
  console.log('listener outlives unref ok');
}

async function refAfterExit() {
  const w = new Worker('0', { eval: true });
  await exited(w);
  w.ref();
  w.unref();
  w.ref();
  console.log('ref after exit ok');  // the runner ending shows no handle stayed
}

async function limitsAndEnvironment() {
  setEnvironmentData('shared', { v: 1 });
  const w = new Worker(entry('environment.js'), {
    resourceLimits: { maxOldGenerationSizeMb: 64, maxYoungGenerationSizeMb: 16, codeRangeSizeMb: -1, stackSizeMb: NaN },
  });
  setEnvironmentData('late', 'too late');
  const [seen] = await messageAndExit(w);
  assert.deepStrictEqual(seen.before, { v: 1 });
  assert.strictEqual(seen.late, undefined);
  assert.deepStrictEqual(seen.resourceLimits,
    { maxOldGenerationSizeMb: 64, maxYoungGenerationSizeMb: 16, codeRangeSizeMb: 0, stackSizeMb: 0 });
  const text = new Worker(entry('environment.js'), { resourceLimits: { maxOldGenerationSizeMb: '64', stackSizeMb: Infinity } });
  const limits = (await messageAndExit(text))[0].resourceLimits;
  assert.deepStrictEqual(limits, { maxOldGenerationSizeMb: 0, maxYoungGenerationSizeMb: 0, codeRangeSizeMb: 0, stackSizeMb: 0 });
  // 64 + 16 MiB of engine memory: 60 MiB fit, 90 MiB do not.
  const limited = new Worker(`
    const { parentPort } = require('worker_threads');
    const tryAlloc = (mb) => { try { new ArrayBuffer(mb * 1048576); return 'ok'; } catch (e) { return 'refused'; } };
    parentPort.postMessage([tryAlloc(60), tryAlloc(90)].join(' '));`,
  { eval: true, resourceLimits: { maxOldGenerationSizeMb: 64, maxYoungGenerationSizeMb: 16 } });
  assert.strictEqual((await messageAndExit(limited))[0], 'ok refused');
  console.log('limits and environment ok');
}

async function deepRecursion() {
  const w = new Worker(entry('deep_recursion.js'), { resourceLimits: { stackSizeMb: 32 } });
  assert.deepStrictEqual(await messageAndExit(w), ['RangeError', 0]);
  console.log('deep recursion ok');
}

async function embeddedEntry() {
  const w = new Worker('vfs:resources/js/node/worker_threads.js');
  assert.strictEqual(await exited(w), 0);
  console.log('embedded entry ok');
}

let finished = false;
process.on('exit', () => {
  if (!finished) {
    console.error('the steps did not finish');
    process.exitCode = 1;
  }
});

(async () => {
  for (const step of [badInput, errorText, logsAndEnds, terminateRules, listenerOutlivesUnref, refAfterExit,
    limitsAndEnvironment, deepRecursion, embeddedEntry]) {
    await step();
  }
  finished = true;
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
