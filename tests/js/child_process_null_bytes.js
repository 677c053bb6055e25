// oracle: node
// A NUL byte in anything a launcher hands to the system is refused before a child starts:
// each row would otherwise run `sh` with a text cut at the NUL, and the marker file shows
// whether anything ran.
const cp = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cp-nul-'));
const marker = path.join(dir, 'ran');
const touch = `touch '${marker}'`;
const rows = [
  ['execFile argument', () => cp.execFile('printf', ['[%s]', 'keep\0/../../etc'])],
  ['execFile file', () => cp.execFile('s\0h', ['-c', touch])],
  ['spawn argument', () => cp.spawn('sh', ['-c', touch, 'x\0'])],
  ['spawn cwd', () => cp.spawn('sh', ['-c', touch], { cwd: `${dir}\0/x` })],
  ['spawn env value', () => cp.spawn('sh', ['-c', touch], { env: { A: 'x\0y' } })],
  ['spawn env name', () => cp.spawn('sh', ['-c', touch], { env: { ['A\0B']: 'y' } })],
  ['spawn shell', () => cp.spawn(touch, [], { shell: '/bin/s\0h' })],
  ['spawn shell argument', () => cp.spawn('sh', ['-c', touch, '\0'], { shell: true })],
  ['exec command', () => cp.exec(`${touch}; echo a\0b`)],
  ['exec env', () => cp.exec(touch, { env: { A: 'x\0' } }, () => {})],
  ['spawnSync argument', () => cp.spawnSync('sh', ['-c', touch, 'a\0b'])],
  ['execSync command', () => cp.execSync(`${touch} #\0`)],
  ['execFileSync argument', () => cp.execFileSync('sh', ['-c', touch, 'a\0b'])],
  ['execFileSync cwd', () => cp.execFileSync('sh', ['-c', touch], { cwd: '\0' })],
  ['fork module path', () => cp.fork('a\0b')],
  ['fork argument', () => cp.fork('ab', ['c\0'])],
];
for (const [name, run] of rows) {
  try {
    run();
    console.log(name, 'ran');
  } catch (e) {
    console.log(name, e instanceof TypeError, e.code, JSON.stringify(e.message.split(dir).join('<dir>')));
  }
}
// A text without NUL still runs, and a child started by a refused call would have made
// the marker by the time this one ends.
cp.execFile('sh', ['-c', 'sleep 0.1; echo "[$0]"', 'kept'], (error, out) => {
  console.log('clean call', error, out.trim());
  console.log('marker', fs.existsSync(marker));
  fs.rmSync(dir, { recursive: true, force: true });
});
