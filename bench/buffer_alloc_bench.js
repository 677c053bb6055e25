// Buffer allocation benchmark: 100 MiB made by Buffer.alloc with a one-byte pattern, with
// a longer pattern, zero-filled, and by allocUnsafe; best of ROUNDS (5) in MiB/s. Run it
// under script-runner and under node side by side:
//
//   buffer_alloc_bench
'use strict';
const rounds = Number(process.env.ROUNDS || 5);
const size = 100 * 1024 * 1024;
const cases = [
  ['alloc_fill_byte_MiB_per_s', () => Buffer.alloc(size, 'b')],
  ['alloc_fill_pattern_MiB_per_s', () => Buffer.alloc(size, 'abcdefg')],
  ['alloc_zero_MiB_per_s', () => Buffer.alloc(size)],
  ['allocUnsafe_MiB_per_s', () => Buffer.allocUnsafe(size)],
];
for (const [name, make] of cases) {
  let best = Infinity;
  for (let r = 0; r < rounds; ++r) {
    const t0 = process.hrtime.bigint();
    const b = make();
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
    if (b.length !== size) throw new Error('wrong size');
  }
  console.log(name, (size / 1048576 / best).toFixed(1));
}
