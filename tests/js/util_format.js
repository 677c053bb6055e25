// util.format and util.inspect: their own rules, which differ from Node's on purpose
// (inspect gives no quotes, %d of a fraction is NaN).
const assert = require('assert');
const util = require('util');
const f = util.format;
const cases = [
  [[], ''], [[1, 2], '1 2'], [['a', 'b'], 'a b'], [['%s'], '%s'], [['100%'], '100%'], [['%%s', 1], '%s 1'],
  [['%d', 3.5], 'NaN'], [['%d', '42'], '42'], [['%i', -0], '0'], [['%d', '-007'], '-7'],
  [['%d', '99999999999999999999'], 'NaN'], [['%f', 1000000], '1e+06'], [['%f', 0.00001], '1e-05'],
  [['%f', 0.0001], '0.0001'], [['%f', 3.14159265], '3.14159'], [['%f', 'abc'], 'NaN'],
  [['%j', { a: 1 }], '{"a":1}'], [['%o x', 1, 2], '1 x 2'], [[{}, '%s'], '[object Object] %s'],
  [['%s %s', 'a'], 'a %s'], [['a%', 1], 'a% 1'], [[null, undefined, true], 'null undefined true'],
  [[Symbol('s')], ''], [[[1, [2, 3]]], '1,2,3'],
];
cases.forEach(([args, expected], i) => assert.strictEqual(f(...args), expected, `case ${i}`));
assert.strictEqual(util.formatWithOptions({}), '');
assert.strictEqual(util.formatWithOptions({ colors: true }, '%d!', 7), '7!');
assert.strictEqual(util.inspect(Buffer.from([1, 2, 255])), 'Buffer [1, 2, 255]');
assert.strictEqual(util.inspect(Buffer.alloc(0)), 'Buffer []');
assert.strictEqual(util.inspect('str'), 'str');
assert.strictEqual(util.noop(1), null);
assert.strictEqual(util.promisify(5), undefined);
assert.strictEqual(util.callbackify('x'), undefined);
assert.strictEqual(util.types.isProxy(new Proxy({}, {})), false);
assert.strictEqual(util.types.isPromise({ then() {}, catch() {} }), true);
assert.strictEqual(util.types.isBooleanObject(true), true);
assert.strictEqual(util.types.isBoxedPrimitive(true), false);
assert.strictEqual(util.types.isTypedArray(new DataView(new ArrayBuffer(1))), false);
assert.strictEqual(util.types.isMapIterator(new Map().keys()), true);
assert.throws(() => util.callbackify(() => 1)(), { name: 'TypeError', message: 'callbackify requires a callback' });

const results = [];
const p = util.promisify((a, cb) => cb(null, a, 2));
const one = util.promisify((cb) => cb(null));
const bad = util.promisify((cb) => cb(new Error('no')));
const thrower = util.promisify(() => { throw new Error('sync'); });
let sync = true;
util.callbackify(() => 5)((err, v) => results.push(['cb', err, v, sync]));
sync = false;
Promise.all([p(1), one(), bad().catch((e) => e.message), thrower().catch((e) => e.message)]).then((v) => {
  assert.deepStrictEqual(v, [[1, 2], undefined, 'no', 'sync']);
  assert.deepStrictEqual(results, [['cb', null, 5, false]]);
  console.log('util format ok');
});
