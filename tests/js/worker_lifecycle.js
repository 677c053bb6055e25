// oracle: node
// Worker threads as Node.js shows them: message order both ways, transfer and clone of
// workerData and messages, process.exit codes, 'error' before 'exit' for a failing
// entry, and parentPort.onmessage.
const path = require('path');
const { Worker, MessageChannel } = require('worker_threads');

const here = path.dirname(path.resolve(process.argv[1]));
const entry = (name) => path.join(here, 'worker_entries', name);

function events(worker) {
  return new Promise((resolve) => {
    const seen = [];
    worker.on('message', (m) => seen.push(['message', m]));
    worker.on('error', (e) => seen.push(['error', e instanceof Error]));
    worker.on('exit', (code) => {
      seen.push(['exit', code]);
      resolve(seen);
    });
  });
}

async function echo() {
  const data = { list: [1, 2, 3], nested: { when: new Date(0), bytes: new Uint8Array([7, 8]) } };
  const worker = new Worker(entry('echo.js'), { workerData: data });
  const replies = [];
  let sameId = false;
  const ready = new Promise((resolve) => worker.on('message', (m) => {
    replies.push(m);
    if (m.ready) {
      sameId = m.threadId === worker.threadId && m.threadId > 0;
      resolve();
    }
  }));
  const done = new Promise((resolve) => worker.on('exit', resolve));
  await ready;
  const buffer = new ArrayBuffer(4);
  new Uint8Array(buffer).set([1, 2, 3, 4]);
  for (let i = 0; i < 5; i++) worker.postMessage(`m${i}`);
  worker.postMessage(buffer, [buffer]);
  console.log('sender buffer after transfer', buffer.byteLength);
  await new Promise((resolve) => {
    const check = () => (replies.length === 7 ? resolve() : setTimeout(check, 5));
    check();
  });
  worker.postMessage('stop');
  const code = await done;
  const first = replies[0];
  console.log('ready', first.isMainThread, sameId, JSON.stringify(first.workerData.list));
  console.log('workerData clone', first.workerData.nested.when instanceof Date,
    Array.from(first.workerData.nested.bytes).join(','), data.nested.bytes.length);
  console.log('order', replies.slice(1, 6).map((r) => `${r.n}:${r.value}`).join(' '));
  const last = replies[6];
  console.log('buffer back', last.n, last.value instanceof ArrayBuffer, new Uint8Array(last.value).join(','));
  console.log('echo exit', code);
}

async function portInWorkerData() {
  const { port1, port2 } = new MessageChannel();
  const source = "const { port } = require('worker_threads').workerData; port.postMessage('via port'); port.close();";
  const w = new Worker(source, { eval: true, workerData: { port: port2 }, transferList: [port2] });
  // Listen for 'exit' at once: the worker may end in the same turn that delivers its message.
  const exited = new Promise((resolve) => w.once('exit', resolve));
  console.log('port in workerData', await new Promise((resolve) => port1.once('message', resolve)));
  console.log('port worker exit', await exited);
}

async function main() {
  await echo();
  await portInWorkerData();
  console.log('exit three', JSON.stringify(await events(new Worker(entry('exit_three.js')))));
  console.log('syntax error', JSON.stringify(await events(new Worker(entry('syntax_error.js')))));
  const thrower = new Worker("throw new Error('boom')", { eval: true });
  console.log('eval throw', JSON.stringify(await events(thrower)));
  const exitInTimer = new Worker('setTimeout(() => process.exit(5), 10)', { eval: true });
  console.log('exit in timer', JSON.stringify(await events(exitInTimer)));
  // parentPort.onmessage hears the parent, and keeps the worker only while it is set.
  const onmessage = new Worker(`const { parentPort } = require('worker_threads');
    parentPort.onmessage = (event) => {
      parentPort.postMessage([event.data * 2, event.target === parentPort]);
      parentPort.onmessage = null;
    };`, { eval: true });
  onmessage.postMessage(21);
  console.log('parentPort.onmessage', JSON.stringify(await events(onmessage)));
}

main();
