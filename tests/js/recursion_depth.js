// oracle: node
// A plain recursive function goes at least ten thousand frames deep, on the script thread
// and in a worker, and the frame past the limit is a RangeError the script can catch.
const { Worker } = require('worker_threads');
function depth(n) { try { return depth(n + 1); } catch (e) { return n; } }
function overflow() { try { return overflow(); } catch (e) { return e instanceof RangeError; } }
function report() { return 'deep enough ' + (depth(0) >= 10000) + ', RangeError ' + overflow(); }
if (process.env.RECURSION_DEPTH_SHOW) console.error('depth', depth(0));
console.log('script thread:', report());
const w = new Worker(`${depth}\n${overflow}\n${report}\nrequire('worker_threads').parentPort.postMessage(report());`,
  { eval: true });
w.on('message', (m) => console.log('worker:', m));
w.on('exit', (code) => console.log('worker exit', code));
