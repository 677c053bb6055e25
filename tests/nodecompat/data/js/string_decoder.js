const { StringDecoder } = stringDecoderModule;
const progress = (d) => [d.lastNeed, d.lastTotal];
let d = new StringDecoder('utf8');
check('E2 82', [d.write(bytes('e2 82')), progress(d)], ['', [1, 3]]);
check('then AC', [d.write(bytes('ac')), progress(d)], ['\u20ac', [0, 0]]);
check('E2 alone', [d.write(bytes('e2')), progress(d)], ['', [2, 3]]);
check('then 41', d.write(bytes('41')), '\ufffdA');
d.write(bytes('e2 82'));
check('end with E2 82', [d.end(), progress(d)], ['\ufffd\ufffd', [0, 0]]);
check('four-byte complete', d.write(bytes('f0 9f 98 80')), '\u{1f600}');
check('F0 9F 98 held', [d.write(bytes('f0 9f 98')), progress(d)], ['', [1, 4]]);
d.end();
check('BOM kept', new StringDecoder().write(bytes('ef bb bf 41')), '\ufeffA');

d = new StringDecoder('utf16le');
check('utf16 odd', [d.write(bytes('41 00 42')), progress(d)], ['A', [1, 2]]);
check('utf16 end drops', [d.end(), progress(d)], ['', [0, 0]]);
check('high surrogate held', [d.write(bytes('3d d8')), progress(d)], ['', [2, 4]]);
check('pair completed', d.write(bytes('00 de')), '\u{1f600}');
check('lone low passes', new StringDecoder('ucs2').write(bytes('00 dc')), '\udc00');

d = new StringDecoder('base64');
check('base64 write', [d.write(bytes('00 00 00 00')), progress(d)], ['AAAA', [2, 3]]);
check('base64 end', d.end(), 'AA==');
for (const enc of ['hex', 'latin1', 'ascii']) {
  d = new StringDecoder(enc);
  d.write(bytes('e2 82'));
  check(enc + ' holds nothing', progress(d), [0, 0]);
}
check('hex write', new StringDecoder('hex').write(bytes('0a ff')), '0aff');

d = new StringDecoder();
check('text -5', d.text(Buffer.from('abc'), -5), 'abc');
d.write(bytes('e2'));
check('text beyond end', [d.text(Buffer.from('abc'), 13), progress(d)], ['', [2, 3]]);
check('text offset', new StringDecoder().text(Buffer.from('abc'), 1), 'bc');

check('encodings', ['UTF-8', '', null, 'ucs2', 'Binary', 'BASE64'].map((e) => new StringDecoder(e).encoding),
      ['utf8', 'utf8', 'utf8', 'utf16le', 'latin1', 'base64']);
throws('utf32', () => new StringDecoder('utf32'), 'TypeError', 'Unknown encoding: utf32');
throws('without new', () => StringDecoder(), 'TypeError', 'must be called with new');
throws('write string', () => new StringDecoder().write('x'), 'TypeError', 'StringDecoder.write expects Buffer or Uint8Array');
throws('write none', () => new StringDecoder().write(), 'TypeError', 'StringDecoder.write requires a Buffer');
throws('fillLast none', () => new StringDecoder().fillLast(), 'TypeError', 'StringDecoder.write requires a Buffer');
throws('write ArrayBuffer', () => new StringDecoder().write(new ArrayBuffer(1)), 'TypeError', 'StringDecoder.write expects Buffer or Uint8Array');
throws('text none', () => new StringDecoder().text(), 'TypeError', 'StringDecoder.text requires a Buffer');
throws('text DataView', () => new StringDecoder().text(new DataView(new ArrayBuffer(1))), 'TypeError', 'StringDecoder.text expects Buffer or Uint8Array');
throws('end string', () => new StringDecoder().end('x'), 'TypeError', 'StringDecoder.end expects Buffer or Uint8Array');
check('end undefined', new StringDecoder().end(undefined), '');
check('end with buffer', new StringDecoder().end(Buffer.from('hi')), 'hi');
throws('wrong receiver', () => StringDecoder.prototype.write.call({}, Buffer.from('a')), 'TypeError', 'StringDecoder object expected');
check('instance props', Object.keys(new StringDecoder('hex')), ['encoding', 'lastNeed', 'lastTotal']);
check('prototype methods', ['write', 'end', 'text', 'fillLast'].map((n) => StringDecoder.prototype[n].length), [1, 1, 2, 1]);

// Split invariance: any cut of a byte stream into two writes plus end() gives the text
// of one write plus end() of the same decoder.
const samples = {
  utf8: Buffer.from('a\u00e9\u20ac\u{1f600}z\u0800\u{10ffff}', 'utf8'),
  utf16le: Buffer.from('a\u00e9\u20ac\u{1f600}z', 'utf16le'),
  base64: Buffer.from([0, 1, 2, 250, 251, 252, 253, 7, 8, 9, 10]),
};
for (const enc of Object.keys(samples)) {
  const all = samples[enc];
  const whole = new StringDecoder(enc);
  const expected = whole.write(all) + whole.end();
  for (let cut = 0; cut <= all.length; ++cut) {
    for (let cut2 = cut; cut2 <= all.length; ++cut2) {
      const s = new StringDecoder(enc);
      const got = s.write(all.subarray(0, cut)) + s.write(all.subarray(cut, cut2)) + s.write(all.subarray(cut2)) + s.end();
      if (got !== expected) { check(enc + ' split ' + cut + '/' + cut2, got, expected); break; }
    }
  }
  // One byte per write.
  const s = new StringDecoder(enc);
  let text = '';
  for (const b of all) text += s.write(Buffer.from([b]));
  check(enc + ' byte by byte', text + s.end(), expected);
}
report();
