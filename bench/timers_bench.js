// A million timers: setTimeout(f, 1000 + i) a million times, then clearTimeout on each;
// the rate of the pair and the process's resident memory after it, best of ROUNDS (3). The
// ratio of the memory is ours / node, so below 1 is less. Run it under script-runner and
// under node side by side:
//
//   timers_bench
'use strict';
const rounds = Number(process.env.ROUNDS || 3);
const count = 1e6;
const f = () => {};
let seconds = Infinity;
let rss = 0;
for (let r = 0; r < rounds; ++r) {
  const t0 = process.hrtime.bigint();
  const timers = [];
  for (let i = 0; i < count; ++i) timers.push(setTimeout(f, 1000 + i));
  rss = Math.max(rss, process.memoryUsage().rss);
  for (const t of timers) clearTimeout(t);
  seconds = Math.min(seconds, Number(process.hrtime.bigint() - t0) / 1e9);
}
console.log('timers_set_clear_per_s', (count / seconds).toFixed(0));
console.log('timers_peak_rss_MB', (rss / 1e6).toFixed(1));
