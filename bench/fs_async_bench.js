// The script of fs_async_bench, run unchanged under script-runner and under Node.js 20:
// the promise forms over the fs pool. Prints "<name> <figure>" lines: MB/s for the large
// files, operations per second otherwise.
const fs = require('fs');
const fsp = require('fs/promises');
const os = require('os');

const root = fs.mkdtempSync(os.tmpdir() + '/fs-async-bench-');
const rounds = 5;

// The best of `rounds` runs, in seconds.
async function best(fn) {
  let seconds = Infinity;
  for (let r = 0; r < rounds; ++r) {
    const t0 = performance.now();
    await fn();
    seconds = Math.min(seconds, (performance.now() - t0) / 1000);
  }
  return seconds;
}

async function main() {
  const small = Buffer.alloc(1024, 97);
  const large = Buffer.alloc(10 << 20, 98);
  const smallCount = 2000;
  const names = Array.from({ length: smallCount }, (_, i) => `${root}/s${i}`);
  // Requests issued together, as a program that does not await each one would.
  const all = (fn) => Promise.all(names.map(fn));
  console.log('promise write 1KiB ' + (smallCount / await best(() => all((n) => fsp.writeFile(n, small)))).toFixed(0));
  console.log('promise read 1KiB ' + (smallCount / await best(() => all((n) => fsp.readFile(n)))).toFixed(0));
  const mb = large.length / 1e6;
  console.log('promise write 10MiB ' + (mb / await best(() => fsp.writeFile(root + '/large', large))).toFixed(1));
  console.log('promise read 10MiB ' + (mb / await best(() => fsp.readFile(root + '/large'))).toFixed(1));

  fs.mkdirSync(root + '/many');
  const many = Array.from({ length: 10000 }, (_, i) => `${root}/many/f${i}`);
  for (const n of many) fs.writeFileSync(n, 'x');
  const thousand = many.slice(0, 1000);
  console.log('1000 concurrent stat ' +
    (thousand.length / await best(() => Promise.all(thousand.map((n) => fsp.stat(n))))).toFixed(0));
  console.log('callback stat in sequence ' + (1000 / await best(() => new Promise((resolve) => {
    let left = 1000;
    const next = () => (left-- === 0 ? resolve() : fs.stat(many[left], next));
    next();
  }))).toFixed(0));
  console.log('readdir 10000 entries ' + (many.length / await best(() => fsp.readdir(root + '/many'))).toFixed(0));
}

// The explicit exit ends a run in a host too, whose main context outlives its work.
main()
  .finally(() => fs.rmSync(root, { recursive: true, force: true }))
  .then(() => process.exit(0));
