// oracle: node
// util.format and console.log: only a directive takes an argument ("%" before anything
// else is text, as in percent-encoded URLs and percentages), %j is JSON, %c prints nothing,
// and %o / %O print the structured form.
const util = require('util');
const circular = { name: 'c' };
circular.self = circular;
class Point { constructor() { this.x = 1; this.y = 2; } }
const rows = [
  ['a%2Fb', 'X', 'Y'], ['100%', 'X'], ['%zz', 'X'], ['50% off', 'X'], ['%5C', 'X'], ['%s %2F', 'A', 'B', 'C'],
  ['%%2F', 'X'], ['progress 10%done', 'next'], ['%%'], ['%s %s', 'a'], ['%', 'x'], ['a%', 1],
  ['%c|%s', 'color: red', 'text'], ['%j|', { a: 1 }], ['%j', circular], ['%j', undefined], ['%j', 'q'],
  ['%o|', [1]], ['%O|', { a: 1 }], ['%O', 'it\'s'], ['%O', 'say "it\'s"'], ['%O', -0], ['%O', 5n], ['%O', null],
  ['%O', [undefined, null, true]], ['%O', { a: { b: { c: { d: 1 } } } }], ['%o', { a: { b: { c: { d: { e: { f: 1 } } } } } }],
  ['%O', new Map([[1, 'one'], ['k', { v: [] }]])], ['%O', new Set(['a', 2])], ['%O', circular], ['%O', new Point()],
  ['%O', Object.create(null)], ['%O', { 'key-with-dash': 1, [Symbol('s')]: 2 }], ['%O', [1, , 3]],
  ['%O', Array.from({ length: 30 }, (_, i) => i * 7)], ['%O', { text: 'x'.repeat(70), more: 'y'.repeat(20) }],
  ['%O', new Date(0)], ['%O', /re/g], ['%O', [[1, [2, [3, [4]]]]]], ['%O', new Uint8Array([1, 2])],
  ['%O', Buffer.from('hi')], ['%O', function named() {}], ['%O', class K {}], ['%O', { f() {} }],
];
for (const args of rows) console.log(JSON.stringify(util.format(...args)));
console.log('a%2Fb', 'X', 'Y');
console.log('%o and %O', { n: 1 }, ['x']);
