// oracle: node
// How a child's end is reported: 'exit' as soon as the child has ended (a descendant that
// still holds its stdout holds back only 'close'), and a child ended by a signal reports a
// null code and the signal's name, in the events, the child object and the synchronous
// results.
'use strict';
const cp = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cp-exit-'));

function killed(signal) {
  return new Promise((resolve) => {
    const c = cp.spawn('sleep', ['30']);
    c.on('exit', (code, sig) => {
      resolve([String(signal), code, sig, c.exitCode, c.signalCode, c.killed]);
    });
    setImmediate(() => c.kill(signal));
  });
}

// sh starts a grandchild that keeps sh's stdout open until the test writes to `gate`.
function heldByGrandchild() {
  const gate = path.join(dir, 'gate');
  cp.execFileSync('mkfifo', [gate]);
  return new Promise((resolve) => {
    const c = cp.spawn('sh', ['-c', 'cat "$0" & echo started', gate]);
    let out = '';
    let closed = false;
    c.stdout.on('data', (d) => { out += d; });
    c.on('exit', (code, signal) => {
      console.log('exit', code, signal, 'closed before exit:', closed);
      fs.writeFileSync(gate, 'released\n');
    });
    c.on('close', (code, signal) => {
      closed = true;
      console.log('close', code, signal, JSON.stringify(out));
      resolve();
    });
  });
}

(async () => {
  for (const signal of ['SIGTERM', 'SIGKILL', 'SIGINT', 'SIGHUP', 9, 15]) console.log(...(await killed(signal)));
  await heldByGrandchild();
  await new Promise((resolve) => cp.exec('sleep 30', (error) => {
    console.log('exec killed:', error.code, error.signal, error.killed);
    resolve();
  }).kill('SIGTERM'));
  try {
    cp.execFileSync('sleep', ['30'], { timeout: 100 });
  } catch (e) {
    console.log('execFileSync timeout:', e.status, e.signal, e.code);
  }
  const r = cp.spawnSync('sh', ['-c', 'kill -TERM $$']);
  console.log('spawnSync self-killed:', r.status, r.signal, Boolean(r.error));
  const big = cp.spawnSync('sh', ['-c', 'head -c 100000 /dev/zero; exec sleep 30'], { maxBuffer: 1000 });
  console.log('spawnSync maxBuffer:', big.status, big.signal, big.error && big.error.code);
  fs.rmSync(dir, { recursive: true, force: true });
})();
