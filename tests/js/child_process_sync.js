// Synchronous children: results, thrown errors, time limits, output limits.
'use strict';
const assert = require('assert');
const cp = require('child_process');

const ok = cp.spawnSync('sh', ['-c', 'echo out; echo err >&2']);
assert.deepStrictEqual([ok.status, ok.signal, ok.error, ok.stdout, ok.stderr], [0, null, null, 'out\n', 'err\n']);
assert.deepStrictEqual(ok.output, [null, 'out\n', 'err\n']);
assert.ok(ok.pid > 0);

assert.strictEqual(cp.spawnSync('cat').status, 0);  // returns: stdin is closed after the launch

const missing = cp.spawnSync('no-such-program-anywhere');
assert.deepStrictEqual([missing.pid, missing.status, missing.error.message, missing.error.code], [0, -1, 'spawn failed', -1]);

// [run, message, code, status, signal, stdout]: an output or time limit has a code of its
// own, and ends the child with SIGTERM.
const rows = [
  [() => cp.execSync('echo printed; exit 2'), 'process exited with non-zero code', 2, 2, null, 'printed\n'],
  [() => cp.execSync('sleep 5', { timeout: 100 }), 'process timed out', 'ETIMEDOUT', null, 'SIGTERM', ''],
  [() => cp.execFileSync('no-such-program-anywhere'), 'spawn failed', -1, -1, null, ''],
  [() => cp.execSync('head -c 5000000 /dev/zero', { maxBuffer: 10 }), 'maxBuffer exceeded', 'ENOBUFS', null,
    'SIGTERM', '\0'.repeat(10)],
  // Too much output that comes only once the child has ended and been reaped (from a child
  // of its own that waits for that) is answered alike.
  [() => cp.execSync('(while kill -0 $$ 2>/dev/null; do :; done; printf 01234567890123456789) & exit 0',
    { maxBuffer: 10 }), 'maxBuffer exceeded', 'ENOBUFS', null, 'SIGTERM', '0123456789'],
];
for (const [run, message, code, status, signal, stdout] of rows) {
  assert.throws(run, (e) => {
    assert.deepStrictEqual([e.message, e.code, e.status, e.signal, e.stdout], [message, code, status, signal, stdout]);
    return true;
  });
}
const timed = cp.spawnSync('sleep', ['5'], { timeout: 100 });
assert.deepStrictEqual([timed.status, timed.signal, timed.error.message, timed.error.code],
  [null, 'SIGTERM', 'process timed out', 'ETIMEDOUT']);
// spawnSync keeps 1 MiB of each stream unless told otherwise.
const flood = cp.spawnSync('head', ['-c', '3000000', '/dev/zero']);
assert.deepStrictEqual([flood.stdout.length, flood.error.code, flood.status, flood.signal],
  [1048576, 'ENOBUFS', null, 'SIGTERM']);

assert.strictEqual(cp.execFileSync('sh', ['-c', 'echo x; echo y >&2']), 'x\n');
assert.strictEqual(cp.execSync('ls -d /'), '/\n');
assert.throws(() => cp.execSync('ls -d /', { shell: false }), /spawn failed/);  // the whole text names the program
assert.strictEqual(cp.spawnSync('echo $0', { shell: true }).stdout, '/bin/sh\n');
assert.strictEqual(cp.execFileSync('echo', ['$HOME'], { shell: true }), '$HOME\n');  // execFile never uses a shell
assert.strictEqual(cp.spawnSync(), null);
assert.strictEqual(cp.execSync(), null);
assert.strictEqual(cp.execFileSync(), null);
