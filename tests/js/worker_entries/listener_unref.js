const { parentPort } = require('worker_threads');
parentPort.on('message', (m) => parentPort.postMessage(`got ${m}`));
parentPort.unref();
parentPort.postMessage('listening');
