// oracle: node
// Timers run in due order, equal due times in creation order; an interval is re-armed
// after its callback and stops when cleared inside it; a timeout cleared by an earlier
// callback does not run. The delays keep wide gaps, so a busy machine that stalls the
// script between two setTimeout calls cannot change which timer is due first.
const assert = require('assert');
const out = [];
setTimeout(() => out.push('200'), 200);
setTimeout(() => out.push('10 a'), 10);
setTimeout(() => out.push('10 b'), 10);
setTimeout(() => out.push('60'), 60);
const victim = setTimeout(() => out.push('cleared timeout ran'), 150);
setTimeout(() => clearTimeout(victim), 30);
let runs = 0;
const interval = setInterval(() => {
  runs += 1;
  if (runs === 3) clearInterval(interval);
}, 50);
setTimeout(() => {
  out.push(`interval ran ${runs} times`);
  console.log(out.join('\n'));
  assert.strictEqual(runs, 3);
}, 500);
