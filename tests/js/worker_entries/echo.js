// Echoes every message back with its order number, until told to stop.
const { parentPort, workerData, threadId, isMainThread } = require('worker_threads');

let seen = 0;
parentPort.postMessage({ ready: true, workerData, isMainThread, threadId });
parentPort.on('message', (value) => {
  if (value === 'stop') process.exit(0);
  parentPort.postMessage({ n: seen++, value });
});
