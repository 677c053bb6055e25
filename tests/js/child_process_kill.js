// kill() over every signal form, stdio kind, detached or not, before and after the child's
// first output: each form ends the child, which reports a null code and the signal asked
// for (SIGTERM when none is named).
'use strict';
const assert = require('assert');
const cp = require('child_process');

const script = 'print("up", flush=True)\nimport time\ntime.sleep(60)';

assert.throws(() => cp.spawn('true').kill(), /Expected at least 1 arguments but received 0/);

// [signal, stdio, detached, kill after the first output, the signal reported]
const cases = [
  [undefined, 'pipe', false, false, 'SIGTERM'],
  ['SIGTERM', 'pipe', false, true, 'SIGTERM'],
  [15, 'ignore', false, false, 'SIGTERM'],
  ['SIGKILL', 'pipe', true, false, 'SIGKILL'],
  ['KILL', 'ignore', true, false, 'SIGKILL'],
  ['9', 'pipe', true, true, 'SIGKILL'],
  [9, 'ignore', false, false, 'SIGKILL'],
  ['SIGUSR1', 'pipe', false, false, 'SIGUSR1'],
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
    const signal = cases[i][4];
    assert.deepStrictEqual(seen, [
      ['kill', true, true], ['exit', null, signal, null, signal, true], ['close', null, signal], ['again', false],
    ], `case ${JSON.stringify(cases[i])}`);
  });
  console.log('ok');
});
