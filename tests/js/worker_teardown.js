// The ends of workers: a throwing 'exit' listener still lets the owner end, a port sent
// to a worker that has gone closes its peer, and sixteen busy workers are stopped
// together when the owner exits.
const assert = require('assert');
const { Worker, MessageChannel } = require('worker_threads');

const caught = [];
let finished = false;
process.on('exit', () => {
  if (!finished) {
    console.error('the steps did not finish');
    process.exitCode = 1;
  }
});
process.on('uncaughtException', (e) => caught.push(e.message));

async function throwingExitListener() {
  const w = new Worker('0', { eval: true });
  const done = new Promise((resolve) => w.on('exit', resolve));
  w.on('exit', () => { throw new Error('from exit listener'); });
  const resolved = w.terminate();
  await done;
  await resolved;
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepStrictEqual(caught, ['from exit listener']);
  return w;
}

async function portToGoneWorker(gone) {
  const { port1, port2 } = new MessageChannel();
  // Nothing listens for messages on port1, so only an explicit ref keeps it waiting.
  port1.ref();
  const closed = new Promise((resolve) => port1.on('close', resolve));
  gone.postMessage({ port: port2 }, [port2]);
  await closed;
  console.log('peer of a dropped port closed');
}

async function stopSixteen() {
  const online = [];
  for (let i = 0; i < 16; i++) {
    const w = new Worker(
      "const { parentPort } = require('worker_threads');" +
      "parentPort.on('message', () => {}); parentPort.postMessage('up'); setInterval(() => {}, 1000);",
      { eval: true });
    online.push(new Promise((resolve) => w.once('message', resolve)));
  }
  await Promise.all(online);
  console.log('sixteen workers up');
  const started = Date.now();
  process.on('exit', () => assert.ok(Date.now() - started < 5000));
  finished = true;
  process.exit(0);
}

(async () => {
  const gone = await throwingExitListener();
  console.log('owner goes on after a throwing exit listener');
  await portToGoneWorker(gone);
  await stopSixteen();
})();
