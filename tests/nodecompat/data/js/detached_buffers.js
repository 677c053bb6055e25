// Argument conversions that detach or shrink the ArrayBuffer under the receiver, the
// target or the needle. The natives take the bytes again after every conversion; the
// sanitizer run reports any access to freed memory.
const fresh = () => new ArrayBuffer(4096);
const detacher = (ab, result) => ({ valueOf() { ab.transfer(); return result; }, toString() { ab.transfer(); return 'utf8'; } });
const shrinking = () => new ArrayBuffer(4096, { maxByteLength: 8192 });
const shrinker = (ab, size, result) => ({ valueOf() { ab.resize(size); return result; } });

const receiverCases = [
  ['toString start', (b, ab) => b.toString('utf8', detacher(ab, 0)), 'Buffer.toString called on incompatible receiver'],
  ['toString encoding', (b, ab) => b.toString(detacher(ab, 0)), 'Buffer.toString called on incompatible receiver'],
  ['write offset', (b, ab) => b.write('abc', detacher(ab, 1)), 'Buffer.write called on incompatible receiver'],
  ['write length', (b, ab) => b.write('abc', 0, detacher(ab, 3)), 'Buffer.write called on incompatible receiver'],
  ['fill start', (b, ab) => b.fill(1, detacher(ab, 0)), 'Buffer.fill called on incompatible receiver'],
  ['fill array value', (b, ab) => b.fill([detacher(ab, 1)]), 'Buffer.fill called on incompatible receiver'],
  ['subarray', (b, ab) => b.subarray(detacher(ab, 1)), 'Buffer.subarray called on incompatible receiver'],
  ['copy source', (b, ab) => b.copy(Buffer.alloc(8), detacher(ab, 0)), 'Buffer.copy called on incompatible receiver'],
  // (A read's offset must be a number: an object there is refused before it converts.)
  ['write value', (b, ab) => b.writeDoubleLE(detacher(ab, 1), 0), 'Buffer method called on incompatible receiver'],
  ['indexOf offset', (b, ab) => b.indexOf(1, detacher(ab, 0)), 'Buffer search called on incompatible receiver'],
  ['indexOf needle', (b, ab) => b.indexOf([detacher(ab, 0)]), 'Buffer search called on incompatible receiver'],
  ['equals array', (b, ab) => b.equals([detacher(ab, 0)]), 'Buffer.equals called on incompatible receiver'],
  ['transcode name', (b, ab) => bufferModule.transcode(b, detacher(ab, 0), 'latin1'),
   'transcode source must be an ArrayBuffer or ArrayBufferView'],
];
for (const [label, call, message] of receiverCases) {
  const ab = fresh();
  throws('detached ' + label, () => call(Buffer.from(ab), ab), 'TypeError', message);
}

{
  const target = fresh();
  throws('detached copy target', () => Buffer.alloc(8).copy(Buffer.from(target), detacher(target, 0)), 'TypeError',
         'Buffer.copy target must be ArrayBufferView-compatible');
  const ab = fresh();
  throws('detached from offset', () => Buffer.from(ab, detacher(ab, 0)), 'TypeError', 'Unsupported Buffer.from input');
  const ab2 = fresh();
  throws('detached decoder text', () => new stringDecoderModule.StringDecoder().text(new Uint8Array(ab2), detacher(ab2, 0)),
         'TypeError', 'StringDecoder.text expects Buffer or Uint8Array');
}

// A length-tracking view over a resizable ArrayBuffer shrinks with it: the work is cut to
// the bytes that are left.
{
  const ab = shrinking();
  const view = new Uint8Array(ab);
  view.fill(0x41);
  check('shrunk toString', Buffer.prototype.toString.call(view, 'latin1', 0, shrinker(ab, 3, 4096)), 'AAA');
  const ab2 = shrinking();
  const view2 = new Uint8Array(ab2);
  check('shrunk fill', [Buffer.prototype.fill.call(view2, 7, 0, shrinker(ab2, 2, 4096)).length, view2[1]], [2, 7]);
  const ab3 = shrinking();
  throws('shrunk write accessor', () => Buffer.prototype.writeUInt32LE.call(new Uint8Array(ab3), shrinker(ab3, 2, 1), 0),
         'RangeError', 'Offset is outside the bounds of the Buffer');
  const ab4 = shrinking();
  throws('shrunk write offset', () => Buffer.prototype.write.call(new Uint8Array(ab4), 'abc', 100, shrinker(ab4, 10, 3)),
         'RangeError', 'Buffer.write offset is out of range');
  const ab5 = shrinking();
  check('shrunk copy', Buffer.prototype.copy.call(new Uint8Array(ab5), Buffer.alloc(4096), 0, 0, shrinker(ab5, 5, 4096)), 5);
  const ab6 = shrinking();
  check('shrunk lastIndexOf', Buffer.prototype.lastIndexOf.call(new Uint8Array(ab6), 0, shrinker(ab6, 4, 4000)), 3);
  const ab7 = shrinking();
  check('shrunk subarray', Buffer.prototype.subarray.call(new Uint8Array(ab7), 0, shrinker(ab7, 6, 4096)).length, 6);
  const ab8 = shrinking();
  throws('shrunk from', () => Buffer.from(ab8, 0, shrinker(ab8, 6, 10)), 'RangeError', 'Buffer.from length is out of range');
}
report();
