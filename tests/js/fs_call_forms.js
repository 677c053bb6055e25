// oracle: node
// Every documented call form of open, read and write, run as the synchronous, callback
// and promise (FileHandle) form: each runs with the defaults of what it leaves out, and
// all forms agree. Then the callback forms that lack their callback or what comes before
// it: each throws at once rather than doing nothing.
'use strict';
const fs = require('fs');
const fsp = require('fs/promises');
const os = require('os');

const root = fs.mkdtempSync(os.tmpdir() + '/fs-forms-');
const at = (name) => root + '/' + name;
const file = at('ten');

// A file system error by its code, whether thrown, passed to the callback or rejected;
// an argument error by its kind.
const shown = (e) => (/^E[A-Z]+$/.test(e.code || '') ? 'failed ' + e.code : 'threw ' + e.name);

// Each runs one form of a call and settles with what it gave.
const sync = (fn) => { try { return Promise.resolve(fn()); } catch (e) { return Promise.resolve(shown(e)); } };
const callback = (fn) => new Promise((resolve) => {
  try {
    fn((err, ...values) => resolve(err ? shown(err) : values));
  } catch (e) {
    resolve(shown(e));
  }
});
const promise = async (fn) => { try { return await fn(); } catch (e) { return shown(e); } };

async function table(name, rows, forms, describe) {
  for (const [label, args] of rows) {
    const seen = [];
    for (const run of Object.values(forms)) {
      fs.writeFileSync(file, '0123456789');
      seen.push(describe(await run(args())));
    }
    console.log(name, label + ':', seen.every((s) => s === seen[0]) ? seen[0] : 'FORMS DIFFER ' + seen.join(' / '));
  }
}

// open: the flags default to 'r' and the mode to 0o666.
const opened = (result) => {
  if (typeof result === 'string') return result;
  const fd = Array.isArray(result) ? result[0] : result;
  if (typeof fd === 'number') fs.closeSync(fd); else fd.close();
  return 'opened';
};
const openRows = [
  ['(path)', () => [file]],
  ['(path, flags)', () => [file, 'r+']],
  ['(path, flags, mode)', () => [at('new'), 'w', 0o600]],
  ['(path, undefined)', () => [file, undefined]],
  ['(path, null, null)', () => [file, null, null]],
  ['(missing path)', () => [at('missing')]],
];

// read: the buffer, offset, length and position each have a default.
const readResult = (result) => {
  if (typeof result === 'string') return result;
  const [n, buffer] = Array.isArray(result) ? result : [result.bytesRead, result.buffer];
  return `${n} bytes, buffer of ${buffer.length}: ${buffer.toString('latin1', 0, Math.min(n + 2, 12))}`;
};
const readRows = [
  ['(buffer, offset, length, position)', () => [Buffer.alloc(6, '.'), 1, 4, 3]],
  ['(buffer, offset, length, null)', () => [Buffer.alloc(6, '.'), 0, 4, null]],
  ['(buffer)', () => [Buffer.alloc(4, '.')]],
  ['(buffer, {offset, length, position})', () => [Buffer.alloc(6, '.'), { offset: 2, length: 3, position: 5 }]],
  ['(buffer, {})', () => [Buffer.alloc(3, '.'), {}]],
  ['(buffer, {position: 0n})', () => [Buffer.alloc(3, '.'), { position: 0n }]],
  ['(Uint8Array)', () => [new Uint8Array(3)]],
  ['(buffer, 0, 9, null)', () => [Buffer.alloc(4), 0, 9, null]],
  ['(buffer, {offset: 5})', () => [Buffer.alloc(4), { offset: 5 }]],
  ['(string)', () => ['not a buffer', 0, 1, 0]],
];
// Without a buffer of the caller's (the synchronous form needs one).
const ownBufferRows = [
  ['()', () => []],
  ['({buffer, position})', () => [{ buffer: Buffer.alloc(5, '.'), position: 2 }]],
  ['({length, position})', () => [{ length: 3, position: 1 }]],
  ['(null)', () => [null]],
];

