// oracle: node
// One table of cases run through the synchronous, callback and promise forms: all three
// give the same results and the same errors (code, errno, syscall, path, dest, message).
'use strict';
const fs = require('fs');
const fsp = require('fs/promises');
const os = require('os');

const root = fs.mkdtempSync(os.tmpdir() + '/fs-async-');
const at = (name) => root + '/' + name;
const shown = (text) => String(text).split(root).join('<tmp>');

function describe(value) {
  if (value == null) return '-';  // null from our synchronous functions, undefined in Node
  if (Buffer.isBuffer(value)) return 'buffer:' + value.toString('hex');
  if (Array.isArray(value)) {
    return '[' + value.map((v) => (typeof v === 'object' ? v.name + ':' + v.isDirectory() + v.isFile() + v.isSymbolicLink() : v))
      .sort().join(',') + ']';
  }
  if (typeof value === 'object' && typeof value.isFile === 'function') {
    return 'stats:' + [value.isFile(), value.isDirectory(), value.isSymbolicLink(), value.size, typeof value.mtimeMs].join();
  }
  return shown(value);
}
const describeError = (e) => ['error', e.name, e.code, e.errno, e.syscall, shown(e.path), shown(e.dest),
  shown(e.message)].join(' ');

// Fixture rebuilt before every form, so changes made by one form do not reach the next.
function fixture() {
  fs.rmSync(root, { recursive: true, force: true });
  fs.mkdirSync(root);
  fs.writeFileSync(at('a.txt'), 'héllo');
  fs.mkdirSync(at('dir'));
  fs.writeFileSync(at('dir/f'), '');
  fs.mkdirSync(at('dir/sub'));
  fs.symlinkSync('a.txt', at('link'));
  fs.writeFileSync(at('ro'), 'r', { mode: 0o644 });
}

const afterwards = {
  content: (name) => () => fs.readFileSync(at(name), 'hex'),
  exists: (name) => () => fs.existsSync(at(name)),
  mode: (name) => () => (fs.statSync(at(name)).mode & 0o777 | process.umask()).toString(8),
};

