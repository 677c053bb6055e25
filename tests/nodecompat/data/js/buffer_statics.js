check('from base64', Buffer.from('aGk=', 'base64'), bytes('68 69'));
check('from utf8', Buffer.from('\u00e9'), bytes('c3 a9'));
check('from latin1', Buffer.from('\u00e9', 'latin1'), bytes('e9'));
check('from null encoding', Buffer.from('abc', null), bytes('61 62 63'));
throws('from bad hex', () => Buffer.from('zz', 'hex'), 'TypeError', 'Unknown encoding: hex');
throws('from foo', () => Buffer.from('abc', 'foo'), 'TypeError', 'Unknown encoding: foo');
throws('from base64url', () => Buffer.from('YQ', 'base64url'), 'TypeError', 'Unknown encoding: base64url');
check('from array', Buffer.from([1, 256, -1]), bytes('01 00 ff'));
const u16 = new Uint16Array([513]);
const copied = Buffer.from(u16);
u16[0] = 0;
check('from typed array copies its element values', copied, bytes('01'));
const ab = new ArrayBuffer(8);
const shared = Buffer.from(ab);
new Uint8Array(ab)[0] = 9;
check('from ArrayBuffer shares', [shared.length, shared[0]], [8, 9]);
check('from ArrayBuffer offset', Buffer.from(ab, 2).length, 6);
check('from ArrayBuffer offset+length', Buffer.from(ab, 2, 3).byteOffset, 2);
throws('from offset 9', () => Buffer.from(ab, 9), 'RangeError', 'Buffer.from offset is out of range');
throws('from offset -1', () => Buffer.from(ab, -1), 'RangeError', 'Buffer.from offset is out of range');
throws('from length 7', () => Buffer.from(ab, 2, 7), 'RangeError', 'Buffer.from length is out of range');
for (const [label, v] of [['number', 5], ['array-like', { length: 2 }], ['DataView', new DataView(ab)],
                          ['SharedArrayBuffer', new SharedArrayBuffer(2)], ['toJSON shape', { type: 'Buffer', data: [1] }],
                          ['null', null], ['boolean', true]]) {
  throws('from ' + label, () => Buffer.from(v), 'TypeError', 'Unsupported Buffer.from input', 'ERR_INVALID_ARG_TYPE');
}
const detached = new ArrayBuffer(4);
detached.transfer();
throws('from detached', () => Buffer.from(detached), 'TypeError', 'Unsupported Buffer.from input');
throws('from none', () => Buffer.from(), 'TypeError', 'Buffer.from requires a value');

check('alloc text', Buffer.alloc(3, 'ab'), bytes('61 62 61'));
check('alloc 257', Buffer.alloc(3, 257), bytes('01 01 01'));
check('alloc null and true', [Buffer.alloc(2, null), Buffer.alloc(2, true)], [bytes('00 00'), bytes('01 01')]);
check('alloc array', Buffer.alloc(3, [1, 2]), bytes('01 02 01'));
check('alloc empty text', Buffer.alloc(2, ''), bytes('00 00'));
check('alloc hex', Buffer.alloc(3, '0a', 'hex'), bytes('0a 0a 0a'));
const caught = (fn) => { try { fn(); return 'no error'; } catch (e) { return [e.name, e.code, e.message]; } };
check('alloc -1', caught(() => Buffer.alloc(-1)), ['RangeError', 'ERR_OUT_OF_RANGE',
      'The value of "size" is out of range. It must be >= 0 && <= 4294967296. Received -1']);
throws('alloc bad hex', () => Buffer.alloc(2, 'zz', 'hex'), 'TypeError', 'Unknown encoding: hex');
check('alloc none', caught(() => Buffer.alloc()), ['TypeError', 'ERR_INVALID_ARG_TYPE',
      'The "size" argument must be of type number. Received undefined']);
// Every fill shape at lengths around the pattern's and the doubling copies' steps, against
// the pattern repeated byte by byte.
for (const [label, pattern, args] of [['byte', [0x7f], [0x7f]], ['two', [1, 2], ['0102', 'hex']],
                                      ['three', [0x78, 0x79, 0x7a], [Buffer.from('xyz')]],
                                      ['long', Array.from('abcdefghijklmnopq', (c) => c.charCodeAt(0)), ['abcdefghijklmnopq']]]) {
  for (const n of [0, 1, 2, 3, 4, 16, 17, 18, 33, 1000, 65537]) {
    const got = Buffer.alloc(n, ...args);
    let bad = got.length === n ? -1 : n;
    for (let i = 0; i < got.length && bad < 0; ++i) if (got[i] !== pattern[i % pattern.length]) bad = i;
    check('alloc fill ' + label + ' ' + n, bad, -1);
  }
}
check('alloc zeros', [Buffer.alloc(70000).every((b) => b === 0), Buffer.allocUnsafe(70000).every((b) => b === 0)], [true, true]);
throws('alloc past the engine', () => Buffer.alloc(2 ** 31), 'RangeError', 'invalid array buffer length');
check('allocUnsafe', [Buffer.allocUnsafe(2), Buffer.allocUnsafeSlow(1, 7)], [bytes('00 00'), bytes('07')]);

