// The script of fs_watch_bench, run unchanged under script-runner and under Node.js 20:
// creates 10,000 empty files in a watched folder and prints "<name> <figure>" lines, the
// events delivered per second from the first creation to the last event, and how many
// of the creations were reported.
const fs = require('fs');
const os = require('os');

const root = fs.mkdtempSync(os.tmpdir() + '/fs-watch-bench-');
const count = 10000;
let seen = 0;
let last = 0;
const watcher = fs.watch(root, () => {
  ++seen;
  last = performance.now();
});

setTimeout(() => {
  const t0 = performance.now();
  for (let i = 0; i < count; ++i) fs.closeSync(fs.openSync(`${root}/f${i}`, 'w'));
  const deadline = Date.now() + 20000;
  const check = setInterval(() => {
    if (seen < count && Date.now() < deadline) return;
    clearInterval(check);
    watcher.close();
    console.log('events/s ' + (seen / ((last - t0) / 1000)).toFixed(0));
    console.log('reported ' + seen);
    fs.rmSync(root, { recursive: true, force: true });
  }, 20);
}, 50);