const cases = [
  ['readFile utf8', 'readFile', () => [at('a.txt'), 'utf8']],
  ['readFile options', 'readFile', () => [at('a.txt'), { encoding: 'latin1', flag: 'r' }]],
  ['readFile buffer', 'readFile', () => [at('a.txt')]],
  ['readFile missing', 'readFile', () => [at('missing')]],
  ['writeFile', 'writeFile', () => [at('new'), 'data'], afterwards.content('new')],
  ['writeFile hex', 'writeFile', () => [at('new'), '00ff', 'hex'], afterwards.content('new')],
  ['writeFile wx existing', 'writeFile', () => [at('a.txt'), 'x', { flag: 'wx' }], afterwards.content('a.txt')],
  ['writeFile flag a', 'writeFile', () => [at('a.txt'), '!', { flag: 'a' }], afterwards.content('a.txt')],
  ['writeFile mode', 'writeFile', () => [at('secret'), 'k', { mode: 0o600 }], afterwards.mode('secret')],
  ['writeFile missing dir', 'writeFile', () => [at('no/such'), 'x']],
  ['appendFile', 'appendFile', () => [at('a.txt'), Buffer.from([33])], afterwards.content('a.txt')],
  ['copyFile', 'copyFile', () => [at('a.txt'), at('copy')], afterwards.content('copy')],
  ['copyFile excl', 'copyFile', () => [at('a.txt'), at('ro'), fs.constants.COPYFILE_EXCL]],
  ['copyFile missing', 'copyFile', () => [at('missing'), at('copy')]],
  ['cp tree', 'cp', () => [at('dir'), at('dir2'), { recursive: true }], afterwards.exists('dir2/sub')],
  ['rename', 'rename', () => [at('a.txt'), at('b.txt')], afterwards.exists('b.txt')],
  ['rename missing', 'rename', () => [at('missing'), at('b.txt')]],
  ['link', 'link', () => [at('a.txt'), at('hard')], afterwards.content('hard')],
  ['link exists', 'link', () => [at('a.txt'), at('ro')]],
  ['unlink', 'unlink', () => [at('ro')], afterwards.exists('ro')],
  ['unlink missing', 'unlink', () => [at('missing')]],
  ['unlink dir', 'unlink', () => [at('dir')]],
  ['rm tree', 'rm', () => [at('dir'), { recursive: true }], afterwards.exists('dir')],
  ['rm missing forced', 'rm', () => [at('missing'), { force: true }]],
  ['chmod', 'chmod', () => [at('ro'), 0o640], afterwards.mode('ro')],
  ['chmod missing', 'chmod', () => [at('missing'), 0o644]],
  ['symlink', 'symlink', () => ['a.txt', at('soft')], () => fs.readlinkSync(at('soft'))],
  ['symlink exists', 'symlink', () => ['a.txt', at('link')]],
  ['readlink', 'readlink', () => [at('link')]],
  ['readlink file', 'readlink', () => [at('a.txt')]],
  ['truncate', 'truncate', () => [at('a.txt'), 2], afterwards.content('a.txt')],
  ['truncate whole', 'truncate', () => [at('a.txt')], afterwards.content('a.txt')],
  ['utimes', 'utimes', () => [at('ro'), 1000, new Date(2000500)],
    () => [fs.statSync(at('ro')).atimeMs, fs.statSync(at('ro')).mtimeMs].join()],
  ['utimes missing', 'utimes', () => [at('missing'), 1, 1]],
  ['mkdir', 'mkdir', () => [at('m')], afterwards.exists('m')],
  ['mkdir recursive', 'mkdir', () => [at('m/n/o'), { recursive: true }]],
  ['mkdir recursive existing', 'mkdir', () => [at('dir'), { recursive: true }]],
  ['mkdir exists', 'mkdir', () => [at('dir')]],
  ['mkdir missing parent', 'mkdir', () => [at('x/y')]],
  ['readdir', 'readdir', () => [at('dir')]],
  ['readdir types', 'readdir', () => [at('dir'), { withFileTypes: true }]],
  ['readdir missing', 'readdir', () => [at('missing')]],
  ['readdir file', 'readdir', () => [at('a.txt')]],
  ['stat', 'stat', () => [at('link')]],
  ['stat dir', 'stat', () => [at('dir')]],
  ['stat missing', 'stat', () => [at('missing')]],
  ['lstat', 'lstat', () => [at('link')]],
  ['lstat missing', 'lstat', () => [at('missing')]],
  ['realpath', 'realpath', () => [at('link')]],
  ['access', 'access', () => [at('a.txt')]],
  ['access missing', 'access', () => [at('missing')]],
  ['access exec of a plain file', 'access', () => [at('ro'), fs.constants.X_OK]],
];

// Node has accessSync; this system's fs does not, so access runs in two forms only.
const withoutSync = new Set(['access']);

function runSync(name, args) {
  try {
    return describe(fs[name + 'Sync'](...args));
  } catch (e) {
    return describeError(e);
  }
}
function runCallback(name, args) {
  return new Promise((resolve) => {
    fs[name](...args, (err, value) => resolve(err ? describeError(err) : describe(value)));
  });
}
function runPromise(name, args) {
  return fsp[name](...args).then(describe, describeError);
}

async function main() {
  for (const [label, name, args, after] of cases) {
    const seen = [];
    const forms = withoutSync.has(name) ? [runCallback, runPromise] : [runSync, runCallback, runPromise];
    for (const form of forms) {
      fixture();
      let result = await form(name, args());
      if (after) result += ' | ' + describe(after());
      seen.push(result);
    }
    if (seen.every((r) => r === seen[0])) {
      console.log(label, seen[0]);
    } else {
      console.log(label, 'FORMS DIFFER', seen.join(' // '));
    }
  }
}

main().finally(() => fs.rmSync(root, { recursive: true, force: true }));
