// Argument conversion of the fs functions (descriptors, integers, modes, positions,
// encodings, data, mkdir options, symlink types, times), arity messages, return values
// and the module's shape.
'use strict';
const assert = require('assert');
const fs = require('fs');
const os = require('os');

const root = fs.mkdtempSync(os.tmpdir() + '/fs-args-');
const at = (name) => root + '/' + name;

// [label, call, expected]: expected is a value the call returns, or
// { type, message, code } of what it throws (code null for "no code").
function check(cases) {
  for (const [label, call, expected] of cases) {
    let outcome;
    try {
      outcome = { value: call() };
    } catch (e) {
      outcome = { type: e.constructor.name, message: e.message, code: e.code === undefined ? null : e.code };
    }
    if (expected && expected.type) {
      assert.deepStrictEqual(
        { type: outcome.type, message: outcome.message, code: outcome.code },
        { type: expected.type, message: expected.message, code: expected.code === undefined ? null : expected.code },
        label);
    } else {
      assert.ok(!outcome.type, `${label}: threw ${outcome.type} ${outcome.message}`);
      assert.deepStrictEqual(outcome.value, expected, label);
    }
  }
}

const typeError = (message, code) => ({ type: 'TypeError', message, code });
const rangeError = (message, code) => ({ type: 'RangeError', message, code });
const error = (message, code) => ({ type: 'Error', message, code });
const ebadf = (syscall) => error('EBADF: bad file descriptor, ' + syscall, 'EBADF');

