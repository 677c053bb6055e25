// The script of child_process_bench, run unchanged under script-runner and under Node.js
// 20. Prints "<name> <figure>" lines: children per second, and MB/s for the output stream.
const cp = require('child_process');

async function main() {
  const count = 300;
  let t0 = performance.now();
  await new Promise((resolve) => {
    let left = count;
    const startOne = () => cp.spawn('/bin/true').on('exit', () => {
      if (--left === 0) resolve(); else startOne();
    });
    startOne();
  });
  console.log('spawn /bin/true ' + (count / ((performance.now() - t0) / 1000)).toFixed(0));

  t0 = performance.now();
  for (let i = 0; i < count; ++i) cp.spawnSync('/bin/true');
  console.log('spawnSync /bin/true ' + (count / ((performance.now() - t0) / 1000)).toFixed(0));

  const bytes = 256 << 20;
  t0 = performance.now();
  let got = 0;
  await new Promise((resolve) => {
    const child = cp.spawn('head', ['-c', String(bytes), '/dev/zero']);
    child.stdout.on('data', (d) => { got += d.length; });
    child.on('close', resolve);
  });
  if (got !== bytes) throw new Error('short read: ' + got);
  console.log('stdout 256MiB ' + (bytes / 1e6 / ((performance.now() - t0) / 1000)).toFixed(1));
}
main();
