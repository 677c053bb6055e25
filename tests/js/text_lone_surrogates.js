// oracle: node
// Text with lone surrogates written as bytes through every writer: each lone surrogate
// becomes U+FFFD (EF BF BD), never the three-byte form of its code unit, which no UTF-8
// reader takes back.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const crypto = require('crypto');
const { Writable } = require('stream');
const { spawn } = require('child_process');

const texts = ['a\ud800b', '\udc00\ud800', 'x\ud83d', '\ud83d\ude00\udfff'];
const hex = (bytes) => Buffer.from(bytes).toString('hex');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lone-'));
const file = path.join(dir, 'text');

for (const [i, text] of texts.entries()) {
  const row = [hex(Buffer.from(text)), hex(new TextEncoder().encode(text))];
  const written = Buffer.alloc(8);
  row.push(written.write(text) + ':' + hex(written));
  row.push(hex(Buffer.alloc(8).fill(text)));
  fs.writeFileSync(file, text);
  fs.appendFileSync(file, text);
  row.push(hex(fs.readFileSync(file)));
  const fd = fs.openSync(file, 'w');
  fs.writeSync(fd, text);
  fs.closeSync(fd);
  row.push(hex(fs.readFileSync(file)));
  // Digests show the bytes hashed: the same as the digest of the replaced text.
  const replaced = Buffer.from(text.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, '\ufffd'));
  row.push(crypto.createHash('sha256').update(text).digest('hex') === crypto.createHash('sha256').update(replaced).digest('hex'));
  row.push(crypto.createHmac('sha256', 'key').update(text).digest('hex') ===
    crypto.createHmac('sha256', 'key').update(replaced).digest('hex'));
  const chunks = [];
  const sink = new Writable({ write(chunk, encoding, done) { chunks.push(chunk); done(); } });
  sink.write(text);
  row.push(hex(Buffer.concat(chunks)));
  console.log(i, row.join(' '));
}

// The asynchronous file writers.
fs.writeFile(file, texts[0], (err) => {
  console.log('writeFile', err, hex(fs.readFileSync(file)));
  fs.promises.writeFile(file, texts[1]).then(() => {
    console.log('promises.writeFile', hex(fs.readFileSync(file)));
    // A child's standard input: cat sends back the bytes it was given.
    const child = spawn('cat');
    const out = [];
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.on('close', (code) => {
      console.log('child stdin', code, hex(Buffer.concat(out)));
      fs.rmSync(dir, { recursive: true });
      process.stdout.write('stdout ' + texts[0] + '\n');
    });
    child.stdin.end(texts[2]);
  });
});
