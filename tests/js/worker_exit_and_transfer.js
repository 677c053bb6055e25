// oracle: node
// How workers end and what their messages carry: terminate() from the worker's own 'exit'
// listener, the code a worker leaves in process.exitCode, parentPort.close(), and a typed
// array whose buffer is in the transfer list.
const { Worker } = require('worker_threads');
const start = (source) => new Worker(source, { eval: true });
const exited = (w) => new Promise((resolve) => w.once('exit', resolve));

async function terminateFromExitListener() {
  const w = start(`require('worker_threads').parentPort.postMessage('done');`);
  const settled = new Promise((resolve) => {
    w.on('exit', async (code) => {
      console.log('exit', code, 'then terminate()');
      resolve(await w.terminate());
    });
  });
  console.log('terminate() from the exit listener resolved with', await settled);
}

async function exitCodes() {
  const rows = [
    ['exitCode 9, then nothing left to do', `process.exitCode = 9;`],
    ['exitCode 9 and a timer', `process.exitCode = 9; setTimeout(() => {}, 5);`],
    ['exitCode 9, then exit()', `process.exitCode = 9; process.exit();`],
    ['exitCode 9, then exit(3)', `process.exitCode = 9; process.exit(3);`],
    ['nothing set', `void 0;`],
  ];
  for (const [name, source] of rows) console.log(name + ':', await exited(start(source)));
}

async function portClose() {
  const w = start(`
    const { parentPort } = require('worker_threads');
    parentPort.on('close', () => process.exitCode = 4);
    parentPort.onmessage = (e) => { parentPort.postMessage('got ' + e.data); parentPort.close(); };
  `);
  w.on('message', (m) => console.log('port close:', m));
  w.postMessage('one');
  console.log('port close: worker ended with', await exited(w));
}

async function transfer() {
  const w = start(`const { parentPort } = require('worker_threads');
    parentPort.on('message', (m) => parentPort.postMessage(m));`);
  const u8 = new Uint8Array(1 << 16);
  u8[7] = 7;
  w.postMessage(u8, [u8.buffer]);
  console.log('sender view after transfer:', u8.length, u8.buffer.byteLength);
  const f = new Float32Array([1.5, 2.5]);
  w.postMessage({ data: f, tag: 'in object' }, [f.buffer]);
  console.log('sender object view after transfer:', f.length);
  const ab = new ArrayBuffer(4);
  w.postMessage('unrelated', [ab]);
  console.log('listed but not in the message:', ab.byteLength);
  const got = [];
  await new Promise((resolve) => w.on('message', (m) => { got.push(m); if (got.length === 3) resolve(); }));
  console.log('arrived:', got[0].constructor.name, got[0].length, got[0][7]);
  console.log('arrived:', got[1].tag, got[1].data.constructor.name, got[1].data.join());
  console.log('arrived:', got[2]);
  await w.terminate();
}

(async () => {
  await terminateFromExitListener();
  await exitCodes();
  await portClose();
  await transfer();
})();
