// kill() over every signal form, stdio kind, detached or not, before and after the child's
// first output: each form ends the child the same way, with exit code 1 and a null signal.
'use strict';
const assert = require('assert');
const cp = require('child_process');

const script = 'print("up", flush=True)\nimport time\ntime.sleep(60)';

assert.throws(() => cp.spawn('true').kill(), /Expected at least 1 arguments but received 0/);

// [signal, stdio, detached, kill after the first output]
const cases = [
  [undefined, 'pipe', false, false],
  ['SIGTERM', 'pipe', false, true],
  [15, 'ignore', false, false],
  ['SIGKILL', 'pipe', true, false],
  ['KILL', 'ignore', true, false],
  ['9', 'pipe', true, true],
  [9, 'ignore', false, false],
];

function run([signal, stdio, detached, afterOutput]) {
  return new Promise((resolve) => {
    const child = cp.spawn('python3', ['-c', script], { stdio, detached });
    const seen = [];
    const kill = () => seen.push(['kill', child.kill(signal), child.killed]);
    child.on('exit', (code, sig) => seen.push(['exit', code, sig, child.exitCode, child.signalCode, child.killed]));
    child.on('close', (code, sig) => {
      seen.push(['close', code, sig]);
      setImmediate(() => {
        seen.push(['again', child.kill(signal)]);
        resolve(seen);
      });
    });
    if (afterOutput) child.stdout.once('data', kill); else kill();
  });
}

Promise.all(cases.map(run)).then((results) => {
  results.forEach((seen, i) => {
    assert.deepStrictEqual(seen, [
      ['kill', true, true], ['exit', 1, null, 1, null, true], ['close', 1, null], ['again', false],
    ], `case ${JSON.stringify(cases[i])}`);
  });
  console.log('ok');
});
