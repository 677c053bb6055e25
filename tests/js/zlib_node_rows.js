// oracle: node
// Decompression both ways (compressed bytes may differ between encoders, the bytes that
// come back may not), round trips through every form, and CRC-32.
'use strict';
const zlib = require('zlib');

const text = Buffer.from('The quick brown fox jumps over the lazy dog. '.repeat(20) + '\u00e9\u0000end');
// Made by Node.js at level 9, and by this system at level 1, from `text`.
const made = {
  node: {
    inflateSync: 'eNoLyUhVKCzNTM5WSCrKL89TSMuvUMgqzS0oVsgvSy1SKMlIVchJrKpUSMlP11MIGVU8qnhUMbUVH17JkJqXAgDkqkW/',
    inflateRawSync: 'C8lIVSgszUzOVkgqyi/PU0jLr1DIKs0tKFbIL0stUijJSFXISayqVEjJT9dTCBlVPKp4VDG1FR9eyZCalwIA',
    gunzipSync: 'H4sIAAAAAAACAwvJSFUoLM1MzlZIKsovz1NIy69QyCrNLShWyC9LLVIoyUhVyEmsqlRIyU/XUwgZVTyqeFQxtRUfXsmQmpcCAEU0ea2KAwAA',
  },
  ours: {
    inflateSync: 'eAELyUhVKCzNTM5WSCrKL89TSMuvUMgqzS0oVsgvSy1SKAFK5yRWVSqk5KfrKYSMKh4NjdG0Qe2ccnglQ2peCgDkqkW/',
    inflateRawSync: 'C8lIVSgszUzOVkgqyi/PU0jLr1DIKs0tKFbIL0stUigBSuckVlUqpOSn6ymEjCoeDY3RtEHtnHJ4JUNqXgoA',
    gunzipSync: 'H4sIAAAAAAAA/wvJSFUoLM1MzlZIKsovz1NIy69QyCrNLShWyC9LLVIoAUrnJFZVKqTkp+sphIwqHg2N0bRB7ZxyeCVDal4KAEU0ea2KAwAA',
  },
};
for (const [who, forms] of Object.entries(made)) {
  for (const [fn, base64] of Object.entries(forms)) {
    const out = zlib[fn](Buffer.from(base64, 'base64'));
    console.log(who, fn, out.equals(text), zlib.unzipSync === zlib[fn] ? '' : out.length);
  }
  console.log(who, 'unzip', zlib.unzipSync(Buffer.from(forms.gunzipSync, 'base64')).equals(text),
    zlib.unzipSync(Buffer.from(forms.inflateSync, 'base64')).equals(text));
}

const inputs = [Buffer.alloc(0), Buffer.from([7]), text, 'a string input \u20ac', new Uint16Array([1, 2, 3, 65535])];
for (const input of inputs) {
  const bytes = typeof input === 'string' ? Buffer.from(input) : Buffer.from(input.buffer, input.byteOffset, input.byteLength);
  for (const [pack, unpack] of [['deflateSync', 'inflateSync'], ['deflateRawSync', 'inflateRawSync'],
    ['gzipSync', 'gunzipSync'], ['gzipSync', 'unzipSync']]) {
    for (const level of [0, 1, 6, 9]) {
      const back = zlib[unpack](zlib[pack](input, { level }));
      if (!back.equals(bytes)) console.log('mismatch', pack, level, bytes.length);
    }
  }
  console.log('round trip', bytes.length, zlib.crc32(input), bytes.length ? zlib.crc32(input, 12345) : '');
}
console.log(zlib.crc32('abc'), zlib.crc32('c', zlib.crc32('ab')), zlib.crc32(''));

// Members one after another (as `cat a.gz b.gz` joins them), then zero padding.
const joined = Buffer.concat([zlib.gzipSync('first,'), zlib.gzipSync(text, { level: 1 }), Buffer.alloc(64)]);
const expected = Buffer.concat([Buffer.from('first,'), text]);
console.log('members', zlib.gunzipSync(joined).equals(expected), zlib.unzipSync(joined.subarray(0, joined.length - 64)).equals(expected));
for (const max of [expected.length, expected.length - 1]) {
  try {
    console.log('members within', max, zlib.gunzipSync(joined, { maxOutputLength: max }).length);
  } catch (err) {
    console.log('members within', max, err.code);
  }
}

zlib.gzip(text, (err, packed) => {
  zlib.gunzip(packed, (err2, back) => {
    console.log('callbacks', err, err2, back.equals(text));
    const gzip = zlib.createGzip();
    const parts = [];
    gzip.on('data', (chunk) => parts.push(chunk));
    gzip.on('end', () => {
      console.log('stream', zlib.gunzipSync(Buffer.concat(parts)).equals(text));
      const gunzip = zlib.createGunzip();
      const out = [];
      gunzip.on('data', (chunk) => out.push(chunk));
      gunzip.on('end', () => console.log('stream members', Buffer.concat(out).equals(expected)));
      gunzip.write(joined.subarray(0, 40));
      gunzip.end(joined.subarray(40));
    });
    gzip.write(text.subarray(0, 100));
    gzip.end(text.subarray(100));
  });
});
