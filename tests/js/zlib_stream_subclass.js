// oracle: node
// Subclasses of the compression streams that override _transform, _flush and push (as an
// archive writer does to count and checksum what it stores) see every chunk and the end,
// and what the override hands on is what gets compressed.
'use strict';
const zlib = require('zlib');

function subclass(Base) {
  return class extends Base {
    constructor(options) {
      super(options);
      this.seen = [];
      this.flushed = 0;
      this.pushed = 0;
    }
    _transform(chunk, encoding, callback) {
      this.seen.push(chunk.length);
      super._transform(Buffer.from(String(chunk).toUpperCase()), encoding, callback);
    }
    _flush(callback) {
      this.flushed++;
      super._flush(callback);
    }
    push(chunk, encoding) {
      if (chunk) this.pushed += chunk.length;
      return super.push(chunk, encoding);
    }
  };
}

const rows = [
  ['Deflate', 'inflateSync'],
  ['DeflateRaw', 'inflateRawSync'],
  ['Gzip', 'gunzipSync'],
];
(async () => {
  for (const [name, back] of rows) {
    const s = new (subclass(zlib[name]))();
    const out = [];
    s.on('data', (c) => out.push(c));
    await new Promise((resolve) => {
      s.on('end', resolve);
      s.write('hello world, ');
      s.end('hello world');
    });
    const whole = Buffer.concat(out);
    console.log(name, 'transform calls', s.seen.join(' '), '| flushes', s.flushed,
      '| pushed all', s.pushed === whole.length, '|', zlib[back](whole).toString());
  }
})();
