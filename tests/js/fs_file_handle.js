// FileHandle objects and the shape of the asynchronous fs objects, where this system's
// rules differ from Node's: the member lists, arity errors thrown at once, a missing
// callback, fs._fileHandle and handles that follow the descriptor table.
'use strict';
const assert = require('assert');
const fs = require('fs');
const fsp = require('fs/promises');
const os = require('os');

const root = fs.mkdtempSync(os.tmpdir() + '/fs-handle-');
const at = (name) => root + '/' + name;

// The module objects.
assert.deepStrictEqual(Object.keys(fs), [
  'existsSync', 'unlinkSync', 'openSync', 'readSync', 'writeSync', 'fstatSync', 'ftruncateSync', 'fsyncSync',
  'fdatasyncSync', 'closeSync', 'readFileSync', 'readFile', 'writeFileSync', 'appendFileSync', 'copyFileSync',
  'cpSync', 'chmodSync', 'linkSync', 'symlinkSync', 'readlinkSync', 'truncateSync', 'utimesSync', 'renameSync',
  'writeFile', 'appendFile', 'copyFile', 'cp', 'rename', 'link', 'unlink', 'rm', 'mkdtemp', 'chmod', 'symlink',
  'readlink', 'truncate', 'utimes', 'open', 'read', 'write', 'close', 'mkdirSync', 'mkdtempSync', 'rmSync', 'mkdir',
  'readdirSync', 'readdir', 'statSync', 'stat', 'lstatSync', 'lstat', 'access', 'realpathSync', 'realpath', 'watch',
  'watchFile', 'unwatchFile', 'constants', '_fileHandle', 'promises', 'ReadStream', 'WriteStream',
  'createReadStream', 'createWriteStream',
]);
assert.deepStrictEqual(Object.keys(fsp), [
  'readFile', 'writeFile', 'readdir', 'stat', 'lstat', 'access', 'realpath', 'mkdir', 'appendFile', 'copyFile', 'cp',
  'rename', 'link', 'unlink', 'mkdtemp', 'readlink', 'rm', 'chmod', 'symlink', 'truncate', 'utimes', 'open',
]);
assert.notStrictEqual(fs.promises, fsp);
assert.notStrictEqual(fs.promises.readFile, fsp.readFile);
assert.strictEqual(require('fs'), fs);
for (const name of ['accessSync', 'exists', 'fstat', 'fsync', 'rmdir', 'opendir', 'Stats', 'Dirent']) {
  assert.strictEqual(fs[name], undefined, name);
}
for (const name of ['constants', 'watch', 'rmdir', 'opendir']) assert.strictEqual(fsp[name], undefined, name);

// Bad arguments throw from the call; no promise is made.
const throwsAtOnce = [
  [() => fsp.readFile(), { name: 'Error', message: 'readFile requires a path' }],
  [() => fsp.rm(), { name: 'TypeError', message: 'rm requires a path' }],
  [() => fsp.open(), { name: 'TypeError', message: 'open requires a path' }],
  [() => fsp.rename(at('x')), { name: 'TypeError', message: 'Expected at least 2 arguments but received 1' }],
  [() => fsp.utimes(at('x'), 1), { name: 'TypeError', message: 'Expected at least 3 arguments but received 2' }],
  [() => fsp.unlink(), { name: 'TypeError', message: 'Expected at least 1 arguments but received 0' }],
  [() => fsp.readFile(at('x'), 'nope'), { name: 'Error', message: 'Unknown encoding: nope' }],
  [() => fs.readFile(at('x'), 'nope', () => {}), { name: 'Error', message: 'Unknown encoding: nope' }],
  [() => fs._fileHandle(), { name: 'TypeError', message: 'Expected at least 1 arguments but received 0' }],
  [() => fs._fileHandle(12345), { code: 'EBADF', syscall: 'open', fd: 12345 }],
  [() => fs.read(12345, Buffer.alloc(4), 0, 4, null, () => {}), { code: 'EBADF', syscall: 'read', fd: 12345 }],
  [() => fs.write(7, Buffer.from('ab'), () => {}), { code: 'EBADF', syscall: 'write', fd: 7 }],
  [() => fs.read(-1, 'not a buffer', 0, 1, null, () => {}), { code: 'EBADF', syscall: 'read' }],
  // A callback form without its callback would lose its work unseen.
  [() => fs.writeFile(at('x'), 'data'), {
    name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE',
    message: 'The "cb" argument must be of type function. Received undefined' }],
  [() => fs.stat(at('x'), {}, 5), {
    code: 'ERR_INVALID_ARG_TYPE', message: 'The "cb" argument must be of type function. Received type number (5)' }],
  [() => fs.stat(at('x'), {}, 'a callback given as a long string'), {
    code: 'ERR_INVALID_ARG_TYPE',
    message: 'The "cb" argument must be of type function. Received type string (\'a callback given as a lon...\')' }],
];
for (const [fn, expected] of throwsAtOnce) assert.throws(fn, expected);
// With its callback but too few other arguments, a callback form throws and does nothing.
assert.throws(() => fs.appendFile(at('x'), () => assert.fail('never called')), { code: 'ERR_INVALID_ARG_TYPE' });
assert.ok(!fs.existsSync(at('x')));