// write: after the data, an offset, length and position, or options, or for a string a
// position and an encoding.
const written = (result) => {
  if (typeof result === 'string') return result;
  const n = Array.isArray(result) ? result[0] : typeof result === 'number' ? result : result.bytesWritten;
  return `${n} bytes, file ${fs.readFileSync(file, 'latin1')}`;
};
const writeRows = [
  ['(buffer)', () => [Buffer.from('abc')]],
  ['(buffer, offset)', () => [Buffer.from('abcd'), 1]],
  ['(buffer, offset, length)', () => [Buffer.from('abcd'), 1, 2]],
  ['(buffer, offset, length, position)', () => [Buffer.from('abcd'), 1, 2, 6]],
  ['(buffer, {offset, length, position})', () => [Buffer.from('abcd'), { offset: 2, length: 2, position: 8 }]],
  ['(buffer, {})', () => [Buffer.from('xy'), {}]],
  ['(Uint16Array window, 1, 2)', () => [new Uint16Array([0x6261, 0x6463, 0x6665]).subarray(1), 1, 2]],
  ['(buffer, 3, 2)', () => [Buffer.from('abcd'), 3, 2]],
  ['(string)', () => ['ab']],
  ['(string, position)', () => ['ab', 4]],
  ['(string, position, encoding)', () => ['6869', 1, 'hex']],
  ['(string, null, encoding)', () => ['YQ==', null, 'base64']],
];

async function main() {
  await table('open', openRows, {
    sync: (args) => sync(() => fs.openSync(...args)),
    callback: (args) => callback((cb) => fs.open(...args, cb)),
    promise: (args) => promise(() => fsp.open(...args)),
  }, opened);

  // Each form reads through a descriptor opened for it; the FileHandle form through its handle.
  const withFd = (use) => async (args) => {
    const fd = fs.openSync(file, 'r+');
    try { return await use(fd, args); } finally { fs.closeSync(fd); }
  };
  const withHandle = (use) => async (args) => {
    const fh = await fsp.open(file, 'r+');
    try { return await use(fh, args); } finally { await fh.close(); }
  };
  await table('read', readRows, {
    sync: withFd((fd, args) => sync(() => [fs.readSync(fd, ...args), args[0]])),
    callback: withFd((fd, args) => callback((cb) => fs.read(fd, ...args, cb))),
    promise: withHandle((fh, args) => promise(() => fh.read(...args))),
  }, readResult);
  await table('read', ownBufferRows, {
    callback: withFd((fd, args) => callback((cb) => fs.read(fd, ...args, cb))),
    promise: withHandle((fh, args) => promise(() => fh.read(...args))),
  }, readResult);
  await table('write', writeRows, {
    sync: withFd((fd, args) => sync(() => fs.writeSync(fd, ...args))),
    callback: withFd((fd, args) => callback((cb) => fs.write(fd, ...args, cb))),
    promise: withHandle((fh, args) => promise(() => fh.write(...args))),
  }, written);

  // A callback form without its callback, or with it in place of what it needs, throws at once.
  const fd = fs.openSync(file, 'r');
  const never = () => console.log('never called');
  const missing = [
    ['open(path)', () => fs.open(file)],
    ['open(cb)', () => fs.open(never)],
    ['read(fd, buffer, 0, 4, 0)', () => fs.read(fd, Buffer.alloc(4), 0, 4, 0)],
    ['read(fd)', () => fs.read(fd)],
    ['write(fd, string)', () => fs.write(fd, 'x')],
    ['unlink(cb)', () => fs.unlink(never)],
    ['stat(cb)', () => fs.stat(never)],
    ['stat(path)', () => fs.stat(file)],
    ['readFile(cb)', () => fs.readFile(never)],
    ['writeFile(path, cb)', () => fs.writeFile(at('w'), never)],
    ['appendFile(path, cb)', () => fs.appendFile(at('w'), never)],
    ['mkdir(cb)', () => fs.mkdir(never)],
    ['rename(path, cb)', () => fs.rename(file, never)],
    ['utimes(path, 1, cb)', () => fs.utimes(file, 1, never)],
    ['close(cb)', () => fs.close(never)],
    ['close(fd), whose callback is optional', () => fs.close(fs.openSync(file, 'r'))],
  ];
  for (const [label, call] of missing) {
    let outcome = 'returned';
    try { call(); } catch (e) { outcome = 'threw ' + e.code; }
    console.log('no callback', label + ':', outcome);
  }
  fs.closeSync(fd);
  console.log('left behind:', fs.readdirSync(root).sort().join(' '));
}

main().finally(() => fs.rmSync(root, { recursive: true, force: true }));
