// Inputs on which this system follows Node.js; run under Node.js 20 and under the engine,
// the completion values must be equal. Inputs where the behaviour deliberately differs
// (strict base64 and hex, one U+FFFD per bad byte, reversed ranges) are not
// here.
(() => {
  const mod = typeof require === 'function' ? require('buffer') : bufferModule;
  const { StringDecoder } = typeof require === 'function' ? require('string_decoder') : stringDecoderModule;
  const out = [];
  const hexOf = (b) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join(' ');
  const cps = (s) => Array.from(s, (c) => c.codePointAt(0).toString(16)).join(' ');
  const put = (label, v) => out.push(label + ': ' + (v instanceof Uint8Array ? '<' + hexOf(v) + '>' : typeof v === 'string' ? cps(v) : String(v)));
  const B = (h) => Buffer.from(h.split(' ').filter(Boolean).map((x) => parseInt(x, 16)));

  // bytes -> text
  const decodes = {
    utf8: ['68 69', 'c3 a9 e2 82 ac f0 9f 98 80', 'ef bb bf 41', 'c3 28', 'ed a0 80', 'c0 80', 'f4 90 80 80', 'f8 41 ff', '80 41', 'f4 8f bf bf', ''],
    utf16le: ['41 00 e9 00', '3d d8 00 de', 'ac 20', '', '41 00 42', '00 dc', '3d d8', '3d d8 41 00', '41 00 00 dc 3d'],
    latin1: ['80 ff 41 00', ''],
    ascii: ['80 ff 41 7f', ''],
    hex: ['00 0a ff 10', ''],
    base64: ['41', '41 42', '41 42 43', 'fb ff bf', 'ff ee dd cc bb aa 99', ''],
  };
  for (const enc of Object.keys(decodes)) for (const h of decodes[enc]) put('toString ' + enc + ' <' + h + '>', B(h).toString(enc));
  const long = Buffer.alloc(1000);
  for (let i = 0; i < long.length; ++i) long[i] = (i * 7919) & 0xff;
  for (const enc of ['hex', 'base64', 'latin1', 'ascii']) put('toString long ' + enc, long.toString(enc));

  // text -> bytes
  const encodes = {
    utf8: ['hi', '\u00e9\u20ac\u{1f600}', ''],
    utf16le: ['A\u00e9', '\u{1f600}', ''],
    latin1: ['\u00e9', '\u20ac', 'abc', ''],
    ascii: ['\u00e9', '\u20ac', 'abc'],
    hex: ['0a0B', 'ff00', ''],
    base64: ['QQ', 'QQ==', 'QUI=', 'QUJD', ' Q U J D ', 'QU\nJD', '+/+/', ''],
    ucs2: ['ab'],
    binary: ['\u00ff'],
    'UTF-8': ['x'],
  };
  for (const enc of Object.keys(encodes)) for (const s of encodes[enc]) put('from ' + enc + ' ' + JSON.stringify(s), Buffer.from(s, enc));
  put('byteLength utf8', Buffer.byteLength('\u00e9\u20ac'));
  put('byteLength base64', Buffer.byteLength('aGk=', 'base64'));
  put('byteLength hex', Buffer.byteLength('abcd', 'hex'));
  put('byteLength ucs2', Buffer.byteLength('abc', 'ucs2'));
  for (const n of ['utf8', 'UTF-8', 'ucs2', 'UCS-2', 'utf16le', 'utf-16le', 'latin1', 'binary', 'ascii', 'hex', 'base64', 'utf16', 'foo', 1]) {
    put('isEncoding ' + n, Buffer.isEncoding(n));
  }

  // the rest of the buffer surface where behaviour matches
  const abcab = Buffer.from('abcab');
  put('indexOf', [abcab.indexOf('ab'), abcab.indexOf('ab', 1), abcab.indexOf('ab', -2), abcab.indexOf(354), abcab.lastIndexOf('ab'),
                  abcab.lastIndexOf('ab', 2), abcab.indexOf('6162', 'hex'), abcab.includes('ca'), abcab.indexOf('')].join());
  put('compare', [Buffer.compare(B('01 02'), B('01 03')), Buffer.compare(B('01 02'), B('01 02 00')), Buffer.compare(B('80'), B('7f'))].join());
  // compare with target and source ranges: results, then the code of each refused range
  const source = B('01 02 03 04 05');
  const target = B('03 04 05 06');
  const attempt = (f) => { try { return f(); } catch (e) { return [e.name, e.code, e.message]; } };
  for (const r of [[0, 2, 2, 4], [0, 3, 2, 5], [1, 3, 3, 5], [0, 0, 0, 0], [0, 0, 1, 2], [1, 2, 0, 0], [undefined, undefined, 2, 5],
    [0, 4], [2], [3, 3, 0, 1], [4, 4, 5, 5], [5, 4], [2 ** 32], [0, undefined, undefined, 3], [0, 5], [0, 4, 0, 6], [-1], [1.5],
    ['1'], [null], [NaN], [2 ** 32 + 1], [10, 11, 0, 1]]) {
    put('compare ranges ' + JSON.stringify(r), attempt(() => source.compare(target, ...r)));
  }
  put('equals', B('01 02').equals(B('01 02')));
  put('concat', Buffer.concat([B('01 02'), B('03')], 5));
  put('fill', Buffer.alloc(5).fill('abc'));
  put('fill hex', Buffer.alloc(4).fill('0102', 'hex'));
  put('alloc fill', Buffer.alloc(3, 'ab'));
  put('write', (() => { const b = Buffer.alloc(4); return b.write('h\u00e9', 1) + ' ' + hexOf(b); })());
  put('copy', (() => { const b = B('01 02 03 04'); b.copy(b, 1); return b; })());
  put('subarray', B('10 20 30 40').subarray(-3, 3));
  put('toJSON', JSON.stringify(B('01 02')));
  const num = Buffer.alloc(8);
  num.writeDoubleBE(Math.PI);
  put('numbers', [num.readDoubleBE(0), num.readFloatLE(0), num.readUInt32BE(4), num.readInt32LE(0), num.readInt16BE(2), num.readUInt8(7),
                  num.writeUInt16LE(65535, 2), num.writeInt32BE(-5, 4), num.readInt32BE(4), num.writeFloatBE(0.1, 0), num.readFloatBE(0)].join());
  put('numbers bytes', num);
  put('transcode', [mod.transcode(B('c3 a9 e2 82 ac'), 'utf8', 'latin1'), mod.transcode(B('c3 a9'), 'utf8', 'ucs2'),
                    mod.transcode(B('e9 00'), 'ucs2', 'utf8'), mod.transcode(B('41'), 'ascii', 'utf16le')].map(hexOf).join('|'));
  put('isAscii', [mod.isAscii(B('41 42')), mod.isAscii(B('80')), mod.isUtf8(B('c3 a9')), mod.isUtf8(B('c0 80'))].join());
  put('atob', mod.atob('aGk=') + mod.atob(' aG k ') + mod.atob('/w=='));
  put('btoa', mod.btoa('hi') + mod.btoa('\u00ff'));

  // Text written as bytes: whole characters only, each lone surrogate as U+FFFD.
  const written = (size, text, ...args) => { const b = Buffer.alloc(size); return [b.write(text, ...args), hexOf(b)]; };
  for (const [size, text, ...args] of [[4, 'ab\u20ac'], [2, 'h\u00e9'], [5, '\u{1f600}\u{1f600}'], [3, 'ab\u20ac', 1],
    [5, 'abc', 'utf16le'], [3, '\u00e9', 'ucs2'], [2, '\ud800'], [3, '\ud800\ud800'], [3, 'x\udc00']]) {
    put('write ' + size + ' ' + JSON.stringify(text) + ' ' + args.join(), written(size, text, ...args));
  }
  for (const text of ['a\ud800b', '\udc00\ud800', '\ud83d', 'x\ude00', '\ud83d\ude00', '\udbff\udfff\ud800']) {
    put('from lone ' + JSON.stringify(text), Buffer.from(text));
  }
  put('fill lone', Buffer.alloc(7).fill('a\ud800'));
  put('alloc lone', Buffer.alloc(4, '\udfff'));
  put('byteLength lone', Buffer.byteLength('a\ud800'));

  // Infinite offsets: +Infinity past the end, -Infinity before the start, NaN 0.
  const abc = Buffer.from('abc');
  put('toString infinite', [abc.toString('utf8', 1, Infinity), abc.toString('utf8', -Infinity, 2), abc.toString('utf8', NaN, 2),
                            abc.toString('utf8', Infinity)]);
  put('indexOf infinite', [abc.indexOf('a', Infinity), abc.indexOf('a', -Infinity), abc.indexOf('', Infinity), abc.lastIndexOf('c', Infinity),
                           abc.lastIndexOf('a', -Infinity), abc.includes('c', Infinity)]);
  put('subarray infinite', [abc.subarray(1, Infinity), abc.subarray(-Infinity, 2), abc.subarray(Infinity), abc.slice(NaN, 1)].map(hexOf));

  // Fills where the two agree, at lengths below, at and beyond the pattern's.
  const fills = [[], [0], [-1], [257], [1.9], [null], [''], ['\u00e9'], ['abcdefghij'], ['0102', 'hex'], ['AQID', 'base64'],
                 ['ab', 'utf16le'], ['ab', null], [Buffer.from('xyz')], [new Uint16Array([0x201])]];
  for (const args of fills) {
    for (const n of [0, 1, 2, 5, 11]) put('alloc ' + n + ' ' + JSON.stringify(args), Buffer.alloc(n, ...args));
  }
  // Sizes beyond 2^32 are refused before any memory is taken, by every maker of Buffers.
  const makers = { alloc: (n) => Buffer.alloc(n, 'x'), allocUnsafe: Buffer.allocUnsafe, allocUnsafeSlow: Buffer.allocUnsafeSlow,
                   Buffer: (n) => Buffer(n), SlowBuffer: (n) => new mod.SlowBuffer(n), concat: (n) => Buffer.concat([Buffer.from('a')], n) };
  for (const name of Object.keys(makers)) {
    // Node words a fractional or infinite total length of concat differently.
    for (const n of [2 ** 32 + 1, 2 ** 40, 2 ** 53, 1e21, ...(name === 'concat' ? [] : [4294967296.5, Infinity])]) {
      let got;
      try { got = 'made ' + makers[name](n).length; } catch (e) { got = e.name + ' ' + e.code + ' ' + e.message; }
      put('oversized ' + name + ' ' + n, got);
    }
  }

  // The bulk conversions on either side of each vector width and at 1 MiB: one-byte text
  // with high characters, text stored as UTF-16 with lone surrogates, ASCII and valid UTF-8.
  const bytesSum = (b) => {
    const padded = new Uint8Array((b.length + 3) & ~3);
    padded.set(b);
    const words = new Int32Array(padded.buffer);
    let h = 0x811c9dc5;
    for (let i = 0; i < words.length; ++i) h = Math.imul(h ^ words[i], 16777619) ^ (h >>> 15);
    return b.length + '/' + (h >>> 0).toString(16);
  };
  const textSum = (s) => {
    const units = new Uint16Array(s.length);
    for (let i = 0; i < s.length; ++i) units[i] = s.charCodeAt(i);
    return bytesSum(new Uint8Array(units.buffer));
  };
  const mix = ['a', '\u00e9', '\u20ac', '\u{1f600}', 'z'];
  for (const n of [0, 1, 15, 16, 17, 31, 32, 33, 1 << 20]) {
    const bytes = Buffer.alloc(n);
    const ascii = Buffer.alloc(n);
    const units = [];
    for (let i = 0; i < n; ++i) {
      bytes[i] = (i * 7919 + (i >> 3)) & 0xff;
      ascii[i] = (i * 31) & 0x7f;
      // Mostly ASCII, with a lone or paired surrogate or a wide character now and then.
      units.push(i % 13 === 5 ? 0xd800 + (i & 0x7ff) : i % 29 === 3 ? 0x20ac : 0x41 + (i % 26));
    }
    const utf8 = Buffer.from(Array.from({ length: n >> 2 }, (_, i) => mix[i % mix.length]).join(''));
    for (const enc of ['latin1', 'ascii', 'utf16le']) put('width ' + n + ' toString ' + enc, textSum(bytes.toString(enc)));
    put('width ' + n + ' toString utf8 ascii', textSum(ascii.toString('utf8')));
    put('width ' + n + ' toString utf8 mixed', textSum(utf8.toString('utf8')));
    const texts = { oneByte: bytes.toString('latin1'), wide: String.fromCharCode(...units.slice(0, 4096)).repeat(Math.ceil(n / 4096)).slice(0, n),
                    ascii: ascii.toString('latin1') };
    for (const [kind, text] of Object.entries(texts)) {
      // At 1 MiB each text in the encodings it is mostly carried in, to keep the run short.
      const big = { oneByte: ['latin1'], wide: ['utf8', 'utf16le'], ascii: ['ascii'] }[kind];
      for (const enc of n > 4096 ? big : ['latin1', 'ascii', 'utf16le', 'utf8']) {
        const into = Buffer.alloc(n + 3);
        put('width ' + n + ' ' + kind + ' ' + enc, [bytesSum(Buffer.from(text, enc)), Buffer.byteLength(text, enc),
          into.write(text, 1, enc), bytesSum(into)].join());
      }
    }
  }

  // string_decoder on valid input
  const sd = new StringDecoder('utf8');
  put('decoder utf8', sd.write(B('e2 82')) + '|' + sd.lastNeed + sd.lastTotal + '|' + sd.write(B('ac f0 9f')) + '|' + sd.end(B('98 80')));
  const s16 = new StringDecoder('utf16le');
  put('decoder utf16le', s16.write(B('41 00 3d')) + '|' + s16.write(B('d8 00 de')) + '|' + s16.end());
  const s64 = new StringDecoder('base64');
  put('decoder base64', s64.write(B('00 00 00 00')) + '|' + s64.write(B('01')) + '|' + s64.end());
  put('decoder hex', new StringDecoder('hex').write(B('0a ff')));
  return out.join('\n');
})();
