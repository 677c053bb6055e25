// oracle: node
// 'beforeExit' comes again only when its listener left the loop something that keeps it
// alive (a timer, the first time); what it queues besides (a tick, a promise job, a
// queueMicrotask callback, a rejection nobody handles) runs before the exit and brings no
// further 'beforeExit'.
let n = 0;
process.on('unhandledRejection', (err) => console.log(`unhandledRejection ${err.message}`));
process.on('beforeExit', (code) => {
  n++;
  console.log(`beforeExit ${n} code ${code}`);
  process.nextTick(() => console.log(`tick ${n}`));
  Promise.resolve().then(() => console.log(`promise job ${n}`));
  queueMicrotask(() => console.log(`microtask ${n}`));
  Promise.reject(new Error(`rejected ${n}`));
  if (n === 1) setTimeout(() => console.log('timer'), 1);
  // Ends a loop that would otherwise never stop.
  if (n === 5) process.exit(9);
});
process.on('exit', (code) => console.log(`exit ${code} after ${n}`));
