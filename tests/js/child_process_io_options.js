// oracle: node
// What a child gets and gives through its options: the `input` of the synchronous exec
// forms on its stdin, descriptors of open files as its standard streams, an environment
// without the variables set to undefined, and an output encoding that must exist.
'use strict';
const cp = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cp-io-'));
const tryIt = (f) => {
  try {
    return JSON.stringify(f());
  } catch (e) {
    return `threw ${e.name} ${e.code} ${e.message.split('\n')[0]}`;
  }
};

// input: the child reads it as bytes (od prints them in hex).
const hex = ['od', ['-An', '-v', '-tx1']];
const inputs = [
  ['text', { input: 'hi\u00e9' }],
  ['text in hex', { input: 'ff00', encoding: 'hex' }],
  ['Buffer', { input: Buffer.from([0, 1, 255]) }],
  ['Uint16Array', { input: new Uint16Array([0x4142]) }],
  ['DataView', { input: new DataView(new Uint8Array([7, 8, 9]).buffer, 1) }],
  ['empty text', { input: '' }],
  ['number', { input: 5 }],
];
for (const [name, options] of inputs) {
  console.log('execFileSync input', name.padEnd(12),
    tryIt(() => String(cp.execFileSync(...hex, options)).replace(/\s/g, '')));
}
console.log('execSync input', tryIt(() => cp.execSync('cat; echo " end"', { input: 'piped', encoding: 'utf8' })));

// Descriptors of open files as stdio, for spawnSync and spawn, in both directions.
const outFile = path.join(dir, 'out.txt');
const inFile = path.join(dir, 'in.txt');
fs.writeFileSync(inFile, 'from a file\n');
const out = fs.openSync(outFile, 'w');
const input = fs.openSync(inFile, 'r');
const r = cp.spawnSync('sh', ['-c', 'cat; echo to-err >&2'], { stdio: [input, out, out] });
console.log('spawnSync to descriptors:', r.status);
console.log('spawn of an fd that is not open:', tryIt(() => cp.spawn('true', [], { stdio: ['ignore', 123456, 'ignore'] })));

const c = cp.spawn('sh', ['-c', 'echo async; echo async-err >&2'], { stdio: ['ignore', out, 'pipe'] });
let err = '';
c.stderr.on('data', (d) => { err += d; });
c.on('close', (code) => {
  fs.closeSync(out);
  fs.closeSync(input);
  console.log('spawn to a descriptor:', code, c.stdout, JSON.stringify(err));
  console.log('file:', JSON.stringify(fs.readFileSync(outFile, 'utf8')));

  // An undefined value takes the variable out of the child's environment.
  const env = { ...process.env, CP_GONE: undefined, CP_KEPT: 'x', CP_EMPTY: '' };
  process.env.CP_GONE = 'inherited';
  console.log(cp.execFileSync('sh', ['-c', 'echo "${CP_GONE-unset} ${CP_KEPT} [${CP_EMPTY-unset}]"'],
    { env, encoding: 'utf8' }).trim());

  // Output encodings: a name that is no encoding fails the synchronous forms.
  for (const encoding of ['bogus', 'UTF-8', 'Latin1', 'buffer']) {
    console.log('encoding', encoding,
      tryIt(() => cp.execFileSync('echo', ['hi'], { encoding })),
      tryIt(() => cp.execSync('echo hi', { encoding })),
      tryIt(() => cp.spawnSync('echo', ['hi'], { encoding }).stdout));
  }
  fs.rmSync(dir, { recursive: true, force: true });
});
