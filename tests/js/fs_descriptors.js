// oracle: node
// Synchronous descriptor functions: positions, append descriptors, truncation and the
// errors of bad or closed descriptors.
'use strict';
const fs = require('fs');
const os = require('os');

const root = fs.mkdtempSync(os.tmpdir() + '/fs-fds-');
const at = (name) => root + '/' + name;
const shown = (text) => String(text).split(root).join('<tmp>');

function attempt(label, fn) {
  try {
    const result = fn();
    // Functions with nothing to return give null here and undefined in Node.
    console.log(label, 'ok', result == null ? '-' : result);
  } catch (e) {
    console.log(label, e.name, e.code, e.errno, e.syscall, shown(e.path), shown(e.message));
  }
}

try {
  const p = at('data.txt');
  fs.writeFileSync(p, 'abcdefghij');
  const fd = fs.openSync(p, 'r+');
  const buf = Buffer.alloc(4);
  attempt('read 1', () => fs.readSync(fd, buf, 0, 3) + ' ' + buf.toString('utf8', 0, 3));
  attempt('read at 0', () => fs.readSync(fd, buf, 0, 2, 0) + ' ' + buf.toString('utf8', 0, 2));
  attempt('read 2', () => fs.readSync(fd, buf, 1, 3, null) + ' ' + buf.toString());
  attempt('read -1', () => fs.readSync(fd, buf, 0, 1, -1) + ' ' + buf.toString('utf8', 0, 1));
  attempt('read bigint', () => fs.readSync(fd, buf, 0, 4, 8n) + ' ' + buf.toString('utf8', 0, 2));
  attempt('read none', () => fs.readSync(fd, buf, 0, 0));
  attempt('read at end', () => fs.readSync(fd, buf, 0, 4, 100));
  attempt('write string', () => fs.writeSync(fd, 'XY'));
  attempt('write at 0', () => fs.writeSync(fd, 'Z', 0));
  attempt('write buffer', () => fs.writeSync(fd, Buffer.from('--+--'), 2, 1));
  attempt('write latin1', () => fs.writeSync(fd, 'é', 20, 'latin1'));
  attempt('content', () => JSON.stringify(fs.readFileSync(p, 'latin1')));
  attempt('fstat', () => fs.fstatSync(fd).size);
  attempt('fstat bigint', () => typeof fs.fstatSync(fd, { bigint: true }).mtimeMs);
  attempt('ftruncate', () => fs.ftruncateSync(fd, 3));
  attempt('truncated', () => fs.readFileSync(p, 'utf8'));
  attempt('fsync', () => fs.fsyncSync(fd));
  attempt('fdatasync', () => fs.fdatasyncSync(fd));
  attempt('close', () => fs.closeSync(fd));
  attempt('close again', () => fs.closeSync(fd));
  attempt('read closed', () => fs.readSync(fd, buf, 0, 1));

  // Every write of an append descriptor lands at the end, positions or not.
  const afd = fs.openSync(p, 'a+');
  attempt('append at 0', () => fs.writeSync(afd, 'END', 0));
  attempt('append read', () => fs.readSync(afd, buf, 0, 4, 0) + ' ' + buf.toString());
  fs.closeSync(afd);
  attempt('appended', () => fs.readFileSync(p, 'utf8'));

  // Read-only and write-only descriptors.
  const rfd = fs.openSync(p, 'r');
  attempt('write to r', () => fs.writeSync(rfd, 'x'));
  attempt('ftruncate r', () => fs.ftruncateSync(rfd));
  fs.closeSync(rfd);
  const wfd = fs.openSync(p, 'w', 0o600);
  attempt('read from w', () => fs.readSync(wfd, buf, 0, 1));
  attempt('w truncates', () => fs.fstatSync(wfd).size);
  fs.closeSync(wfd);

  attempt('open missing', () => fs.openSync(at('missing'), 'r'));
  attempt('open wx existing', () => fs.openSync(p, 'wx'));
  attempt('open dir for writing', () => fs.openSync(root, 'w'));
  const dfd = fs.openSync(root, 'r');
  attempt('read dir', () => fs.readSync(dfd, buf, 0, 1));
  fs.closeSync(dfd);
  attempt('open nul', () => fs.openSync(p + '\0'));
} finally {
  fs.rmSync(root, { recursive: true, force: true });
}
