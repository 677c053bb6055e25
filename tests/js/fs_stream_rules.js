// File streams where this system's rules differ from Node's: a range that starts after
// its end is empty, a stream destroyed while opening never opens, and a stream without
// autoClose leaves its descriptor open even when destroyed.
'use strict';
const assert = require('assert');
const fs = require('fs');
const os = require('os');

const root = fs.mkdtempSync(os.tmpdir() + '/fs-stream-rules-');
const at = (name) => root + '/' + name;
const finished = (stream, event = 'close') => new Promise((resolve) => stream.once(event, resolve));

async function main() {
  fs.writeFileSync(at('letters'), 'abcdefg');

  const empty = fs.createReadStream(at('letters'), { start: 5, end: 4 });
  const chunks = [];
  empty.on('data', (c) => chunks.push(c));
  await finished(empty, 'end');
  assert.deepStrictEqual(chunks, []);

  const early = fs.createReadStream(at('letters'));
  const events = [];
  for (const name of ['open', 'ready', 'close']) early.on(name, () => events.push(name));
  early.destroy();
  await finished(early);
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.deepStrictEqual(events, ['close']);

  const kept = fs.createReadStream(at('letters'), { autoClose: false });
  kept.resume();
  await finished(kept, 'end');
  const fd = kept.fd;
  kept.destroy();
  await finished(kept);
  assert.strictEqual(fs.fstatSync(fd).size, 7);
  fs.closeSync(fd);

  // A FileHandle given as fd is used itself and closed with the stream; a WriteStream's
  // `encoding` leaves string chunks in UTF-8.
  const handle = await fs.promises.open(at('out'), 'w');
  const ws = fs.createWriteStream(null, { fd: handle, encoding: 'latin1' });
  ws.end('é');
  await finished(ws);
  assert.strictEqual(fs.readFileSync(at('out'), 'hex'), 'c3a9');
  assert.throws(() => handle.close(), { code: 'EBADF' });
  assert.throws(() => fs.createReadStream(null, { fd: 99999 }), { code: 'EBADF', syscall: 'open' });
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