try {
  const file = at('f.txt');
  fs.writeFileSync(file, '0123456789');
  const fd = fs.openSync(file, 'r+');
  const buf = Buffer.alloc(8);

  check([
    // Descriptors: whole numbers 0..2^31-1 only; the others are EBADF without an fd.
    ['fd -1', () => fs.fstatSync(-1), ebadf('fstat')],
    ['fd 1.5', () => fs.fstatSync(1.5), ebadf('fstat')],
    ['fd string', () => fs.fstatSync(String(fd)), ebadf('fstat')],
    ['fd NaN', () => fs.closeSync(NaN), ebadf('close')],
    ['fd 2^31', () => fs.closeSync(2147483648), ebadf('close')],
    ['fd missing', () => fs.readSync(), ebadf('read')],
    ['fd 2^31-1 not open', () => fs.closeSync(2147483647), ebadf('close')],
    ['stdout is no descriptor here', () => fs.writeSync(1, 'x'), ebadf('write')],

    // Offsets and lengths.
    ['length -0', () => fs.readSync(fd, buf, 0, -0), 0],
    ['length -1', () => fs.readSync(fd, buf, 0, -1), rangeError('length is out of range')],
    ['length 1.5', () => fs.readSync(fd, buf, 0, 1.5), rangeError('length is out of range')],
    ['length Infinity', () => fs.readSync(fd, buf, 0, Infinity), rangeError('length is out of range')],
    ['length string', () => fs.readSync(fd, buf, 0, '5'), rangeError('length must be a non-negative integer')],
    ['length bigint', () => fs.readSync(fd, buf, 0, 5n), rangeError('length must be a non-negative integer')],
    ['offset undefined', () => fs.writeSync(fd, buf, undefined), rangeError('offset must be a non-negative integer')],
    ['read bounds', () => fs.readSync(fd, buf, 2, buf.length), rangeError('offset + length is outside the buffer bounds', 'ERR_OUT_OF_RANGE')],
    ['write bounds', () => fs.writeSync(fd, buf, 9), rangeError('offset + length is outside the buffer bounds', 'ERR_OUT_OF_RANGE')],
    ['read ArrayBuffer', () => fs.readSync(fd, new ArrayBuffer(4), 0, 4),
      typeError('readSync buffer must be a Buffer or Uint8Array')],
    ['read into Uint16Array', () => fs.readSync(fd, new Uint16Array(2), 0, 4, 0), 4],
    ['write object', () => fs.writeSync(fd, {}), typeError('writeSync data must be a string, Buffer, or Uint8Array', 'ERR_INVALID_ARG_TYPE')],
    ['write no data', () => fs.writeSync(fd), typeError('writeSync requires data')],
    // An options getter that takes the memory away is refused, not read through.
    ['write buffer detached by its options', () => {
      const bytes = new Uint8Array(8);
      return fs.writeSync(fd, bytes, { get offset() { bytes.buffer.transfer(); return 0; } });
    }, typeError('writeSync data must be a string, Buffer, or Uint8Array')],
    ['read buffer detached by its options', () => {
      const bytes = new Uint8Array(8);
      return fs.readSync(fd, bytes, { get length() { bytes.buffer.transfer(); return 4; } });
    }, typeError('buffer must be a Buffer or Uint8Array')],
    ['write callback form, buffer detached', () => {
      const bytes = new Uint8Array(8);
      return fs.write(fd, bytes, { get length() { bytes.buffer.transfer(); return 4; } }, () => assert.fail('called'));
    }, typeError('data must be a string, Buffer, or Uint8Array')],

    // Positions.
    ['position -2', () => fs.readSync(fd, buf, 0, 1, -2), rangeError('position is out of range')],
    ['position 0.5', () => fs.readSync(fd, buf, 0, 1, 0.5), rangeError('position is out of range')],
    ['position 2^53', () => fs.readSync(fd, buf, 0, 1, 2 ** 53), rangeError('position is out of range')],
    ['position 2^63n', () => fs.readSync(fd, buf, 0, 1, 2n ** 63n), rangeError('position is out of range')],
    ['position -1n', () => fs.readSync(fd, buf, 0, 1, -1n), 1],
    ['position 5n', () => fs.readSync(fd, buf, 0, 1, 5n), 1],
    ['position string', () => fs.readSync(fd, buf, 0, 1, '5'),
      rangeError('position must be an integer or bigint greater than or equal to -1')],
    ['position true', () => fs.readSync(fd, buf, 0, 1, true),
      rangeError('position must be an integer or bigint greater than or equal to -1')],

    // Modes: integers up to 0o7777 or octal strings.
    ['mode 644', () => { fs.chmodSync(file, '644'); return fs.statSync(file).mode & 0o7777; }, 0o644],
    ['mode 0640', () => { fs.chmodSync(file, '0640'); return fs.statSync(file).mode & 0o7777; }, 0o640],
    // A number up to 32 bits counts for its permission bits (a mode read from stat()).
    ['mode from stat', () => { fs.chmodSync(file, 0o100600); return fs.statSync(file).mode & 0o7777; }, 0o600],
    ['mode 2**32', () => fs.chmodSync(file, 2 ** 32), rangeError('mode is out of range', 'ERR_OUT_OF_RANGE')],
    ['mode -1', () => fs.chmodSync(file, -1), rangeError('mode is out of range', 'ERR_OUT_OF_RANGE')],
    ['mode 1.5', () => fs.chmodSync(file, 1.5), rangeError('mode is out of range')],
    ['mode 10000', () => fs.chmodSync(file, '10000'), rangeError('mode is out of range')],
    ['mode 77778', () => fs.chmodSync(file, '77778'), typeError('mode must be an octal string or integer')],
    ['mode 77777', () => fs.chmodSync(file, '77777'), rangeError('mode is out of range')],
    ['mode empty', () => fs.chmodSync(file, ''), typeError('mode must be an octal string or integer')],
    ['mode 0o644', () => fs.chmodSync(file, '0o644'), typeError('mode must be an octal string or integer')],
    ['mode +644', () => fs.chmodSync(file, '+644'), typeError('mode must be an octal string or integer')],
    ['mode true', () => fs.chmodSync(file, true), rangeError('mode must be a non-negative integer')],
    ['mode null', () => fs.chmodSync(file, null), rangeError('mode must be a non-negative integer')],

    // Encodings and data.
    ['encoding nope', () => fs.readFileSync(at('missing'), 'nope'), error('Unknown encoding: nope')],
    ['encoding null', () => Buffer.isBuffer(fs.readFileSync(file, { encoding: null })), true],
    ['encoding in options', () => fs.readFileSync(file, { encoding: 'UTF-8' }), '0123456789'],
    ['flag ignored', () => fs.readFileSync(file, { flag: 'w' }).length, 10],
    ['data array', () => { fs.writeFileSync(at('d'), [256, 1, -1]); return fs.readFileSync(at('d'), 'hex'); }, '0001ff'],
    ['data ArrayBuffer', () => { fs.writeFileSync(at('d'), new ArrayBuffer(4)); return fs.statSync(at('d')).size; }, 4],
    ['data Uint16Array', () => { fs.writeFileSync(at('d'), new Uint16Array(2)); return fs.statSync(at('d')).size; }, 4],
    ['data object', () => fs.writeFileSync(at('d'), { length: 2 }),
      error('writeFileSync data must be string, Buffer, ArrayBuffer, or Uint8Array')],
    ['data number', () => fs.appendFileSync(at('d'), 42),
      error('writeFileSync data must be string, Buffer, ArrayBuffer, or Uint8Array')],
    ['data bad hex', () => fs.writeFileSync(at('d'), 'zz', 'hex'), error('Unknown encoding: hex')],
    ['unknown flag', () => fs.writeFileSync(at('d'), 'x', { flag: 'q' }),
      error(`EINVAL: invalid argument, open '${at('d')}'`, 'EINVAL')],

    // mkdir options.
    ['mkdir mode number', () => fs.mkdirSync(at('m1'), 0o700), undefined],
    ['mkdir mode string', () => fs.mkdirSync(at('m2'), '700'), undefined],
    ['mkdir recursive 1', () => fs.mkdirSync(at('m3'), { recursive: 1 }), typeError('mkdir recursive must be a boolean')],
    ['mkdir array', () => fs.mkdirSync(at('m3'), []), typeError('mkdir options must be an object or mode')],
    ['mkdir true', () => fs.mkdirSync(at('m3'), true), typeError('mkdir options must be an object or mode')],
    ['mkdir first created', () => fs.mkdirSync(at('m3/a/b'), { recursive: true, mode: '755' }), at('m3')],

    // Symlink types.
    ['symlink DIR', () => fs.symlinkSync('m1', at('l1'), 'DIR'),
      error("The argument 'type' must be one of: 'dir', 'file', 'junction'", 'ERR_INVALID_ARG_VALUE')],
    ['junction target', () => { fs.symlinkSync('m1', at('j1'), 'junction'); return fs.readlinkSync(at('j1')); }, at('m1')],
    ['relative link kept', () => { fs.symlinkSync('m1', at('l2')); return fs.readlinkSync(at('l2')); }, 'm1'],
    ['junction normal form', () => { fs.symlinkSync('/a/./b//', at('j2'), 'junction'); return fs.readlinkSync(at('j2')); }, '/a/b'],

    // Times.
    ['time seconds', () => { fs.utimesSync(file, 1.5, 2.25); return fs.statSync(file).mtimeMs; }, 2250],
    ['time Date', () => { fs.utimesSync(file, 0, new Date(1500)); return fs.statSync(file).mtimeMs; }, 1500],
    ['time getTime', () => { fs.utimesSync(file, 0, { getTime() { return 2000; } }); return fs.statSync(file).mtimeMs; }, 2000],
    ['time NaN', () => fs.utimesSync(file, NaN, 0), typeError('atime must be a number or Date')],
    ['time both bad', () => fs.utimesSync(file, 'x', 'y'), typeError('mtime must be a number or Date')],

    // Arity and path-type messages.
    ['readFileSync()', () => fs.readFileSync(), error('readFileSync requires a path')],
    ['writeFileSync(p)', () => fs.writeFileSync(file), error('writeFileSync requires path and data')],
    ['appendFileSync(p)', () => fs.appendFileSync(file), typeError('appendFileSync requires path and data')],
    ['copyFileSync(p)', () => fs.copyFileSync(file), typeError('copyFileSync requires src and dest')],
    ['copyFileSync mode undefined', () => fs.copyFileSync(file, at('c'), undefined),
      rangeError('mode must be a non-negative integer')],
    ['cpSync(p)', () => fs.cpSync(file), typeError('cpSync requires src and dest')],
    ['renameSync(p)', () => fs.renameSync(file), error('renameSync requires oldPath and newPath')],
    ['utimesSync(p, 1)', () => fs.utimesSync(file, 1), typeError('utimesSync requires path, atime and mtime')],
    ['unlinkSync(number)', () => fs.unlinkSync(5), typeError('unlinkSync path must be a string')],
    ['openSync(number)', () => fs.openSync(5), typeError('openSync path must be a string')],
    ['openSync rs', () => fs.openSync(file, 'rs'), error(`EINVAL: invalid argument, open '${file}'`, 'EINVAL')],
    ['openSync 0', () => fs.openSync(file, 0), error(`EINVAL: invalid argument, open '${file}'`, 'EINVAL')],
    ['mkdtempSync encoding', () => typeof fs.mkdtempSync(at('t-'), 'utf8'), 'string'],
    ['mkdtempSync missing folder', () => fs.mkdtempSync(at('no/t-')),
      error(`ENOENT: no such file or directory, mkdtemp '${at('no/t-')}'`, 'ENOENT')],
    ['rmSync null', () => fs.rmSync(at('x'), null), typeError('rmSync options must be an object')],
    ['rmSync recursive yes', () => fs.rmSync(at('x'), { recursive: 'yes' }), typeError('rmSync recursive must be a boolean')],
    ['rmSync missing', () => fs.rmSync(at('x')), error(`ENOENT: no such file or directory, rm '${at('x')}'`, 'ENOENT')],
    ['rmSync non-empty', () => fs.rmSync(at('m3')), error(`ENOTEMPTY: directory not empty, rm '${at('m3')}'`, 'ENOTEMPTY')],
    ['rmSync empty dir', () => fs.rmSync(at('m2')),
      error(`Path is a directory: rm returned EISDIR (is a directory) ${at('m2')}`, 'ERR_FS_EISDIR')],
    ['rmSync empty dir, recursive', () => fs.rmSync(at('m2'), { recursive: true }), undefined],
    ['existsSync()', () => fs.existsSync(), typeError('Expected at least 1 arguments but received 0')],
    ['realpathSync()', () => fs.realpathSync(), typeError('Expected at least 1 arguments but received 0')],
    ['readdirSync()', () => fs.readdirSync(), []],
    ['statSync()', () => fs.statSync(), typeError('statSync requires a path')],
    ['readFileSync dir', () => fs.readFileSync(root),
      error(`EISDIR: illegal operation on a directory, open '${root}'`, 'EISDIR')],
    ['empty path', () => fs.statSync(''), error("ENOENT: no such file or directory, stat ''", 'ENOENT')],
    ['number path', () => fs.existsSync(12), false],
    ['lone surrogate', () => fs.statSync('a\ud800'), error('Invalid UTF-8 path or environment value')],
    ['void results', () => [fs.writeFileSync(at('v'), ''), fs.unlinkSync(at('v')), fs.closeSync(fs.openSync(file))],
      [null, undefined, null]],
  ]);

  // Errors of descriptors carry `fd`; their message ends with the syscall.
  const closed = fs.openSync(file);
  fs.closeSync(closed);
  assert.throws(() => fs.closeSync(closed), (e) => e.fd === closed && e.syscall === 'close' && e.errno === -9 &&
    e.path === undefined);
  assert.ok(fd >= 100 && closed > fd, 'descriptors count from 100 and are never reused');

  // A mkdtemp name: the prefix and six characters of the alphabet, in a 0700 folder.
  const made = fs.mkdtempSync(at('tmp-'));
  assert.match(made, /\/tmp-[0-9a-zA-Z]{6}$/);
  assert.strictEqual(fs.statSync(made).mode & 0o777, 0o700);

  // Stats and Dirent shapes; methods answer from their own copy.
  const stats = fs.statSync(root);
  assert.deepStrictEqual(Object.keys(stats), ['size', 'ino', 'dev', 'nlink', 'mode', 'uid', 'gid', 'mtimeMs',
    'atimeMs', 'ctimeMs', 'isDirectory', 'isFile', 'isSymbolicLink']);
  stats.mode = 0;
  assert.strictEqual(stats.isDirectory(), true);
  const big = fs.lstatSync(at('l2'), { bigint: true });
  assert.ok(Object.values(big).filter((v) => typeof v !== 'function').every((v) => typeof v === 'bigint'));
  assert.strictEqual(big.isSymbolicLink(), true);
  const [dirent] = fs.readdirSync(at('m3'), { withFileTypes: 1 });
  assert.deepStrictEqual(Object.keys(dirent), ['name', 'parentPath', 'path', 'isDirectory', 'isFile', 'isSymbolicLink']);
  assert.deepStrictEqual([dirent.name, dirent.path, dirent.parentPath, dirent.isDirectory()], ['a', at('m3'), at('m3'), true]);
  const { isFile } = fs.statSync(file);
  assert.strictEqual(isFile(), true);

  // The synchronous members in the module's order.
  assert.deepStrictEqual(Object.keys(fs).filter((name) => name.endsWith('Sync')), ['existsSync', 'unlinkSync', 'openSync', 'readSync', 'writeSync',
    'fstatSync', 'ftruncateSync', 'fsyncSync', 'fdatasyncSync', 'closeSync', 'readFileSync', 'writeFileSync',
    'appendFileSync', 'copyFileSync', 'cpSync', 'chmodSync', 'linkSync', 'symlinkSync', 'readlinkSync',
    'truncateSync', 'utimesSync', 'renameSync', 'mkdirSync', 'mkdtempSync', 'rmSync', 'readdirSync', 'statSync',
    'lstatSync', 'realpathSync']);
  assert.deepStrictEqual(fs.constants,
    { COPYFILE_EXCL: 1, COPYFILE_FICLONE: 2, COPYFILE_FICLONE_FORCE: 4, F_OK: 0, R_OK: 4, W_OK: 2, X_OK: 1 });
  assert.strictEqual(require('node:fs'), fs);
  for (const absent of ['accessSync', 'rmdirSync', 'chownSync', 'Stats', 'Dirent']) assert.strictEqual(fs[absent], undefined);
  fs.closeSync(fd);
} finally {
  fs.rmSync(root, { recursive: true, force: true });
}
console.log('fs arguments ok');