check('byteLength', [Buffer.byteLength('\u00e9'), Buffer.byteLength('aGk=', 'base64'), Buffer.byteLength(new Uint16Array(3)),
                     Buffer.byteLength(new ArrayBuffer(8)), Buffer.byteLength(5), Buffer.byteLength(), Buffer.byteLength('ab', null)],
      [2, 2, 6, 8, 0, 0, 2]);
throws('byteLength bad hex', () => Buffer.byteLength('abc', 'hex'), 'TypeError', 'Unknown encoding: hex');

const p = Buffer.from([1, 2]), q = Buffer.from([3]);
check('concat', Buffer.concat([p, q]), bytes('01 02 03'));
check('concat total 2', Buffer.concat([p, q], 2), bytes('01 02'));
check('concat total 5', Buffer.concat([p, q], 5), bytes('01 02 03 00 00'));
check('concat empty', Buffer.concat([]).length, 0);
check('concat array element', Buffer.concat([[1, 2]]), bytes('01 02'));
check('concat proxy of array', Buffer.concat(new Proxy([p], {})), bytes('01 02'));
throws('concat string element', () => Buffer.concat(['a']), 'TypeError', 'Buffer.concat expects ArrayBufferView-compatible values',
       'ERR_INVALID_ARG_TYPE');
throws('concat string', () => Buffer.concat('ab'), 'TypeError', 'Buffer.concat expects an array', 'ERR_INVALID_ARG_TYPE');
let reads = 0;
const unstable = [];
Object.defineProperty(unstable, 0, { get() { return reads++ === 0 ? p : 5; } });
throws('concat unstable', () => Buffer.concat(unstable), 'TypeError', 'Buffer.concat expects stable ArrayBufferView values');

check('isEncoding', ['UTF-8', 'utf-16le', 'binary', '', 'base64url', 1, undefined].map((n) => Buffer.isEncoding(n)),
      [true, true, true, true, false, false, false]);
check('isBuffer', [Buffer.isBuffer(p), Buffer.isBuffer(), Buffer.isBuffer('x')], [true, false, false]);

const m = bufferModule;
check('atob', [m.atob('aGk='), m.atob(' a G\nk = '), m.atob('aGk'), m.atob('/w==')], ['hi', 'hi', 'hi', '\u00ff']);
for (const bad of ['a', 'aG=k', 'aGk==', 'aGk-', '=aGk', 'aGk=a===']) {
  throws('atob ' + bad, () => m.atob(bad), 'TypeError', 'Invalid character in base64 input');
}
throws('atob none', () => m.atob(), 'TypeError', 'atob requires a value');
check('btoa', [m.btoa('hi'), m.btoa('\u00ff'), m.btoa('')], ['aGk=', '/w==', '']);
throws('btoa euro', () => m.btoa('\u20ac'), 'TypeError', 'Invalid character in Latin-1 input');
throws('btoa none', () => m.btoa(), 'TypeError', 'btoa requires a value');

const e = Buffer.from([0xc3, 0xa9]);
check('transcode', [m.transcode(e, 'utf8', 'latin1'), m.transcode(e, 'utf8', 'ascii'), m.transcode(e, 'utf8', 'utf16le')],
      [bytes('e9'), bytes('3f'), bytes('e9 00')]);
check('transcode is Buffer', Buffer.isBuffer(m.transcode(e, 'utf8', 'ucs2')), true);
throws('transcode hex', () => m.transcode(e, 'utf8', 'hex'), 'TypeError', 'Unable to transcode Buffer');
throws('transcode two args', () => m.transcode(e, 'utf8'), 'TypeError', 'transcode requires source, fromEncoding and toEncoding');
throws('transcode string', () => m.transcode('x', 'utf8', 'latin1'), 'TypeError', 'transcode source must be an ArrayBuffer or ArrayBufferView');

check('isAscii/isUtf8', [m.isAscii(Buffer.from('abc')), m.isAscii(bytes('80')), m.isUtf8(bytes('c0 80')), m.isUtf8(new ArrayBuffer(0))],
      [true, false, false, true]);
throws('isAscii string', () => m.isAscii('abc'), 'TypeError', 'The input must be an ArrayBuffer or ArrayBufferView');
throws('isAscii none', () => m.isAscii(), 'TypeError', 'A BufferSource is required');
report();
