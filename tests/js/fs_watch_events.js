// fs.watch: what listeners receive for changes in the folder, the option and listener
// arguments, the error for a missing folder, and the order and once-only delivery of the
// close listeners.
'use strict';
const assert = require('assert');
const fs = require('fs');
const os = require('os');

const root = fs.mkdtempSync(os.tmpdir() + '/fs-watch-');
const after = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Resolves once `condition` holds; the runner's time limit ends a wait that never does.
async function until(condition) {
  while (!condition()) await after(5);
}

// Watches `folder` with the arguments, runs `action` and gives the listener's calls. A
// marker file made in the folder afterwards ends the record: one watcher reports changes
// in the order they happened, so whatever the action caused comes before the marker.
let markers = 0;
async function record(folder, args, action) {
  const calls = [];
  const marker = 'marker-' + ++markers;
  let marked = false;
  const watcher = fs.watch(folder, ...args, (...call) => {
    if (marked) return;
    if (call[1] === marker) marked = true;
    else calls.push(call);
  });
  action();
  fs.writeFileSync(folder + '/' + marker, '');
  await until(() => marked);
  watcher.close();
  fs.rmSync(folder + '/' + marker);
  return calls.map(([event, name, extra]) => [event, name].concat(extra ? [extra.oldFilename] : []));
}

async function main() {
  fs.writeFileSync(root + '/a.txt', 'a');
  assert.deepStrictEqual(await record(root, [], () => fs.renameSync(root + '/a.txt', root + '/b.txt')),
                         [['rename', 'b.txt', 'a.txt']]);
  assert.deepStrictEqual(await record(root, ['utf8'], () => fs.appendFileSync(root + '/b.txt', 'x')),
                         [['change', 'b.txt']]);

  fs.mkdirSync(root + '/sub');
  const inSub = () => fs.appendFileSync(root + '/sub/file.txt', 'x');
  fs.writeFileSync(root + '/sub/file.txt', '');
  assert.deepStrictEqual(await record(root, [{ recursive: 1 }], inSub), []);
  assert.deepStrictEqual(await record(root, [{ recursive: true }], inSub), [['change', 'sub/file.txt']]);
  assert.deepStrictEqual(await record(root, [{ recursive: true }, { recursive: false }], inSub), []);

  assert.throws(() => fs.watch(root + '/missing'),
                { name: 'Error', message: `ENOENT: no such file or directory, watch '${root}/missing'` });
  assert.throws(() => fs.watch(), { message: 'watch requires a path' });
  assert.throws(() => fs.watch(root, { get recursive() { throw new RangeError('getter'); } }), RangeError);

  // Close: the events already queued come first, the close listeners run once, later.
  const seen = [];
  const watcher = fs.watch(root);
  assert.deepStrictEqual(Object.keys(watcher), ['_id', '_listeners', 'on', 'close']);
  assert.strictEqual(watcher.on('change', (event, name) => seen.push(event + ' ' + name)), null);
  watcher.on('rename', () => seen.push('rename listener'));
  watcher.on('close', (...args) => seen.push('close ' + args.length));
  assert.throws(() => watcher.on('close'), { name: 'TypeError', message: 'Expected at least 2 arguments but received 1' });
  fs.writeFileSync(root + '/c.txt', 'c');
  await until(() => seen.length === 2);
  watcher.close();
  watcher.close();
  seen.push('closed');
  await until(() => seen.length === 4);
  await after(50);
  assert.deepStrictEqual(seen, ['rename c.txt', 'change c.txt', 'closed', 'close 0']);
  // Once closed the object takes no listeners.
  watcher.on('change', () => {});
  assert.strictEqual(watcher._listeners.change.length, 1);

  // A listener list replaced by something else delivers nothing; a throwing listener does
  // not stop the others.
  const other = [];
  const quiet = fs.watch(root, () => other.push('first'));
  quiet.on('change', () => { throw new Error('listener fault'); });
  quiet.on('change', () => other.push('third'));
  process.once('uncaughtException', (e) => other.push('uncaught ' + e.message));
  fs.writeFileSync(root + '/d.txt', '');
  await until(() => other.length === 3);
  quiet._listeners = 5;
  fs.writeFileSync(root + '/e.txt', '');
  await after(150);
  quiet.close();
  assert.deepStrictEqual(other, ['first', 'uncaught listener fault', 'third']);
  fs.rmSync(root, { recursive: true });
}

main().catch((e) => {
  fs.rmSync(root, { recursive: true, force: true });
  console.error(e);
  process.exitCode = 1;
});