async function main() {
  fs.writeFileSync(at('ten'), '0123456789');

  // Reads and writes at the descriptor's position, shared by every handle for it.
  const fh = await fsp.open(at('ten'), 'r+');
  assert.ok(fh.fd >= 100);
  const buf = Buffer.alloc(10);
  let r = await fh.read(buf, 2);
  assert.deepStrictEqual([r.bytesRead, r.buffer === buf, buf.toString('latin1', 2)], [8, true, '01234567']);
  assert.throws(() => fh.read(buf, undefined), { name: 'RangeError', message: 'offset must be a non-negative integer' });
  r = await fh.read(Buffer.alloc(4), 0, 4, 0);  // a position leaves the descriptor's own alone
  assert.strictEqual(r.buffer.toString(), '0123');
  assert.strictEqual(await fh.readFile('utf8'), '89');
  assert.strictEqual(await fh.readFile('utf8'), '');
  const w = await fh.write('ab', 0);
  assert.deepStrictEqual([w.bytesWritten, w.buffer], [2, 'ab']);
  assert.strictEqual(await fh.appendFile('xy'), undefined);
  assert.strictEqual(fs.readFileSync(at('ten'), 'latin1'), 'ab23456789xy');
  assert.strictEqual((await fh.stat()).size, 12);
  await fh.truncate(4);
  await fh.chmod(0o600);
  await fh.utimes(1, 2);
  await fh.sync();
  await fh.datasync();
  assert.deepStrictEqual([fs.statSync(at('ten')).size, fs.statSync(at('ten')).mode & 0o777,
    fs.statSync(at('ten')).mtimeMs], [4, 0o600, 2000]);

  // The number, not the object, decides: changing `fd` changes nothing, and closing
  // through one handle closes them all.
  const real = fh.fd;
  fh.fd = 5;
  assert.strictEqual((await fh.stat()).size, 4);
  const twin = fs._fileHandle(String(real));
  assert.strictEqual(twin.fd, real);
  await twin.close();
  assert.throws(() => fh.close(), { code: 'EBADF', syscall: 'close', fd: real });
  assert.throws(() => fh.read(buf), { code: 'EBADF', syscall: 'read' });
  assert.throws(() => fs.closeSync(real), { code: 'EBADF' });

  // A descriptor from openSync wrapped in a FileHandle; its close ends the number.
  const fd = fs.openSync(at('ten'), 'r');
  await fs._fileHandle(fd).close();
  assert.throws(() => fs.closeSync(fd), { code: 'EBADF' });

  // Callback descriptors: open gives a number; read fills the caller's buffer; close
  // makes the number dead at once.
  await new Promise((resolve) => {
    fs.open(at('ten'), 'r', (err, n) => {
      assert.ifError(err);
      assert.strictEqual(typeof n, 'number');
      const target = Buffer.alloc(6, '.');
      fs.read(n, target, 1, 4, null, (err2, count, same) => {
        assert.deepStrictEqual([err2, count, same === target, target.toString()], [null, 4, true, '.ab23.']);
        fs.close(n, (err3) => {
          assert.strictEqual(err3, null);
          resolve();
        });
        assert.throws(() => fs.closeSync(n), { code: 'EBADF' });
      });
    });
  });

  // Options that are read or not, and the forms' own results.
  assert.strictEqual(typeof (await fsp.stat(at('ten'), { bigint: true })).size, 'number');
  assert.ok(Buffer.isBuffer(await fsp.mkdtemp(at('t-'), { encoding: 'buffer' })));
  await assert.rejects(fsp.open(at('ten'), 'rs'), { code: 'EINVAL' });
  await assert.rejects(fsp.truncate(at('missing')), { code: 'ENOENT', syscall: 'truncate' });
  await assert.rejects(fsp.realpath(at('missing')), { code: 'ENOENT', syscall: 'realpath' });
  await assert.rejects(fsp.readFile(root), { code: 'EISDIR', syscall: 'open' });

  // A callback that throws is reported, and the other deliveries of its turn go on.
  const seen = [];
  process.once('uncaughtException', (e) => seen.push('uncaught ' + e.message));
  await new Promise((resolve) => {
    fs.stat(root, () => {
      throw new Error('boom');
    });
    fs.stat(root, () => {
      seen.push('second');
      resolve();
    });
  });
  await new Promise((resolve) => setTimeout(resolve, 10));
  assert.deepStrictEqual(seen.sort(), ['second', 'uncaught boom']);
}

main().then(
  () => {
    fs.rmSync(root, { recursive: true, force: true });
    console.log('ok');
  },
  (e) => {
    fs.rmSync(root, { recursive: true, force: true });
    throw e;
  });
