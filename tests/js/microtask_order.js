// oracle: node
// nextTick callbacks run before promise jobs; a tick queued by a job waits for the
// next microtask run; queueMicrotask jobs run with the promise jobs in queue order.
const out = [];
Promise.resolve().then(() => out.push('promise 1'));
queueMicrotask(() => {
  out.push('microtask 1');
  process.nextTick(() => out.push('tick from microtask'));
});
process.nextTick(() => {
  out.push('tick 1');
  process.nextTick(() => out.push('tick from tick'));
  Promise.resolve().then(() => out.push('promise from tick'));
});
process.nextTick((a, b) => out.push(`tick 2 ${a} ${b}`), 'x', 'y');
Promise.resolve().then(() => out.push('promise 2'));
setTimeout(() => {
  console.log(out.join('\n'));
}, 0);
