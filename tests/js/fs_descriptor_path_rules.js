// Where this system's file functions go further than Node's to keep data safe: a number
// in place of a path is always a descriptor (promise forms included), never a file name;
// a FileHandle stands for its own descriptor in every form; "link/" never lets rm into
// the folder behind the link; a copy into the source through a link is refused; a
// watcher that cannot be made reads the same whatever the cause; a stream whose read
// throws is destroyed with that error.
'use strict';
const assert = require('assert');
const fs = require('fs');
const os = require('os');

const root = fs.mkdtempSync(os.tmpdir() + '/fs-fd-rules-');
const at = (name) => root + '/' + name;
const text = (name) => fs.readFileSync(at(name), 'utf8');
const listing = () => fs.readdirSync(root).sort().join(',');
const ebadf = (syscall) => (e) => e.code === 'EBADF' && e.syscall === syscall;

async function descriptors() {
  fs.writeFileSync(at('file'), '0123456789');
  const fd = fs.openSync(at('file'), 'r+');
  await fs.promises.writeFile(fd, 'ab');
  assert.strictEqual(text('file'), 'ab23456789');
  assert.strictEqual(await fs.promises.readFile(fd, 'utf8'), '23456789');
  await fs.promises.truncate(fd, 5);
  assert.strictEqual(text('file'), 'ab234');

  // A FileHandle in the synchronous and callback forms is its descriptor.
  const handle = await fs.promises.open(at('file'), 'a');
  fs.appendFileSync(handle, '+s');
  await new Promise((resolve, reject) => fs.writeFile(handle, '+c', (e) => (e ? reject(e) : resolve())));
  assert.strictEqual(text('file'), 'ab234+s+c');
  await handle.close();

  // Numbers that are no open descriptor: EBADF from the call, before anything is queued.
  fs.closeSync(fd);
  const refused = [
    ['promise writeFile', () => fs.promises.writeFile(fd, 'x'), 'write'],
    ['promise appendFile', () => fs.promises.appendFile(fd, 'x'), 'write'],
    ['promise readFile', () => fs.promises.readFile(fd), 'read'],
    ['promise truncate', () => fs.promises.truncate(fd), 'ftruncate'],
    ['callback writeFile', () => fs.writeFile(fd, 'x', assert.fail), 'write'],
    ['callback readFile', () => fs.readFile(fd, assert.fail), 'read'],
    ['callback truncate', () => fs.truncate(fd, 0, assert.fail), 'ftruncate'],
    ['sync FileHandle after close', () => fs.writeFileSync(handle, 'x'), 'write'],
    ['a number no descriptor has', () => fs.writeFileSync(2 ** 31 - 1, 'x'), 'write'],
    ['a fraction', () => fs.writeFileSync(1.5, 'x'), 'write'],
    ['a negative number', () => fs.readFileSync(-1), 'read'],
  ];
  for (const [label, call, syscall] of refused) assert.throws(call, ebadf(syscall), label);
  assert.strictEqual(listing(), 'file');
}

async function links() {
  fs.mkdirSync(at('dir/inner'), { recursive: true });
  fs.writeFileSync(at('dir/inner/kept'), 'kept');
  fs.symlinkSync(at('dir'), at('dir-link'));
  for (const remove of [
    () => fs.rmSync(at('dir-link') + '/', { recursive: true }),
    () => fs.promises.rm(at('dir-link') + '/', { recursive: true, force: true }),
    () => fs.rmSync(at('dir-link') + '/.', { recursive: true }),
  ]) {
    await assert.rejects(async () => remove(), (e) => e.code === 'ENOTDIR');
    assert.strictEqual(text('dir/inner/kept'), 'kept');
    assert.ok(fs.lstatSync(at('dir-link')).isSymbolicLink());
  }

  // The destination's folder is the source reached through a link.
  assert.throws(() => fs.cpSync(at('dir'), at('dir-link') + '/copy', { recursive: true }),
    (e) => e.code === 'ERR_FS_CP_EINVAL' && e.errno === 22 && e.syscall === 'cp');
  await assert.rejects(fs.promises.cp(at('dir'), at('dir-link') + '/inner/copy', { recursive: true }),
    (e) => e.code === 'ERR_FS_CP_EINVAL');
  assert.deepStrictEqual(fs.readdirSync(at('dir')).sort(), ['inner']);
  assert.deepStrictEqual(fs.readdirSync(at('dir/inner')), ['kept']);
}

function watchers() {
  for (const path of [at('file'), at('missing'), at('file') + '/below']) {
    assert.throws(() => fs.watch(path), { message: `ENOENT: no such file or directory, watch '${path}'` });
  }
}

async function throwingRead() {
  const boom = new Error('read refused');
  const stream = fs.createReadStream(null, {
    fd: { fd: 7, read() { throw boom; }, close: () => Promise.resolve() },
  });
  const events = [];
  stream.on('error', (e) => events.push(e === boom ? 'error' : e.message));
  stream.on('data', () => events.push('data'));
  await new Promise((resolve) => stream.on('close', resolve));
  assert.deepStrictEqual(events, ['error']);
}

descriptors()
  .then(links)
  .then(watchers)
  .then(throwingRead)
  .then(() => console.log('ok'))
  .finally(() => fs.rmSync(root, { recursive: true, force: true }));
