// oracle: node
// The synchronous, callback and promise forms read their arguments in one order: a call
// with two bad arguments is refused for the same one in every form. The error texts are
// this system's own, so a row shows which argument was refused, or the fs error's code,
// syscall and path (an empty one named as given). Also what the forms share past the arguments: a typed array written from
// its window, and the BigInt Stats of the synchronous stat functions.
'use strict';
const fs = require('fs');
const fsp = require('fs/promises');
const os = require('os');

const root = fs.mkdtempSync(os.tmpdir() + '/fs-order-');
const at = (name) => root + '/' + name;
const nul = 'a\0b';

const blamed = ['encoding', 'data', 'path', 'target', 'mode', 'buffer'];
function describe(e) {
  if (/^E[A-Z]+$/.test(e.code || '')) return [e.code, e.syscall, JSON.stringify(e.path).split(root).join('<tmp>')].join(' ');
  const words = e.message.match(/[a-z]+/gi) || [];
  return 'refused ' + (words.find((w) => blamed.includes(w)) || e.message);
}

const cases = [
  ['readFile bad encoding, NUL in path', 'readFile', () => [nul, 'bogus']],
  ['readFile bad encoding, bad descriptor', 'readFile', () => [-1, { encoding: 'bogus' }]],
  ['readFile missing', 'readFile', () => [at('missing'), 'utf8']],
  ['writeFile bad encoding, NUL in path', 'writeFile', () => [nul, 'x', 'bogus']],
  ['writeFile bad data, NUL in path', 'writeFile', () => [nul, {}, {}]],
  ['writeFile bad data, bad mode', 'writeFile', () => [at('w'), {}, { mode: 'zz' }]],
  ['writeFile NUL in path, bad mode', 'writeFile', () => [nul, 'x', { mode: 'zz' }]],
  ['writeFile bad encoding, bad descriptor', 'writeFile', () => [-1, 'x', 'bogus']],
  ['writeFile into a missing folder', 'writeFile', () => [at('no/w'), 'x']],
  ['appendFile bad encoding, NUL in path', 'appendFile', () => [nul, 'x', 'bogus']],
  ['appendFile bad data', 'appendFile', () => [at('w'), {}]],
  ['unlink NUL in path', 'unlink', () => [nul]],
  ['unlink a folder', 'unlink', () => [root]],
  ['rm NUL in path, bad options', 'rm', () => [nul, 5]],
  ['symlink NUL in target and in path', 'symlink', () => [nul, 'c\0d']],
  ['symlink onto an existing file', 'symlink', () => ['f', at('f')]],
  ['mkdir NUL in path, bad mode', 'mkdir', () => [nul, { mode: 'zz' }]],
  ['mkdir bad mode', 'mkdir', () => [at('m'), 'zz']],
  ['mkdir over a file', 'mkdir', () => [at('f')]],
  ['stat empty path', 'stat', () => ['']],
  ['lstat NUL in path', 'lstat', () => [nul]],
  ['access NUL in path, bad mode', 'access', () => [nul, 'x']],
  ['access bad mode', 'access', () => [at('f'), 'x']],
  ['open NUL in path, bad mode', 'open', () => [nul, 'r', 'zz']],
  ['open bad mode', 'open', () => [at('f'), 'r', 'zz']],
  ['open missing', 'open', () => [at('missing'), 'r']],
  ['open with flags and mode undefined', 'open', () => [at('f'), undefined, undefined]],
];

// Node has accessSync; this system's fs does not.
const withoutSync = new Set(['access']);

function settle(value) {
  if (typeof value === 'number') return fs.closeSync(value);
  if (value && typeof value.close === 'function') return value.close();
}
function runSync(name, args) {
  try {
    settle(fs[name + 'Sync'](...args));
    return 'ok';
  } catch (e) {
    return describe(e);
  }
}
function runCallback(name, args) {
  return new Promise((resolve) => {
    try {
      fs[name](...args, (err, value) => resolve(err ? describe(err) : (settle(value), 'ok')));
    } catch (e) {
      resolve(describe(e));
    }
  });
}
async function runPromise(name, args) {
  try {
    settle(await fsp[name](...args));
    return 'ok';
  } catch (e) {
    return describe(e);
  }
}

async function main() {
  fs.writeFileSync(at('f'), 'abc');
  for (const [label, name, args] of cases) {
    const forms = withoutSync.has(name) ? [runCallback, runPromise] : [runSync, runCallback, runPromise];
    const seen = [];
    for (const form of forms) seen.push(await form(name, args()));
    console.log(label + ':', seen.every((s) => s === seen[0]) ? seen[0] : 'FORMS DIFFER ' + seen.join(' / '));
  }

  // A typed array is written from its own window of its buffer, whichever form writes it.
  const bytes = new Uint8Array([48, 49, 50, 51, 52, 53]).subarray(2, 5);
  fs.writeFileSync(at('s1'), bytes);
  await new Promise((resolve) => fs.writeFile(at('s2'), bytes, resolve));
  await fsp.writeFile(at('s3'), bytes);
  const fd = fs.openSync(at('s4'), 'w');
  fs.writeFileSync(fd, bytes);
  fs.writeSync(fd, new Uint16Array([0x3939, 0x3838]), 1, 2);
  fs.closeSync(fd);
  console.log('windows:', ['s1', 's2', 's3', 's4'].map((n) => fs.readFileSync(at(n), 'latin1')).join(' '));

  const target = Buffer.from('------');
  const rfd = fs.openSync(at('f'), 'r');
  console.log('read into a window:', fs.readSync(rfd, target.subarray(1), 2, 3, 0), target.toString());
  fs.closeSync(rfd);

  for (const name of ['statSync', 'lstatSync']) {
    const stats = fs[name](at('f'), { bigint: true });
    console.log(name, 'bigint:', typeof stats.size, stats.size === 3n, typeof fs[name](at('f')).size);
  }
}

main().finally(() => fs.rmSync(root, { recursive: true, force: true }));
