const { parentPort } = require('worker_threads');
function down(n) { return n === 0 ? 0 : 1 + down(n - 1); }
try {
  down(1e7);
  parentPort.postMessage('no error');
} catch (e) {
  parentPort.postMessage(e.constructor.name);
}
