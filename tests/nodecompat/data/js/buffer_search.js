const h = Buffer.from('abcab');
check('indexOf ab', h.indexOf('ab'), 0);
check('indexOf from 1', h.indexOf('ab', 1), 3);
check('indexOf from -2', h.indexOf('ab', -2), 3);
check('indexOf from -10', h.indexOf('ab', -10), 0);
check('indexOf from 10', h.indexOf('ab', 10), -1);
check('lastIndexOf', h.lastIndexOf('ab'), 3);
check('lastIndexOf 2', h.lastIndexOf('ab', 2), 0);
check('lastIndexOf -10', h.lastIndexOf('ab', -10), -1);
check('lastIndexOf 10', h.lastIndexOf('ab', 10), 3);
check('includes', [h.includes('ca'), h.includes('zz')], [true, false]);
check('indexOf 354', h.indexOf(354), 1);
check('indexOf -1 seeks ff', Buffer.from([1, 0xff]).indexOf(-1), 1);
check('indexOf array', h.indexOf([0x63]), 2);
check('indexOf hex', h.indexOf('6162', 'hex'), 0);
check('indexOf hex 3rd', h.indexOf('6263', 0, 'hex'), 1);
check('indexOf Buffer', h.indexOf(Buffer.from('ca')), 2);
check('encoding ignored for non-strings', h.indexOf(Buffer.from('b'), 0, 'nope'), 1);
throws('indexOf bad hex', () => h.indexOf('zz', 'hex'), 'TypeError', 'Buffer search value or encoding is invalid');
throws('indexOf true', () => h.indexOf(true), 'TypeError', 'Buffer search value or encoding is invalid');
throws('indexOf none', () => h.indexOf(), 'TypeError', 'Buffer search requires a value');
throws('search receiver', () => Buffer.prototype.indexOf.call({}, 1), 'TypeError', 'Buffer search called on incompatible receiver');
throws('byteOffset throws', () => h.indexOf('a', { valueOf() { throw new Error('boom'); } }), 'Error', 'boom');
check('empty needle', [h.indexOf(''), h.indexOf('', 9), h.lastIndexOf('')], [0, 5, 5]);
check('lastIndexOf NaN and null', [h.lastIndexOf('ab', NaN), h.lastIndexOf('ab', null), h.lastIndexOf('b', null)], [0, 0, -1]);
const big = Buffer.alloc(100);
big[3] = big[70] = 7;
big[4] = big[71] = 8;
check('two-byte needle', [big.lastIndexOf(Buffer.from([7, 8])), big.lastIndexOf(Buffer.from([7, 8]), 69),
                          big.lastIndexOf(Buffer.from([7, 8]), 2)], [70, 3, -1]);

const a = Buffer.from([1, 2]);
check('equals', [a.equals(Buffer.from([1, 2])), a.equals(new Uint8Array([1, 2]).buffer), a.equals(new Uint16Array([513])),
                 a.equals([1, 2]), a.equals()], [true, true, true, true, false]);
// Text in place of bytes is a mistake, not a comparison that is always false.
check('equals text', (() => { try { return a.equals('ab'); } catch (e) { return [e.name, e.code, e.message]; } })(),
      ['TypeError', 'ERR_INVALID_ARG_TYPE',
       'The "otherBuffer" argument must be an instance of Buffer or Uint8Array. Received type string (\'ab\')']);
throws('equals receiver', () => Buffer.prototype.equals.call('x', a), 'TypeError', 'Buffer.equals called on incompatible receiver');
check('compare', [Buffer.compare(a, Buffer.from([1, 3])), Buffer.compare(a, Buffer.from([1, 2, 0])),
                  Buffer.compare(Buffer.from([2]), Buffer.from([1, 0xff])), Buffer.compare(Buffer.from([0x80]), Buffer.from([0x7f]))],
      [-1, -1, 1, 1]);
const x = Buffer.alloc(64, 5), y = Buffer.alloc(64, 5);
check('64 equal', Buffer.compare(x, y), 0);
y[40] = 6;
check('byte 40', [x.compare(y), y.compare(x)], [-1, 1]);
throws('compare one', () => Buffer.compare(a), 'TypeError', 'Buffer.compare requires two Uint8Array values');
throws('compare string', () => Buffer.compare(a, 'x'), 'TypeError', 'Buffer.compare requires Uint8Array values');
throws('proto compare none', () => a.compare(), 'TypeError', 'Buffer.compare requires a target');
throws('proto compare plain', () => Buffer.prototype.compare.call({}, a), 'TypeError', 'Buffer.compare requires Uint8Array values');
report();
