// oracle: node
// Synchronous path functions: results, and the code, errno, syscall, path and dest of
// their errors, in a private temporary folder.
'use strict';
const fs = require('fs');
const os = require('os');

const root = fs.mkdtempSync(os.tmpdir() + '/fs-paths-');
const at = (name) => root + '/' + name;
const shown = (text) => String(text).split(root).join('<tmp>');

function attempt(label, fn) {
  try {
    const result = fn();
    // Functions with nothing to return give null here and undefined in Node.
    console.log(label, 'ok', result == null ? '-' : typeof result === 'string' ? shown(result) : result);
  } catch (e) {
    console.log(label, e.name, e.code, e.errno, e.syscall, shown(e.path), shown(e.dest), shown(e.message));
  }
}

try {
  // Whole files: strings, Buffers, encodings and the open flag of the write functions.
  fs.writeFileSync(at('a.txt'), 'héllo');
  attempt('read utf8', () => fs.readFileSync(at('a.txt'), 'utf8'));
  attempt('read latin1', () => fs.readFileSync(at('a.txt'), { encoding: 'latin1' }));
  attempt('read buffer', () => fs.readFileSync(at('a.txt')).toString('hex'));
  fs.writeFileSync(at('a.txt'), Buffer.from(' world'), { flag: 'a' });
  fs.appendFileSync(at('a.txt'), '!');
  fs.appendFileSync(at('a.txt'), new Uint8Array([63]), { flag: 'a' });
  attempt('appended', () => fs.readFileSync(at('a.txt'), 'utf8'));
  attempt('write wx existing', () => fs.writeFileSync(at('a.txt'), 'x', { flag: 'wx' }));
  attempt('append ax existing', () => fs.appendFileSync(at('a.txt'), 'x', { flag: 'ax' }));
  attempt('write hex', () => fs.writeFileSync(at('h.bin'), '00ff10', 'hex'));
  attempt('read hex', () => fs.readFileSync(at('h.bin'), 'hex'));
  attempt('read missing', () => fs.readFileSync(at('missing')));
  attempt('write into missing dir', () => fs.writeFileSync(at('no/such/file'), 'x'));

  // Modes given at creation (under the umask of this process).
  const umask = process.umask();
  fs.writeFileSync(at('secret'), 'k', { mode: 0o600 });
  fs.mkdirSync(at('private'), 0o700);
  fs.mkdirSync(at('deep/er/est'), { recursive: true, mode: 0o750 });
  for (const name of ['secret', 'private', 'deep', 'deep/er/est']) {
    console.log('mode', name, (fs.statSync(at(name)).mode & 0o777 | umask).toString(8));
  }

  // Copies, renames and links.
  attempt('copy', () => fs.copyFileSync(at('a.txt'), at('b.txt')));
  attempt('copy excl', () => fs.copyFileSync(at('a.txt'), at('b.txt'), fs.constants.COPYFILE_EXCL));
  attempt('copy onto itself', () => fs.copyFileSync(at('a.txt'), at('a.txt')));
  attempt('kept', () => fs.readFileSync(at('a.txt'), 'utf8'));
  attempt('copy missing', () => fs.copyFileSync(at('missing'), at('c.txt')));
  attempt('rename', () => fs.renameSync(at('b.txt'), at('c.txt')));
  attempt('rename missing', () => fs.renameSync(at('b.txt'), at('d.txt')));
  attempt('link', () => fs.linkSync(at('c.txt'), at('hard.txt')));
  attempt('link exists', () => fs.linkSync(at('c.txt'), at('hard.txt')));
  attempt('nlink', () => fs.statSync(at('c.txt')).nlink);
  attempt('symlink', () => fs.symlinkSync('c.txt', at('soft')));
  attempt('symlink exists', () => fs.symlinkSync('c.txt', at('soft')));
  attempt('readlink', () => fs.readlinkSync(at('soft')));
  attempt('readlink file', () => fs.readlinkSync(at('c.txt')));
  attempt('through link', () => fs.readFileSync(at('soft'), 'utf8'));
  fs.symlinkSync('nowhere', at('dangling'));
  attempt('lstat dangling', () => fs.lstatSync(at('dangling')).isSymbolicLink());
  attempt('stat dangling', () => fs.statSync(at('dangling')));
  attempt('exists dangling', () => fs.existsSync(at('dangling')));
  attempt('exists file', () => fs.existsSync(at('c.txt')));

  // Directories.
  attempt('mkdir exists', () => fs.mkdirSync(at('private')));
  attempt('mkdir missing parent', () => fs.mkdirSync(at('x/y')));
  attempt('mkdir recursive existing', () => fs.mkdirSync(at('private'), { recursive: true }));
  attempt('readdir', () => fs.readdirSync(root).sort().join());
  attempt('readdir types', () => fs.readdirSync(at('deep'), { withFileTypes: true })
    .map((d) => [d.name, d.isDirectory(), d.isFile(), d.isSymbolicLink()].join(':')).join());
  attempt('readdir missing', () => fs.readdirSync(at('missing')));
  attempt('readdir file', () => fs.readdirSync(at('c.txt')));
  attempt('unlink dir', () => fs.unlinkSync(at('private')));
  attempt('unlink', () => fs.unlinkSync(at('hard.txt')));
  attempt('unlink missing', () => fs.unlinkSync(at('hard.txt')));
  attempt('rm empty dir recursive', () => fs.rmSync(at('private'), { recursive: true }));
  attempt('rm tree', () => fs.rmSync(at('deep'), { recursive: true, force: true }));
  attempt('rm missing forced', () => fs.rmSync(at('deep'), { force: true }));
  attempt('gone', () => fs.existsSync(at('deep')));

  // Status, permission bits, lengths and times.
  attempt('stat size', () => fs.statSync(at('c.txt')).size);
  attempt('stat kinds', () => {
    const s = fs.statSync(root);
    return [s.isDirectory(), s.isFile(), s.isSymbolicLink()].join();
  });
  attempt('stat missing', () => fs.statSync(at('missing')));
  attempt('lstat missing', () => fs.lstatSync(at('missing')));
  attempt('bigint', () => typeof fs.statSync(at('c.txt'), { bigint: true }).size);
  attempt('chmod', () => fs.chmodSync(at('c.txt'), '640'));
  attempt('chmod mode', () => (fs.statSync(at('c.txt')).mode & 0o7777).toString(8));
  attempt('chmod missing', () => fs.chmodSync(at('missing'), 0o644));
  attempt('truncate', () => fs.truncateSync(at('c.txt'), 2));
  attempt('truncated', () => fs.readFileSync(at('c.txt'), 'utf8'));
  attempt('utimes', () => fs.utimesSync(at('c.txt'), 1000, new Date(2000500)));
  attempt('times', () => [fs.statSync(at('c.txt')).atimeMs, fs.statSync(at('c.txt')).mtimeMs].join());
  attempt('utimes missing', () => fs.utimesSync(at('missing'), 1, 1));
  attempt('realpath', () => fs.realpathSync(at('soft')) === fs.realpathSync(at('c.txt')));

  // A NUL byte would cut the path short, so it is refused.
  attempt('nul path', () => fs.readFileSync(at('c.txt') + '\0.json'));
  attempt('nul target', () => fs.symlinkSync('a\0b', at('nul-link')));
  attempt('nul exists', () => fs.existsSync('a\0b'));
} finally {
  fs.rmSync(root, { recursive: true, force: true });
}
