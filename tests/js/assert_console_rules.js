// assert and console rules of this system that differ from Node's texts: generated
// messages, rethrown mismatches, returned errors, CallTracker, and console lines
// written through a stream.
const assert = require('assert');
const { Console } = require('console');

try {
  assert.equal(1, 2);
} catch (e) {
  assert.deepStrictEqual([e.name, e.message, e.code, e.generatedMessage, e.operator], ['AssertionError', '1 == 2', 'ERR_ASSERTION', true, '==']);
}
assert.throws(() => assert.throws(() => { throw new TypeError('t'); }, RangeError), TypeError);
assert.strictEqual(assert.throws(() => { throw new Error('m'); }, /m/).message, 'm');
assert.throws(() => assert.throws(() => {}), { message: 'Missing expected exception', operator: 'throws' });
assert.throws(() => assert.doesNotThrow(() => { throw new Error('x'); }), { message: 'Got unwanted exception' });
assert.throws(() => assert.match('abc', 'b'), { name: 'TypeError', message: 'regexp must be a RegExp' });
assert.throws(() => assert.throws('nope'), { name: 'TypeError', message: 'fn must be a function' });
assert.throws(() => assert.throws(() => {}, 5), { message: 'The expected argument must be a RegExp, function, or object' });
assert.throws(() => assert.ifError(new Error('e')), { message: 'ifError got unwanted exception: Error: e' });
assert.throws(() => assert.deepStrictEqual(Object.create(null), {}), { code: 'ERR_ASSERTION' });
assert.throws(() => assert.fail('why'), { message: 'why', operator: 'fail' });
assert.throws(() => assert.fail(1, 2, undefined, '>'), { message: '1 > 2' });
assert.deepEqual({ a: 1 }, { a: '1' });
assert.throws(() => assert.deepStrictEqual({ a: 1 }, { a: '1' }));

const tracker = new assert.CallTracker();
const twice = tracker.calls((x) => x * 2, 2);
assert.strictEqual(twice(4), 8);
assert.deepStrictEqual(tracker.report().map((r) => [r.actual, r.exact]), [[1, 2]]);
assert.throws(() => tracker.verify(), { operator: 'CallTracker.verify',
  message: 'Function(s) were not called the expected number of times' });
twice(1);
tracker.verify();

const lines = [];
const stream = { write: (text) => lines.push(text) };
const c = new Console({ stdout: stream });
c.count();
c.count();
c.countReset('nope');
c.group();
c.log('in %d', 5);
c.groupEnd();
c.groupEnd();
c.log('out');
c.assert(false);
c.assert(true, 'never');
c.timeEnd('x');
c.table(5);
assert.deepStrictEqual(lines, ['default: 1\n', 'default: 2\n', "Count for 'nope' does not exist\n", '  in 5\n',
  'out\n', 'Assertion failed\n', "No such label 'x'\n", '5\n']);
assert.throws(() => Console({}), { name: 'TypeError', message: 'Console expects a writable stdout stream' });
assert.strictEqual(require('console'), console);
assert.strictEqual(console.__nodeCompatConsoleInstalled, true);
