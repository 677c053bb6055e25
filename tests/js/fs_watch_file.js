// fs.watchFile and fs.unwatchFile: the stats listeners receive, registrations per path,
// argument handling, and listeners that change the watch while it delivers.
'use strict';
const assert = require('assert');
const fs = require('fs');
const os = require('os');

const root = fs.mkdtempSync(os.tmpdir() + '/fs-watchfile-');
const file = root + '/f.txt';
const after = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const fast = { interval: 20 };

async function main() {
  const calls = [];
  const listener = (current, previous) => calls.push([current, previous]);
  fs.watchFile(file, fast, listener);
  fs.watchFile(file, listener);
  await after(80);
  // Made whole under another name and moved in: a poll between creation and the write would
  // otherwise see an empty file first and report twice.
  fs.writeFileSync(file + '.part', 'abc');
  fs.renameSync(file + '.part', file);
  await after(120);
  assert.strictEqual(calls.length, 2);
  const [current, previous] = calls[0];
  assert.deepStrictEqual(Object.keys(current), ['size', 'mtimeMs', 'atimeMs', 'ctimeMs', 'isDirectory', 'isFile']);
  assert.strictEqual(current.size, 3);
  assert.strictEqual(current.isFile(), true);
  assert.deepStrictEqual([previous.size, previous.mtimeMs, previous.atimeMs, previous.ctimeMs, previous.isFile()],
                         [0, 0, 0, 0, false]);

  // Only the access time changes: nothing.
  fs.utimesSync(file, 1000, 2000);
  await after(120);
  calls.length = 0;
  fs.utimesSync(file, 5000, 2000);
  await after(120);
  assert.strictEqual(calls.length, 0, JSON.stringify(calls.map(([c, p]) => [c.size, c.mtimeMs, p.size, p.mtimeMs])));

  fs.unwatchFile(file, listener);  // both registrations
  fs.writeFileSync(file, 'abcdef');
  await after(120);
  assert.strictEqual(calls.length, 0, JSON.stringify(calls.map(([c, p]) => [c.size, c.mtimeMs, p.size, p.mtimeMs])));

  // A relative and an absolute text are two watched paths.
  process.chdir(root);
  const seen = [];
  fs.watchFile('f.txt', fast, () => seen.push('relative'));
  fs.watchFile(file, fast, () => seen.push('absolute'));
  await after(80);
  fs.unlinkSync(file);
  await after(120);
  assert.deepStrictEqual(seen.sort(), ['absolute', 'relative']);
  fs.unwatchFile('f.txt');
  fs.unwatchFile(file);
  fs.unwatchFile(root + '/never-watched');
  fs.unwatchFile();

  // A listener that unwatches during delivery: the rest of that event is dropped.
  const order = [];
  fs.watchFile(file, fast, () => { order.push('first'); fs.unwatchFile(file); });
  fs.watchFile(file, fast, () => order.push('second'));
  await after(80);
  fs.writeFileSync(file, 'x');
  await after(120);
  assert.deepStrictEqual(order, ['first']);
  // A listener that watches again during delivery.
  const again = [];
  const relisten = () => { again.push('relisten'); fs.watchFile(file, fast, () => again.push('added')); };
  fs.watchFile(file, fast, relisten);
  await after(80);
  fs.appendFileSync(file, 'y');
  await after(120);
  fs.appendFileSync(file, 'z');
  await after(120);
  fs.unwatchFile(file);
  assert.deepStrictEqual(again, ['relisten', 'relisten', 'added']);

  assert.throws(() => fs.watchFile(file), { name: 'Error', message: 'watchFile requires a path and listener' });
  for (const args of [[{ interval: 100 }], ['utf8', () => {}], [{}, 'not a function']]) {
    assert.throws(() => fs.watchFile(file, ...args), { message: 'watchFile listener must be a function' });
  }
  assert.throws(() => fs.watchFile(file, { get interval() { throw new SyntaxError('x'); } }, () => {}), SyntaxError);

  // Unwatching a path polled once a minute returns at once.
  fs.watchFile(file, { interval: 60000 }, () => {});
  await after(20);
  const started = Date.now();
  fs.unwatchFile(file);
  assert.ok(Date.now() - started < 30000, 'unwatchFile waits for no poll');
  fs.rmSync(root, { recursive: true });
}

main().catch((e) => {
  fs.rmSync(root, { recursive: true, force: true });
  console.error(e);
  process.exit(1);  // watchers left by the failed step would keep the run alive
});
