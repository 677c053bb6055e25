// BroadcastChannel within one context: every other open channel of the name gets a copy,
// never the sender; onmessage runs before the listeners; a closed channel refuses posts
// and keeps nothing alive, even when referenced after close (the runner must end).
const assert = require('assert');
const { BroadcastChannel } = require('worker_threads');

const a = new BroadcastChannel('room');
const b = BroadcastChannel('room');
const c = new BroadcastChannel('room');
const elsewhere = new BroadcastChannel('hall');
const hallMarker = new BroadcastChannel('hall');
const log = [];
a.on('message', (e) => { log.push(`a ${e.data.n}`); settled(); });
b.onmessage = (e) => log.push(`b.onmessage ${e.type} ${e.data.n} ${e.target === b}`);
b.on('message', (e) => { log.push(`b.listener ${e.data.n}`); settled(); });
c.addEventListener('message', (e) => { log.push(`c ${e.data.n}`); settled(); });
elsewhere.on('message', (e) => { log.push(`hall ${e.data.n}`); settled(); });

const sent = { n: 1 };
a.postMessage(sent);
assert.deepStrictEqual(log, []); // never during the post

// Once the first post's three copies are in, a marker goes out on each name: a copy the
// first post gave its sender or the other name would stand before the markers' copies,
// since one context takes its messages in the order they were posted.
let markersSent = false;
function settled() {
  if (log.length === 3 && !markersSent) {
    markersSent = true;
    c.postMessage({ n: 2 });
    hallMarker.postMessage({ n: 2 });
  }
  if (log.length !== 7) return;
  assert.deepStrictEqual(log.slice(0, 3).sort(), ['b.listener 1', 'b.onmessage message 1 true', 'c 1']);
  assert.deepStrictEqual(log.slice(3).sort(), ['a 2', 'b.listener 2', 'b.onmessage message 2 true', 'hall 2']);
  setImmediate(closeAll);
}

function closeAll() {
  assert.strictEqual(a.unref(), a);
  assert.strictEqual(a.hasRef(), false);
  assert.strictEqual(a.ref(), a);
  assert.strictEqual(a.hasRef(), true);
  for (const channel of [a, b, c, elsewhere, hallMarker]) channel.close();
  assert.throws(() => a.postMessage(1), (e) => e instanceof TypeError && e.message === 'BroadcastChannel is closed or foreign');
  assert.strictEqual(a.hasRef(), false);
  a.ref();
  assert.strictEqual(a.hasRef(), false);
  console.log('broadcast ok');
}
