// A worker that posts one message and ends: the run's stderr stays empty.
const { Worker } = require('worker_threads');
const w = new Worker("require('worker_threads').parentPort.postMessage('hi');", { eval: true });
w.on('message', (m) => console.log('message', m));
w.on('exit', (code) => console.log('exit', code));
