// BroadcastChannel within one context: every other open channel of the name gets a copy,
// never the sender; onmessage runs before the listeners; a closed channel refuses posts
// and keeps nothing alive, even when referenced after close (the runner must end).
const assert = require('assert');
const { BroadcastChannel } = require('worker_threads');

const a = new BroadcastChannel('room');
const b = BroadcastChannel('room');
const c = new BroadcastChannel('room');
const elsewhere = new BroadcastChannel('hall');
const log = [];
a.on('message', () => log.push('a'));
b.onmessage = (e) => log.push(`b.onmessage ${e.type} ${e.data.n} ${e.target === b}`);
b.on('message', (e) => log.push(`b.listener ${e.data.n}`));
c.addEventListener('message', (e) => log.push(`c ${e.data.n}`));
elsewhere.on('message', () => log.push('hall'));

const sent = { n: 1 };
a.postMessage(sent);
assert.deepStrictEqual(log, []); // never during the post

setTimeout(() => {
  assert.deepStrictEqual(log.sort(), ['b.listener 1', 'b.onmessage message 1 true', 'c 1'].sort());
  assert.strictEqual(a.unref(), a);
  assert.strictEqual(a.hasRef(), false);
  assert.strictEqual(a.ref(), a);
  assert.strictEqual(a.hasRef(), true);
  for (const channel of [a, b, c, elsewhere]) channel.close();
  assert.throws(() => a.postMessage(1), (e) => e instanceof TypeError && e.message === 'BroadcastChannel is closed or foreign');
  assert.strictEqual(a.hasRef(), false);
  a.ref();
  assert.strictEqual(a.hasRef(), false);
  console.log('broadcast ok');
}, 20);
