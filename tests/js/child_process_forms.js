// oracle: node
// Each launcher with its argument list null or undefined: the list is empty and the
// options after it still apply (the child's folder and environment), and execFile still
// calls back. Then the codes that tell an output limit from a time limit, spawnSync's
// default output limit included.
'use strict';
const cp = require('child_process');
const fs = require('fs');
const os = require('os');

const dir = fs.mkdtempSync(os.tmpdir() + '/cp-forms-');
const script = dir + '/show.sh';
fs.writeFileSync(script, '#!/bin/sh\necho "$(pwd -P) MARK=$MARK args=$#"\n', { mode: 0o755 });
const opts = { cwd: '/', env: { PATH: process.env.PATH, MARK: 'set' } };
const show = (label, out) => console.log(label + ':', String(out).trim());

const viaSpawn = (args) => new Promise((resolve) => {
  const child = cp.spawn(script, args, opts);
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.on('close', () => resolve(out));
});
const viaExecFile = (args) => new Promise((resolve) => {
  cp.execFile(script, args, opts, (error, out) => resolve(error ? 'error ' + error.code : out));
});

// What a failure is known by.
const failure = (e) => (e ? [e.name, e.code, typeof e.errno === 'number' ? e.errno : '-'].join(' ') : 'none');
const threw = (fn) => { try { fn(); return 'returned'; } catch (e) { return failure(e); } };

(async () => {
  for (const [name, args] of [['null', null], ['undefined', undefined]]) {
    show(`spawnSync(file, ${name}, opts)`, cp.spawnSync(script, args, opts).stdout);
    show(`execFileSync(file, ${name}, opts)`, cp.execFileSync(script, args, opts));
    show(`spawn(file, ${name}, opts)`, await viaSpawn(args));
    show(`execFile(file, ${name}, opts, cb)`, await viaExecFile(args));
  }
  show('execFile(file, null, cb)', await new Promise((resolve) => cp.execFile(script, null, (e, out) => resolve(out))));

  // Past the output limit: ENOBUFS from the synchronous forms (1 MiB unless told otherwise).
  const big = cp.spawnSync('head', ['-c', '3000000', '/dev/zero']);
  console.log('spawnSync over the default limit:', failure(big.error));
  const bigErr = cp.spawnSync('sh', ['-c', 'head -c 3000000 /dev/zero >&2']);
  console.log('spawnSync over the default limit on stderr:', failure(bigErr.error));
  for (const maxBuffer of [4000000, Infinity]) {
    const within = cp.spawnSync('head', ['-c', '3000000', '/dev/zero'], { maxBuffer });
    console.log(`spawnSync within a limit of ${maxBuffer}:`, failure(within.error), within.stdout.length);
  }
  console.log('execSync over maxBuffer:', threw(() => cp.execSync('head -c 5000 /dev/zero', { maxBuffer: 10 })));
  console.log('execFileSync over maxBuffer:',
    threw(() => cp.execFileSync('head', ['-c', '5000', '/dev/zero'], { maxBuffer: 10 })));
  // ETIMEDOUT from a synchronous run past its time limit.
  console.log('spawnSync past its timeout:', failure(cp.spawnSync('sleep', ['5'], { timeout: 100 }).error));
  console.log('execSync past its timeout:', threw(() => cp.execSync('sleep 5', { timeout: 100 })));
  console.log('execFileSync past its timeout:', threw(() => cp.execFileSync('sleep', ['5'], { timeout: 100 })));
  // A RangeError with its own code from the callback forms.
  const execError = await new Promise((resolve) => {
    cp.exec('head -c 3000000 /dev/zero; sleep 30', { maxBuffer: 1000 }, (e) => resolve(e));
  });
  console.log('exec over maxBuffer:', failure(execError));
  const execFileError = await new Promise((resolve) => {
    cp.execFile('sh', ['-c', 'head -c 3000000 /dev/zero >&2; sleep 30'], { maxBuffer: 1000 }, (e) => resolve(e));
  });
  console.log('execFile over maxBuffer on stderr:', failure(execFileError));
})().finally(() => fs.rmSync(dir, { recursive: true, force: true }));
