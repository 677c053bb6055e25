// Waits on a timer for a minute. It tells its parent from a timer of its own, so its entry
// has run to its end by then and only the waiting is left.
const { parentPort } = require('worker_threads');

setTimeout(() => {}, 60000);
setTimeout(() => parentPort.postMessage('waiting'), 0);
