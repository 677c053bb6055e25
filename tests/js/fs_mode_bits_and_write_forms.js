// oracle: node
// A mode copied from stat() (file-type bits above the permission bits) is taken for its
// permission bits by chmod, writeFile, mkdir and open in every form; a whole number
// outside 32 bits is ERR_OUT_OF_RANGE. write and writeSync given a string take a string in
// the position's place as "no position", as loggers call them.
const fs = require('fs'), os = require('os'), path = require('path');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'modebits-'));
const f = path.join(dir, 'f');
fs.writeFileSync(f, 'x');
fs.chmodSync(f, 0o640);
const mode = fs.statSync(f).mode;
const folderMode = fs.statSync(dir).mode;
const perms = (p) => (fs.statSync(p).mode & 0o7777).toString(8);
const cases = [
  ['stat mode', () => mode.toString(8)],
  ['chmodSync', () => (fs.chmodSync(f, mode | 0o004), perms(f))],
  ['chmod cb', () => new Promise((r) => fs.chmod(f, mode, (e) => r(e ? e.code : perms(f))))],
  ['promises.chmod', () => fs.promises.chmod(f, mode | 0o020).then(() => perms(f))],
  ['writeFileSync {mode}', () => (fs.writeFileSync(f + 'w', 'y', { mode }), perms(f + 'w'))],
  ['mkdirSync {mode}', () => (fs.mkdirSync(f + 'd', { mode: folderMode }), fs.statSync(f + 'd').isDirectory())],
  ['openSync mode', () => (fs.closeSync(fs.openSync(f + 'o', 'w', mode)), perms(f + 'o'))],
  // Thrown by the call here, rejected in Node.js: the code is the same.
  ['promises.chmod -5', () => {
    try {
      return fs.promises.chmod(f, -5).then(() => 'ok', (e) => 'refused ' + e.code);
    } catch (e) {
      return 'refused ' + e.code;
    }
  }],
  ['chmodSync 2**32', () => fs.chmodSync(f, 2 ** 32)],
];
(async () => {
  for (const [name, run] of cases) {
    let out;
    try { out = await run(); } catch (e) { out = 'throws ' + e.name + ' ' + e.code; }
    console.log(name.padEnd(22), out === undefined ? 'ok' : out);
  }
  const file = path.join(dir, 'log');
  const fd = fs.openSync(file, 'w');
  for (const [name, write] of [
    ['writeSync(fd, s, "utf8")', () => fs.writeSync(fd, 'ab\n', 'utf8')],
    ['writeSync(fd, s, "hex")', () => fs.writeSync(fd, '41\n', 'hex')],
    ['writeSync(fd, s, null, "hex")', () => fs.writeSync(fd, '42', null, 'hex')],
    ['writeSync(fd, s, undefined)', () => fs.writeSync(fd, 'cd\n', undefined)],
    // Refused: a window outside the buffer, and data of no byte kind.
    ['writeSync(fd, buf, 5)', () => fs.writeSync(fd, Buffer.from('abc'), 5)],
    ['writeSync(fd, buf, 1, 5)', () => fs.writeSync(fd, Buffer.from('abc'), 1, 5)],
    ['writeSync(fd, {toString})', () => fs.writeSync(fd, { toString() { return 'obj'; } })],
    ['writeSync(fd, 123)', () => fs.writeSync(fd, 123)],
  ]) {
    try { console.log(name.padEnd(30), write()); } catch (e) { console.log(name.padEnd(30), 'throws', e.name, e.code); }
  }
  await new Promise((resolve) => fs.write(fd, 'ef\n', 'utf8', (e, n) => {
    console.log('write(fd, s, "utf8", cb)'.padEnd(30), e ? e.message : n);
    resolve();
  }));
  fs.closeSync(fd);
  console.log(JSON.stringify(fs.readFileSync(file, 'latin1')));
  fs.rmSync(dir, { recursive: true });
})();
