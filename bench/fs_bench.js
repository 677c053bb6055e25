// The script of fs_bench, run unchanged under script-runner and under Node.js 20. Prints
// "<name> <figure>" lines: MB/s for the large files, operations per second otherwise.
const fs = require('fs');
const os = require('os');

const root = fs.mkdtempSync(os.tmpdir() + '/fs-bench-');
const rounds = 5;

// The best of `rounds` runs, in seconds.
function best(fn) {
  let seconds = Infinity;
  for (let r = 0; r < rounds; ++r) {
    const t0 = performance.now();
    fn();
    seconds = Math.min(seconds, (performance.now() - t0) / 1000);
  }
  return seconds;
}

try {
  const small = Buffer.alloc(1024, 97);
  const large = Buffer.alloc(10 << 20, 98);
  const smallCount = 2000;
  const names = Array.from({ length: smallCount }, (_, i) => `${root}/s${i}`);
  console.log('write 1KiB ' + (smallCount / best(() => { for (const n of names) fs.writeFileSync(n, small); })).toFixed(0));
  console.log('read 1KiB ' + (smallCount / best(() => { for (const n of names) fs.readFileSync(n); })).toFixed(0));
  const mb = large.length / 1e6;
  console.log('write 10MiB ' + (mb / best(() => fs.writeFileSync(root + '/large', large))).toFixed(1));
  console.log('read 10MiB ' + (mb / best(() => fs.readFileSync(root + '/large'))).toFixed(1));
  // A writer that goes byte by byte through a large buffer: each write costs its one byte.
  const fd = fs.openSync(root + '/bytes', 'w');
  const byteCount = 2000;
  const byteByByte = best(() => { for (let i = 0; i < byteCount; ++i) fs.writeSync(fd, large, i, 1); });
  console.log('writeSync 1 byte of a 10 MB buffer ' + (byteCount / byteByByte).toFixed(0));
  fs.closeSync(fd);

  fs.mkdirSync(root + '/many');
  const many = Array.from({ length: 10000 }, (_, i) => `${root}/many/f${i}`);
  for (const n of many) fs.writeFileSync(n, 'x');
  console.log('stat small files ' + (many.length / best(() => { for (const n of many) fs.statSync(n); })).toFixed(0));
  console.log('readdir 10000 entries ' + (many.length / best(() => fs.readdirSync(root + '/many'))).toFixed(0));
} finally {
  fs.rmSync(root, { recursive: true, force: true });
}
