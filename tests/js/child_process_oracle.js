// oracle: node
// Exit codes, output and the spawn file and arguments of children, as Node.js shows them.
const cp = require('child_process');

function run(file, args, options) {
  return new Promise((resolve) => {
    const child = cp.spawn(file, args, options);
    let out = '';
    child.stdout.on('data', (d) => { out += String(d); });
    child.on('close', (code, signal) => resolve({ child, out, code, signal }));
  });
}

(async () => {
  const rows = [
    ['sh', ['-c', 'echo one; exit 3']],
    ['echo', ['a', 'b c']],
    ['echo hello | tr a-z A-Z', [], { shell: true }],
    ['ls -d /', [], { shell: true }],
    ['printf "%s|" "$0" "$1"', [], { shell: '/bin/bash' }],
    ['pwd', [], { cwd: '/tmp' }],
    ['sh', ['-c', 'echo "[$PLIM_CHILD_VAR]"'], { env: { PLIM_CHILD_VAR: 'set', PATH: '/usr/bin:/bin' } }],
  ];
  for (const [file, args, options] of rows) {
    const r = await run(file, args, options);
    console.log(JSON.stringify([r.child.spawnfile, r.child.spawnargs, r.out, r.code, r.signal]));
  }
  await new Promise((resolve) => cp.execFile('sh', ['-c', 'echo out; echo err >&2'], (error, out, err) => {
    console.log('execFile', error, JSON.stringify(String(out)), JSON.stringify(String(err)));
    resolve();
  }));
  await new Promise((resolve) => cp.exec('ls / | wc -l', (error, out) => {
    console.log('exec pipe', error, Number(out) > 3);
    resolve();
  }));
  const sync = cp.spawnSync('sh', ['-c', 'echo s; exit 5']);
  console.log('spawnSync', sync.status, sync.signal, String(sync.stdout), sync.output.length);
  console.log('execFileSync', JSON.stringify(String(cp.execFileSync('echo', ['x y']))));
  console.log('execSync', JSON.stringify(String(cp.execSync('echo $((6 * 7))'))));
})();
