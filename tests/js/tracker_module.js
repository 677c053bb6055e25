// runner-options: --host-modules
// The tracker module's argument rules that need no collector: every export returns null,
// missing arguments fail with the binding layer's TypeError, a relay host is refused, and
// nothing is sent while no measurement id is configured.
const assert = require('assert');
const fs = require('fs');
const os = require('os');
const path = require('path');

(async () => {
  const tracker = await import('tracker');
  assert.deepStrictEqual(Object.keys(tracker).sort(), [
    'fireEvent', 'fireEvents', 'init', 'pageView', 'setActive', 'setAppTitle', 'setEnabled',
    'setUserProperties', 'setUserProperty', 'startSession',
  ]);
  // Before init nothing is configured: events go nowhere and nothing fails.
  for (const call of [() => tracker.fireEvent('x', { a: 1 }), () => tracker.pageView('home'),
                      () => tracker.startSession(), () => tracker.fireEvents([{ name: 'y' }]),
                      () => tracker.setActive(true), () => tracker.setActive(false), () => tracker.init(),
                      () => tracker.init('G-1'), () => tracker.fireEvent()]) {
    assert.strictEqual(call(), null);
  }
  const arity = (needed, got) => ({ name: 'TypeError', message: `Expected at least ${needed} arguments but received ${got}` });
  assert.throws(() => tracker.setEnabled(), arity(1, 0));
  assert.throws(() => tracker.setActive(), arity(1, 0));
  assert.throws(() => tracker.setAppTitle(), arity(1, 0));
  assert.throws(() => tracker.pageView(), arity(1, 0));
  assert.throws(() => tracker.setUserProperty('k'), arity(2, 1));
  // The lone argument is converted before the count is checked.
  assert.throws(() => tracker.setUserProperty({ toString() { throw new Error('converted'); } }), /converted/);
  assert.throws(() => tracker.pageView(Symbol('s')), TypeError);

  const relay = { name: 'TypeError', message: 'analytics verification relay is unavailable in shipping builds' };
  assert.throws(() => tracker.init({ measurementId: '', proxy: { host: 'relay.test', port: 9 } }), relay);
  // An empty measurement id keeps every report at home; the id is still stored.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tracker-'));
  assert.strictEqual(tracker.init({ measurementId: '', storageDirectory: dir, proxy: { host: '' } }), null);
  const id = fs.readFileSync(path.join(dir, 'analytics_client_id'), 'utf8');
  assert.match(id, /^[1-9][0-9]*\.[1-9][0-9]*\n$/);
  assert.strictEqual(fs.readFileSync(path.join(dir, 'analytics_client_id.first_open_pending'), 'utf8'), id);
  assert.strictEqual(tracker.fireEvent('x'), null);
  assert.throws(() => tracker.setUserProperties({ a: 'x', b: 2 }), /type must be string, but is number/);
  assert.throws(() => tracker.setUserProperties([1]), /type must be string, but is number/);
  assert.throws(() => tracker.setUserProperties(['x']), /cannot use key\(\) for non-object iterators/);
  assert.strictEqual(tracker.setUserProperties([]), null);
  assert.strictEqual(tracker.setUserProperties('not an object'), null);
  // A value that contains itself is refused, not walked for ever; so is one nested too deep.
  const cyclic = { a: [] };
  cyclic.a.push(cyclic);
  assert.throws(() => tracker.fireEvent('x', cyclic), { name: 'TypeError', message: 'Converting circular structure to JSON' });
  assert.throws(() => tracker.setUserProperties(cyclic), TypeError);
  let deep = {};
  for (let i = 0; i < 5000; i++) deep = { deep };
  assert.throws(() => tracker.fireEvent('x', deep), RangeError);
  const shared = { n: 1 };
  assert.strictEqual(tracker.fireEvent('x', { one: shared, two: [shared, shared] }), null);
  fs.rmSync(dir, { recursive: true });
  console.log('ok');
})().catch((e) => {
  console.log('FAILED', e && e.stack || e);
  process.exitCode = 1;
});
