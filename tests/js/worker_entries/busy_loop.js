// Spins for ever, once it has told its parent it is spinning.
require('worker_threads').parentPort.postMessage('spinning');
for (;;) {}
